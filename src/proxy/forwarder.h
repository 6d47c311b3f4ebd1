#pragma once

// The innermost handler: relays a request that the decision handler pointed at the backend, with
// forwarding headers added and hop-by-hop headers removed, and relays the backend's answer (or
// 502/504/500 when the backend fails, 400 for a malformed request body). Built once; shared
// read-only by every request.

#include <memory>
#include <string>
#include <string_view>

#include "proxy/forwarding_headers.h"
#include "web/http/http.h"
#include "web/client/transport.h"

namespace tarnwell::proxy {

struct WorkerMetrics;  // proxy/metrics.h

class Forwarder final : public web::Handler {
 public:
  // `websocket` handles upgrade requests; when null they are relayed as ordinary requests.
  // `trustForwardedHeaders`: the client's own forwarding headers are kept (see
  // RewriteForwardingHeaders). `metrics`: the worker's counts of its own answers; null: none.
  Forwarder(web::Transport& transport, std::string serverName, web::Handler* websocket = nullptr,
            bool trustForwardedHeaders = true, WorkerMetrics* metrics = nullptr)
      : transport_(transport),
        serverName_(std::move(serverName)),
        websocket_(websocket),
        trustForwardedHeaders_(trustForwardedHeaders),
        metrics_(metrics) {}

  boost::asio::awaitable<void> ServeHTTP(web::ResponseWriter& w, web::Request& r) override;

  const std::string& ServerName() const { return serverName_; }

 private:
  web::Transport& transport_;
  std::string serverName_;
  web::Handler* websocket_;
  bool trustForwardedHeaders_;
  WorkerMetrics* metrics_;
};

// Whether a request asks for a websocket upgrade.
bool IsWebsocketUpgrade(const web::Request& r);

// The status the error handler answers a failed exchange with (its reason phrase is the body):
// 502/504/500 for the backend's failures; for the client's, 400 for a malformed request body, and
// 408 or 499 (never sent) when the client stopped sending or went away.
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
