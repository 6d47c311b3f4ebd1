#pragma once

// A request as the server hands it to a handler: the request line, the fields and the body
// reader. Plain data without I/O, so code that only looks at a request need not know the network
// types; it belongs to one connection's coroutine and is not shared.

#include <cstdint>
#include <string>

#include "web/http/headers.h"
#include "web/http/url.h"

namespace tarnwell::web {

class BodyReader;  // web/http.h

struct Request {
  std::string method;
  std::string target;  // the request target exactly as received
  std::string proto;   // "HTTP/1.1"
  int protoMajor = 1;
  int protoMinor = 1;
  URL url;           // the parsed target; handlers may replace it
  std::string host;  // the absolute-form target's host, else the Host header
  Headers header;
  std::string remoteAddr;  // "ip:port", "[v6]:port"
  // -1: unknown length (chunked); 0: no body.
  int64_t contentLength = 0;
  BodyReader* body = nullptr;  // null when there is no body
  // Whether the connection closes after this request: the client asked for it, or a handler
  // that leaves the body unread set it before its answer's head went out.
  bool close = false;
};

}  // namespace tarnwell::web
