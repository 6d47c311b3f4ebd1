#include "web/client/request_head.h"

#include "base/tokens.h"
#include "web/http/field_lines.h"

namespace tarnwell::web {

namespace {

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Whether the client's field is left out: Host and the framing are ours, a name that is not a
// token could split the head, and the connection's persistence is the pool's to choose.
bool LeftOut(const Headers::Field& f) {
  if (!IsToken(f.name) || EqualsIgnoreCase(f.name, "Host") ||
      EqualsIgnoreCase(f.name, "Content-Length") || EqualsIgnoreCase(f.name, "Transfer-Encoding"))
    return true;
  if (!EqualsIgnoreCase(f.name, "Connection")) return false;
  bool close = false;
  ForEachListElement(f.value,
                     [&](std::string_view e) { close = close || EqualsIgnoreCase(e, "close"); });
  return close;
}

}  // namespace

std::string BuildRequestHead(const OutgoingRequest& req, std::string_view target,
                             std::string_view userAgent, bool addGzip,
                             std::string_view proxyAuthorization) {
  std::string head;
  // Exactly the room the head takes (give or take the few fields added here): grown by doubling,
  // the head of a large client head would hold twice its size while the body is sent.
  head.reserve(req.method.size() + target.size() + req.host.size() + req.address.size() +
               req.header.WireSize() + userAgent.size() + proxyAuthorization.size() + 160);
  head.append(req.method);
  head.push_back(' ');
  head.append(target);
  head.append(" HTTP/1.1\r\n");
  AppendFieldLine(head, "Host", req.host.empty() ? req.address : req.host);
  for (const Headers::Field& f : req.header.Fields())
    if (!LeftOut(f)) AppendFieldLine(head, f.name, f.value);
  if (!req.header.Has("User-Agent") && !userAgent.empty())
    AppendFieldLine(head, "User-Agent", userAgent);
  if (addGzip) AppendField(head, "Accept-Encoding", "gzip");
  if (!proxyAuthorization.empty() && !req.header.Has("Proxy-Authorization"))
    AppendField(head, "Proxy-Authorization", proxyAuthorization);
  if (req.contentLength > 0)
    AppendField(head, "Content-Length", std::to_string(req.contentLength));
  else if (req.contentLength < 0)
    AppendField(head, "Transfer-Encoding", "chunked");
  head.append("\r\n");
  return head;
}

bool IsIdempotent(const OutgoingRequest& req) {
  return req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
         req.method == "TRACE" || req.header.Has("Idempotency-Key") ||
         req.header.Has("X-Idempotency-Key");
}

}  // namespace tarnwell::web
