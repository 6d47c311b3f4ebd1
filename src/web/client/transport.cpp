/*
 * Runs one request against a backend: plans the route, takes a pooled connection or dials one, and
 * lets Attempt carry out the exchange, going round a second time when the failure allows it. The
 * signal's callback, the dial and the attempt share one cancel state, so a cancellation reaches
 * whichever is running. Failures after the callback is registered go through `unregister`.
 */
#include "web/client/transport.h"

#include "web/client/backend_conn.h"
#include "web/client/exchange.h"
#include "web/client/forward_proxy.h"
#include "web/client/idle_pool.h"
#include "web/client/transport_impl.h"
#include "web/http/web_metrics.h"

namespace tarnwell::web {

Transport::Transport(TransportOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

Transport::~Transport() = default;

std::size_t Transport::IdleCount() const { return impl_->pool.Count(); }
std::size_t Transport::IdleBufferBytes() const { return impl_->pool.BufferBytes(); }

void Transport::CloseIdle() { impl_->pool.CloseAll(); }

boost::asio::awaitable<RoundTripResult> Transport::RoundTrip(OutgoingRequest& request,
                                                             CancelSignal* cancel) {
  Impl& impl = *impl_;
  Result<Plan, TransportError> planned = PlanExchange(request, impl.options, impl.proxyEnv);
  if (!planned) co_return Fail(std::move(planned.error()));
  const Plan& plan = *planned;

  auto cs = std::make_shared<CancelState>();
  // The callback holds its own share of `cs`, which therefore lives on after this coroutine has
  // returned a response.
  if (cancel != nullptr) cancel->OnCancel([cs] { cs->Fire(); });
  auto unregister = [&] {
    cs->socket = nullptr;
    cs->resolver = nullptr;
    if (cancel != nullptr) cancel->OnCancel({});
  };
  if (cs->cancelled) {
    unregister();
    co_return Fail(Cancelled());
  }

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<BackendConn> conn;
    bool reused = false;
    // A retry goes to a new connection: the other idle ones are as old as the one that failed.
    if (attempt == 0) {
      conn = impl.pool.Take(plan.key);
      reused = conn != nullptr;
    }
    if (!conn) {
      Result<std::unique_ptr<BackendConn>, TransportError> dialled =
          co_await DialConn(impl.options, plan.dialAddress, impl.options.dialTimeout, cs);
      if (!dialled) {
        unregister();
        co_return Fail(std::move(dialled.error()));
      }
      conn = std::move(*dialled);
      conn->key = plan.key;
      impl.pool.LendBuffer(*conn);
    }
    // Counted per attempt: a request that fails on a pooled connection and is retried adds one
    // reused and one new.
    if (impl.options.metrics != nullptr) impl.options.metrics->backendConnections[reused].Add();
    Result<std::unique_ptr<ResponseStream>, AttemptFailure> out = co_await Attempt(
        impl.pool, impl.options, std::move(conn), reused, request, plan, cs, cancel);
    // No `unregister` here: the response has taken over the callback and needs it while the body
    // is read.
    if (out) co_return std::move(*out);
    // One retry at most, on a new connection.
    if (out.error().retryable && attempt == 0) continue;
    unregister();
    co_return Fail(std::move(out.error().error));
  }
}

}  // namespace tarnwell::web
