#pragma once

// One exchange with a backend on one connection: the request head and body written with our
// framing (waiting for 100 Continue when the request asks), the interim answers passed over, and
// the final head read and taken into a response whose body is read later. A failed attempt says
// whether the request may go again on a new connection (retry_rule.h); RoundTrip decides. Internal
// to the backend client; runs on the connection's event loop.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "web/client/backend_conn.h"
#include "web/client/forward_proxy.h"
#include "web/client/response_stream.h"
#include "web/client/transport.h"

namespace tarnwell::web {

class IdlePool;

// What every attempt of one request shares.
struct Plan {
  std::string key;          // pool key
  std::string dialAddress;  // the backend's or the proxy's host:port
  std::string head;         // the request head, framing included
  bool addedGzip = false;
  bool expectContinue = false;
  bool isHead = false;
  bool idempotent = false;
};

// The plan for `request`: straight to the backend, or to the forward proxy that `proxy` chooses
// for its address with the absolute URL as the target; fails when that proxy cannot be used.
Result<Plan, TransportError> PlanExchange(const OutgoingRequest& request,
                                          const TransportOptions& options,
                                          const ForwardProxy& proxy);

struct AttemptFailure {
  TransportError error;
  bool retryable = false;  // the request may go again on a new connection
};

// Sends the request on `conn` (taken from the pool when `reused`) and reads up to the final
// response head. The response owns the connection from here; `cs` closes it when the client goes
// away, and `cancel` is handed to the response.
boost::asio::awaitable<Result<std::unique_ptr<ResponseStream>, AttemptFailure>> Attempt(
    IdlePool& pool, const TransportOptions& options, std::unique_ptr<BackendConn> conn, bool reused,
    OutgoingRequest& req, const Plan& plan, const std::shared_ptr<CancelState>& cs,
    CancelSignal* cancel);

}  // namespace tarnwell::web
