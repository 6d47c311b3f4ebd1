#pragma once

// What the server sends around a handler's response: the status line and head, the choice of
// Content-Length, chunked or close-delimited framing, the trailer block, and the plain answers the
// server gives itself. Pure functions over a header map; the Date cache is per thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/http/headers.h"

namespace tarnwell::web {

// Whether a response with this status may carry a body.
bool BodyAllowed(int status);

// The framing of a response, decided once when its head goes out.
struct ResponseFraming {
  int64_t contentLength = -1;  // the length the head declares; -1: none
  bool chunked = false;
  bool closeAfter = false;        // the connection closes after this response
  bool trailersDeclared = false;  // the head has a Trailer header: no Content-Length is made up
  bool lengthFromBody = false;    // the length is the held body's, made up by the server
  bool transferEncoding = false;  // the handler set Transfer-Encoding: the framing is its own
  std::size_t headFields = 0;     // how many fields of the header map went out in the head
};

// What the head depends on besides the header map.
struct ResponseHeadInput {
  int status = 200;
  bool is11 = true;          // the request was HTTP/1.1 (else HTTP/1.0)
  bool isHead = false;       // the request was HEAD
  bool handlerDone = false;  // the handler has written everything: `held` is the whole body
  bool mustClose = false;    // the client asked to close, or its body could not be read
};

// The framing of a response whose handler has `heldSize` bytes of body held so far: the declared
// length when every Content-Length field agrees, else one made up from a body the handler has
// finished; otherwise chunked on HTTP/1.1 and the end of the connection on HTTP/1.0. The
// connection closes after a response it cannot delimit (a Transfer-Encoding that is not chunked).
// Leaves `headFields` to the head writer.
ResponseFraming DecideResponseFraming(const Headers& header, const ResponseHeadInput& in,
                                      std::size_t heldSize);

// Decides the framing (into `f`) and appends the head to `out`. `held` is the body held so far; the
// part of it that goes out behind the head is given back (cut to a declared Content-Length).
std::string_view AppendResponseHead(std::string& out, const Headers& header,
                                    const ResponseHeadInput& in, std::string_view held,
                                    ResponseFraming& f);

// Appends the last chunk and the trailers: the fields added to `header` after the head went out,
// announced by a Trailer header or not (RFC 9110 section 6.6.2 asks for the announcement, but a
// recipient takes trailers either way), except those that must never be trailers
// (MayBeTrailer).
void AppendTrailerBlock(std::string& out, const Headers& header, const ResponseFraming& f);

// Whether a field may go out as a trailer: not one that frames, routes or controls the message,
// or says how to read its content (RFC 9110 section 6.5.1), which a recipient that merges
// trailers into the header section would misread.
bool MayBeTrailer(std::string_view name);

// The plain answers the server gives itself (a refused request, a response that failed before any
// of it went out); the connection closes after.
std::string ServerErrorResponse(int status, std::string_view body);

// The date in the form of the Date header ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace tarnwell::web
