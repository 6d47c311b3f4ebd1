/*
 * Judges a parsed request head and gives the first refusal that applies, or status 0 to let it
 * through. CheckRequestHead is the full pass: it runs CheckFraming, parses the target and hands
 * the result to CheckTargetForm before looking at Expect. FoldDetector works apart from these on
 * the raw bytes, because a fold can't be seen once the parser has joined the lines.
 */
#include "web/server/request_framing.h"

#include <cstring>

#include "base/tokens.h"

namespace tarnwell::web {

Refusal CheckFraming(const Request& r) {
  std::size_t teCount = 0, clCount = 0, hostCount = 0;
  std::string_view te, cl, host;
  for (const auto& f : r.header.Fields()) {
    if (EqualsIgnoreCase(f.name, "Transfer-Encoding")) {
      // Only the first value is kept; the counts let repeats be refused below, even when their
      // values agree.
      if (teCount++ == 0) te = f.value;
    } else if (EqualsIgnoreCase(f.name, "Content-Length")) {
      if (clCount++ == 0) cl = f.value;
    } else if (EqualsIgnoreCase(f.name, "Host")) {
      if (hostCount++ == 0) host = f.value;
    }
  }
  if (teCount > 0) {
    if (r.protoMinor == 0 && r.protoMajor == 1)
      return {400, "400 Bad Request: Transfer-Encoding on HTTP/1.0"};
    if (clCount > 0) return {400, "400 Bad Request: both Transfer-Encoding and Content-Length"};
    if (teCount > 1) return {400, "400 Bad Request: too many transfer encodings"};
    std::string_view v = te;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // A list such as "gzip, chunked" does not match either and gets 501.
    if (!EqualsIgnoreCase(v, "chunked")) return {501, "Unsupported transfer encoding"};
  }
  if (clCount > 1) return {400, "400 Bad Request: multiple Content-Length headers"};
  if (clCount == 1) {
    // With at most 18 digits the largest value, 10^18 - 1, fits a signed 64-bit integer; a sign,
    // as in "+5", fails the digit test.
    if (cl.empty() || cl.size() > 18 ||
        cl.find_first_not_of("0123456789") != std::string_view::npos)
      return {400, "400 Bad Request: bad Content-Length"};
  }
  if (hostCount > 1) return {400, "400 Bad Request: too many Host headers"};
  if (hostCount == 0 && r.protoMinor >= 1)
    return {400, "400 Bad Request: missing required Host header"};
  for (char c : host) {
    // Unsigned, because where char is signed, bytes from 0x80 up would be negative and be refused
    // as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
      return {400, "400 Bad Request: malformed Host header"};
  }
  return {};
}

Refusal CheckTargetForm(std::string_view method, std::string_view target, const URL& url) {
  // A tunnel is not this server's to open, whatever the target names.
  if (method == "CONNECT") return {405, "405 Method Not Allowed"};
  constexpr Refusal invalid{400, "400 Bad Request: invalid request target"};
  if (target == "*") return method == "OPTIONS" ? Refusal{} : invalid;
  if (target.starts_with('/')) return {};
  // Absolute form (RFC 9112 3.2.2): the host comes from the target, so it must name one; user
  // information has no place in it (RFC 9110 4.2.4). The authority form is CONNECT's alone: for
  // another method its host would stand in for the client's Host.
  if (!url.scheme.empty() && url.opaque.empty() && !url.host.empty() && !url.hasUser) return {};
  return invalid;
}

Refusal CheckRequestHead(const Request& r, std::optional<URL>& url) {
  if (Refusal framing = CheckFraming(r); framing.status != 0) return framing;
  // Measured before the parse, so an overlong target is never parsed.
  if (r.target.size() > kMaxTarget) return {414, "414 Request URI Too Long"};
  url = ParseRequestTarget(r.target);
  if (!url) return {400, "400 Bad Request: invalid request target"};
  if (Refusal form = CheckTargetForm(r.method, r.target, *url); form.status != 0) return form;
  const std::string_view expect = r.header.Get("Expect");
  if (!expect.empty() && !EqualsIgnoreCase(expect, "100-continue"))
    return {417, "417 Expectation Failed"};
  return {};
}

void FoldDetector::Scan(std::string_view taken) {
  const char* p = taken.data();
  const char* const end = p + taken.size();
  // An empty piece leaves the remembered state alone, and end[-1] needs at least one byte.
  if (p < end) {
    // After a piece ending in "A: b\r\n", a next piece that starts with a space is a fold.
    if (afterLineFeed_ && (*p == ' ' || *p == '\t')) folded_ = true;
    afterLineFeed_ = end[-1] == '\n';
  }
  while (!folded_ && p < end) {
    const auto* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!lf) break;
    // A line feed at the very end has no next byte here; afterLineFeed_ carries it to the next
    // call.
    if (lf + 1 < end && (lf[1] == ' ' || lf[1] == '\t')) folded_ = true;
    p = lf + 1;
  }
}

}  // namespace tarnwell::web
