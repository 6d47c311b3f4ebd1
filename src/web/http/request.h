#pragma once

// A request as the server hands it to a handler: the request line, the fields and the body
// reader. Plain data without I/O, so code that only looks at a request need not know the network
// types; it belongs to one connection's coroutine and is not shared.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/http/headers.h"
#include "web/http/url.h"

namespace tarnwell::web {

class BodyReader;  // web/http.h

// What the handlers found out about a request on its way, beyond its status, for its access log
// line: made by the outermost handler that wants it and pointed to by Request::trace; each handler
// notes what it alone knows. A duration below zero was not measured; an empty text not there.
struct RequestTrace {
  std::chrono::nanoseconds agent{-1};        // the decision's question to the agent
  std::chrono::nanoseconds backendHead{-1};  // request sent to the backend's head (or failure)
  std::string_view decision;                 // one of the decision's constant names
  std::string location;                      // a redirect's Location as sent
  std::string cause;                         // why the backend exchange failed
  // A websocket tunnel: how long it was open, and the message bytes each way.
  bool tunnel = false;
  std::chrono::nanoseconds tunnelDuration{0};
  int64_t tunnelFromClient = 0, tunnelToClient = 0;
};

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
  RequestTrace* trace = nullptr;  // null: nobody asks
};

}  // namespace tarnwell::web
