#pragma once

// The backend HTTP/1.1 client: sends one request and reads the response headers, streams both
// bodies, keeps persistent connections in a pool, decodes gzip it asked for, and goes through the
// forward proxy that the environment names; and opens tunnels for other protocols (tunnel.h). One
// per worker: used on one event loop only (its idle connections are watched by that loop).
// RoundTrip and its retry live in transport.cpp; one attempt in exchange.h, the request head in
// request_head.h, the response head's rules in response_head.h, the response body in
// response_stream.h, when to retry in retry_rule.h, the connections and their dialing in
// backend_conn.h, the pool in idle_pool.h, gzip in gzip_decoder.h, the forward proxy in
// forward_proxy.h, the failure texts in backend_error.h.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "web/client/backend_error.h"
#include "web/client/cancel_signal.h"
#include "web/client/forward_proxy.h"
#include "web/http/http.h"

namespace tarnwell::web {

struct WebMetrics;  // web/metrics.h
struct TunnelConn;  // web/client/tunnel.h

struct TransportOptions {
  std::size_t maxIdleConns = 1024;         // idle connections kept in all
  std::size_t maxIdleConnsPerHost = 1024;  // idle connections kept per backend address; 0: none
  std::chrono::milliseconds idleConnTimeout{90'000};
  std::chrono::milliseconds dialTimeout{30'000};
  std::chrono::milliseconds keepAlive{30'000};  // TCP keep-alive period on backend connections
  std::chrono::milliseconds expectContinueTimeout{1'000};
  // Longest wait for the next bytes from the backend, from the request written to the response's
  // end; 0: none.
  std::chrono::milliseconds readTimeout{60'000};
  bool disableCompression = false;
  std::string userAgent = "tarnwell-proxy";  // sent when the request has no User-Agent
  // Counts the exchanges by connection reuse, on the transport's loop; null: not counted.
  WebMetrics* metrics = nullptr;
};

// One request to send. `address` is the host:port to connect to (the backend's); `host` goes in
// the Host header (the address when empty). The target is sent as it stands.
struct OutgoingRequest {
  std::string method;
  std::string target;
  std::string address;
  std::string host;
  Headers header;
  int64_t contentLength = 0;  // -1: unknown, sent chunked; 0: no body
  BodyReader* body = nullptr;
};

// A response whose body is read as it arrives. Dropping it before the body ended closes its
// connection; reading the body to its end gives the connection back to the pool, unless bytes
// nobody asked for came with it. `header` holds at most one Content-Length, written from the parsed
// length (the backend's text never reaches the client), and none when the body is chunked.
class BackendResponse {
 public:
  virtual ~BackendResponse() = default;
  int status = 0;
  std::string reason;
  Headers header;              // Content-Encoding/Content-Length removed when gzip was decoded
  int64_t contentLength = -1;  // -1 when unknown
  std::vector<std::string> trailerNames;  // announced by the "Trailer" header
  // The backend answered before it took the whole request body and closed the connection: the
  // rest of the body was never sent (nor, by the caller, necessarily read).
  bool requestBodyCut = false;
  // Reads body bytes; 0 bytes and no error at the end of the body.
  virtual boost::asio::awaitable<std::pair<std::size_t, boost::system::error_code>> Read(
      char* data, std::size_t size) = 0;
  // Whether ReadView can give the body where it lies (a body of known length, as sent).
  virtual bool CanView() const = 0;
  // The next body bytes in the connection's own buffer, valid until the next call; an empty view
  // and no error at the end of the body. Only when CanView() was true after RoundTrip.
  virtual boost::asio::awaitable<std::pair<std::string_view, boost::system::error_code>>
  ReadView() = 0;
  // The trailer fields, complete once Read has reported the end of the body.
  virtual const Headers& Trailers() const = 0;
};

// The response, its headers read and its body still to come, or why there is none.
using RoundTripResult = Result<std::unique_ptr<BackendResponse>, TransportError>;

class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and waits for the response headers, within `readTimeout` of the last bytes
  // exchanged with the backend. `cancel` aborts the exchange when the client goes away.
  boost::asio::awaitable<RoundTripResult> RoundTrip(OutgoingRequest& request, CancelSignal* cancel);

  // A connection to `address` (host:port; a bare host is dialled at port 80) for a protocol of
  // its own (the websocket pass-through): dialled directly, or through the forward proxy that
  // RoundTrip would use, tunnelled with CONNECT. Everything happens before `deadline`; failures
  // come with the kinds RoundTrip gives. Defined in tunnel.cpp.
  boost::asio::awaitable<Result<TunnelConn, TransportError>> DialTunnel(
      const std::string& address, std::chrono::steady_clock::time_point deadline);

  // Idle connections held now (tests, benchmarks).
  std::size_t IdleCount() const;
  // Bytes of read buffer storage held while no exchange runs: the idle connections' and the
  // spares the pool keeps for the next exchanges.
  std::size_t IdleBufferBytes() const;
  // Closes the idle connections and stops looking after them, leaving the loop no work of the
  // pool's (at shutdown, and for runs that end when their loop runs out of work).
  void CloseIdle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell::web
