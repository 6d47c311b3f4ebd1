#include "web/server/response_framing.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "base/tokens.h"
#include "web/http/chunk_line.h"
#include "web/http/field_lines.h"
#include "web/http/sniff.h"
#include "web/http/status_text.h"

namespace tarnwell::web {
namespace {

void AppendInt(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The Date header value, formatted once per second per thread.
const std::string& CachedDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = HttpDate(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

}  // namespace

bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

namespace {

// The length the handler declared in its Content-Length fields.
struct DeclaredLength {
  bool present = false;  // there is a Content-Length field
  bool valid = true;     // every field gives the same plain number
  int64_t value = -1;
};

DeclaredLength ParseDeclaredLength(const Headers& header) {
  DeclaredLength d;
  for (const auto& field : header.Fields()) {
    if (!EqualsIgnoreCase(field.name, "Content-Length")) continue;
    d.present = true;
    const std::string_view v = field.value;
    uint64_t n = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size() || v.empty() ||
        n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        (d.value >= 0 && static_cast<int64_t>(n) != d.value)) {
      d.valid = false;
      break;
    }
    d.value = static_cast<int64_t>(n);
  }
  return d;
}

void AppendStatusLine(std::string& head, bool is11, int status) {
  head.append(is11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  AppendInt(head, static_cast<uint64_t>(status));
  head.push_back(' ');
  const std::string_view reason = StatusText(status);
  if (reason.empty()) {
    head.append("status code ");
    AppendInt(head, static_cast<uint64_t>(status));
  } else {
    head.append(reason);
  }
  head.append("\r\n");
}

// The handler's fields, with its Content-Length written once from the parsed number (none beside
// the handler's own Transfer-Encoding or chunked framing), and no framing fields at all on a
// response that has no body.
void AppendHandlerFields(std::string& head, const Headers& header, const ResponseFraming& f,
                         bool bodyAllowed) {
  bool wroteCL = false;
  for (const auto& field : header.Fields()) {
    if (!bodyAllowed && (EqualsIgnoreCase(field.name, "Content-Length") ||
                         EqualsIgnoreCase(field.name, "Transfer-Encoding")))
      continue;
    if (EqualsIgnoreCase(field.name, "Content-Length")) {
      if (wroteCL || f.contentLength < 0 || f.chunked || f.transferEncoding) continue;
      wroteCL = true;
      head.append("Content-Length: ");
      AppendInt(head, static_cast<uint64_t>(f.contentLength));
      head.append("\r\n");
      continue;
    }
    AppendFieldLine(head, field.name, field.value);
  }
}

// What the server adds after the handler's fields: Date, a length it made up, a sniffed
// Content-Type, its own chunked framing and the connection's persistence, then the blank line.
void AppendServerFields(std::string& head, const Headers& header, const ResponseHeadInput& in,
                        const ResponseFraming& f, std::string_view held, bool bodyAllowed) {
  if (!header.Has("Date")) {
    head.append("Date: ");
    head.append(CachedDate());
    head.append("\r\n");
  }
  if (f.lengthFromBody) {
    head.append("Content-Length: ");
    AppendInt(head, held.size());
    head.append("\r\n");
  }
  if (!header.Has("Content-Type") && !f.transferEncoding && bodyAllowed) {
    head.append("Content-Type: ");
    head.append(DetectContentType(held.substr(0, 512)));
    head.append("\r\n");
  }
  if (f.chunked) head.append("Transfer-Encoding: chunked\r\n");
  if (f.closeAfter && in.is11) {
    head.append("Connection: close\r\n");
  } else if (!in.is11 && !f.closeAfter) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
}

}  // namespace

ResponseFraming DecideResponseFraming(const Headers& header, const ResponseHeadInput& in,
                                      std::size_t heldSize) {
  ResponseFraming f;
  const bool bodyAllowed = BodyAllowed(in.status);
  f.transferEncoding = header.Has("Transfer-Encoding");
  // An unusable declared length is not sent: the body is framed as one of unknown length.
  const DeclaredLength declared = ParseDeclaredLength(header);
  for (std::string_view list : header.Values("Trailer"))
    ForEachListElement(list, [&](std::string_view) { f.trailersDeclared = true; });

  if (declared.present) {
    if (declared.valid && !f.transferEncoding) f.contentLength = declared.value;
  } else if (in.handlerDone && !f.trailersDeclared && !f.transferEncoding && bodyAllowed &&
             (!in.isHead || heldSize > 0)) {
    f.contentLength = static_cast<int64_t>(heldSize);
    f.lengthFromBody = true;
  }
  if (bodyAllowed && !in.isHead && f.contentLength < 0 && !f.transferEncoding) {
    if (in.is11) {
      f.chunked = true;
    } else {
      f.closeAfter = true;  // HTTP/1.0: the end of the body is the end of the connection
    }
  }
  if (in.mustClose) f.closeAfter = true;
  if (f.transferEncoding && !HasToken(header, "Transfer-Encoding", "chunked")) f.closeAfter = true;
  return f;
}

std::string_view AppendResponseHead(std::string& head, const Headers& header,
                                    const ResponseHeadInput& in, std::string_view held,
                                    ResponseFraming& f) {
  f = DecideResponseFraming(header, in, held.size());
  const bool bodyAllowed = BodyAllowed(in.status);
  if (f.contentLength >= 0 && !f.lengthFromBody && !in.isHead && bodyAllowed &&
      static_cast<int64_t>(held.size()) > f.contentLength)
    held = held.substr(0, static_cast<std::size_t>(f.contentLength));
  AppendStatusLine(head, in.is11, in.status);
  AppendHandlerFields(head, header, f, bodyAllowed);
  f.headFields = header.Size();
  AppendServerFields(head, header, in, f, held, bodyAllowed);
  return held;
}

void AppendTrailerBlock(std::string& tail, const Headers& header, const ResponseFraming& f) {
  tail.append(kLastChunkLine);
  std::size_t i = 0;
  for (const auto& field : header.Fields()) {
    if (i++ < f.headFields || !MayBeTrailer(field.name)) continue;
    AppendFieldLine(tail, field.name, field.value);
  }
  tail.append("\r\n");
}

bool MayBeTrailer(std::string_view name) {
  // The kinds of section 6.5.1, by the fields of each; and Set-Cookie, state that a client takes
  // before it reads the content.
  static constexpr std::string_view kNever[] = {
      // framing and connection control
      "Content-Length", "Transfer-Encoding", "Trailer", "Connection", "Keep-Alive",
      "Proxy-Connection", "TE", "Upgrade",
      // routing and request modifiers
      "Host", "Cache-Control", "Expect", "Max-Forwards", "Pragma", "Range", "If-Match",
      "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range",
      // authentication
      "Authorization", "Proxy-Authorization", "WWW-Authenticate", "Proxy-Authenticate",
      // response control data, and state
      "Set-Cookie", "Age", "Expires", "Date", "Location", "Retry-After", "Vary",
      // how to read the content
      "Content-Encoding", "Content-Type", "Content-Range"};
  for (std::string_view never : kNever)
    if (EqualsIgnoreCase(name, never)) return false;
  return !name.empty();
}

std::string ServerErrorResponse(int status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  AppendInt(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  out.append(StatusText(status));
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace tarnwell::web
