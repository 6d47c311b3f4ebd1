#pragma once

// The rules of a backend's response head, apart from the reading: where a head ends, how its
// framing fields are judged together before the parser sees them, which responses have no body,
// the length a client is told, and the trailer names it announces. Pure functions over bytes and
// a parser that has been given a whole head; internal to the backend client.

#include <boost/beast/http/buffer_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "web/client/backend_error.h"
#include "web/http/bounded_parser.h"
#include "web/http/headers.h"

namespace tarnwell::web {

using ResponseParser = BoundedParser<false, boost::beast::http::buffer_body>;

// Interim (1xx) answers passed over before the final one; a backend that sends more is broken.
inline constexpr int kMaxInterimResponses = 16;

// Where the head at the start of `data` ends (after its empty line), or npos. `scanned` carries
// the search over from one call to the next, so a head that arrives in pieces is searched once.
std::size_t FindHeadEnd(std::string_view data, std::size_t& scanned);

// The framing fields of a complete head, found in one pass over its lines.
struct HeadFraming {
  bool contentLength = false;
  bool transferEncoding = false;
};
HeadFraming ScanFraming(std::string_view head);

// The head without its Content-Length fields.
std::string WithoutContentLength(std::string_view head);

// Gives `parser` the complete head `head` (up to and with its empty line). With Transfer-Encoding,
// the Content-Length fields are dropped first: the transfer coding frames the body (RFC 9112
// section 6.3), and a message that sent both may have been built to smuggle a second one, so the
// connection is not trusted again (`untrusted` is set). Fails with the parser's error, or with
// bad_version when the bytes made no head.
boost::system::error_code PutHead(ResponseParser& parser, std::string_view head, bool& untrusted);

// Whether a response with `status` has no body whatever its fields say: 1xx, 204 and 304 (RFC
// 9112 section 6.3). The body of an answer to HEAD is the parser's to skip.
bool HasNoBody(int status);

// The body length a client is told for the parsed head: 0 when the status has no body, the
// Content-Length the parser agreed on, or -1 when the body is chunked or runs to the connection's
// end. A length beyond what int64_t holds is malformed.
Result<int64_t, TransportError> AnnouncedLength(const ResponseParser& parser);

// The names the "Trailer" fields announce, each once (the first spelling), in order.
std::vector<std::string> DistinctTrailerNames(const Headers& header);

}  // namespace tarnwell::web
