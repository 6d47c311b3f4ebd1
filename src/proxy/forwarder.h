#pragma once

// The innermost handler: relays a request that redirectionMiddleware pointed at the backend, with
// forwarding headers added and hop-by-hop headers removed, and relays the backend's answer (or
// 502/504/500 when the backend fails, 400 for a malformed request body). Proxy::Run builds one per
// worker, over that worker's transport; it is used on that worker's thread only and is read-only
// after construction.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "proxy/forwarding_headers.h"
#include "web/client/transport.h"
#include "web/http/http.h"

namespace tarnwell::proxy {

struct WorkerMetrics;  // proxy/metrics.h

class Forwarder final : public web::Handler {
 public:
  // `log`: where its debug entries go, and whose level decides whether they are made.
  // `websocket` handles upgrade requests; when null they are relayed as ordinary requests.
  // `trustForwardedHeaders`: the client's own forwarding headers are kept (see
  // RewriteForwardingHeaders). `metrics`: the worker's counts of its own answers; null: none.
  Forwarder(web::Transport& transport, std::string serverName, logging::FieldLogger log,
            web::Handler* websocket = nullptr, bool trustForwardedHeaders = true,
            WorkerMetrics* metrics = nullptr)
      : transport_(transport),
        serverName_(std::move(serverName)),
        log_(std::move(log)),
        websocket_(websocket),
        trustForwardedHeaders_(trustForwardedHeaders),
        metrics_(metrics) {}

  boost::asio::awaitable<void> ServeHTTP(web::ResponseWriter& w, web::Request& r) override;

  const std::string& ServerName() const { return serverName_; }

 private:
  // The request as it goes to the backend: origin-form target, the client's host, forwarding
  // headers rewritten, the client's body streamed.
  web::OutgoingRequest outgoingRequest(const web::Request& r) const;
  // Counts the time to the backend's head (or failure) and notes it, and the failure's cause, in
  // the request's trace.
  void noteExchange(web::Request& r, const web::RoundTripResult& result,
                    std::chrono::nanoseconds took) const;
  // The answer to an exchange that got no response; gives the body bytes written.
  boost::asio::awaitable<int64_t> answerFailure(web::ResponseWriter& w,
                                                web::FailureKind kind) const;
  // Relays the backend's head, body and trailers; gives the body bytes written.
  boost::asio::awaitable<int64_t> relayResponse(web::ResponseWriter& w, web::Request& r,
                                                web::BackendResponse& res,
                                                const web::CancelSignal& cancel) const;

  web::Transport& transport_;
  std::string serverName_;
  logging::FieldLogger log_;
  web::Handler* websocket_;
  bool trustForwardedHeaders_;
  WorkerMetrics* metrics_;
};

// Whether a request asks for a websocket upgrade: its first Connection value lists "upgrade" and
// its first Upgrade value "websocket", in any letter case; the method plays no part.
bool IsWebsocketUpgrade(const web::Request& r);

// The status a failed exchange is answered with (its reason phrase is the body): 502/504/500 for
// the backend's failures; for the client's, 400 for a malformed request body, and 408 or 499 when
// the client stopped sending or went away: recorded for the report, never sent.
int StatusForFailure(web::FailureKind kind);

// What a debug dump writes in place of a credential's value.
inline constexpr std::string_view kMaskedValue = "[masked]";

// Whether a field carries credentials (Authorization, Proxy-Authorization, Cookie, Set-Cookie, in
// any letter case), whose values debug dumps leave out.
bool IsCredentialField(std::string_view name);

// A JSON dump of a request (method, URL, protocol, headers, length, host, remote address, raw
// target) for debug entries; credential values are written as kMaskedValue.
std::string DumpRequest(const web::Request& r);

}  // namespace tarnwell::proxy
