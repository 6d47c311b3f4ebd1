/*
 * Answers a websocket upgrade by completing the handshake with the backend first and touching the
 * client's connection after. ServeHTTP runs Upgrade, which has three outcomes: a failure becomes
 * an ordinary response through the writer, a refusal goes to PassRefusalOn, an acceptance to
 * UpgradeClient. Once one of the last two has taken the connection over, bytes go straight to its
 * socket and the writer just records what happened. The BackendAnswer passes through these steps
 * by reference and owns the backend socket until the tunnel takes it.
 */
#include "proxy/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <string_view>

#include "base/error_text.h"
#include "base/lazy_deadline.h"
#include "log/logger.h"
#include "proxy/forwarder.h"
#include "proxy/websocket_backend_handshake.h"
#include "proxy/websocket_client_handshake.h"
#include "proxy/websocket_relay.h"
#include "web/http/headers.h"
#include "web/http/hijack.h"
#include "web/http/status_text.h"
#include "web/server/server.h"

namespace tarnwell::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Writes all of `data` to the client; `limit` (0: none) is the longest the write may make no
// progress, after which the socket is closed and the write fails.
asio::awaitable<error_code> WriteToClient(tcp::socket& socket, std::string_view data,
                                          std::chrono::milliseconds limit) {
  if (limit.count() <= 0) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kAwait);
    co_return ec;
  }
  // Closing the socket makes the pending write complete with an error, which is how the limit
  // reaches the caller.
  LazyDeadline deadline(socket.get_executor(), [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  std::size_t done = 0;
  bool armed = false;
  auto [ec, n] = co_await asio::async_write(
      socket, asio::buffer(data),
      [&](const error_code& e, std::size_t total) -> std::size_t {
        if (e) return 0;
        // Asio calls this before the first write with a total of 0, equal to `done`, so `armed` is
        // what starts the clock then. Later the deadline moves when the total has changed: with a
        // limit of 10 s, bytes accepted at second 8 give the write until second 18, so its whole
        // duration is not bounded.
        if (!armed || total != done) {
          armed = true;
          done = total;
          deadline.Arm(std::chrono::steady_clock::now() + limit);
        }
        return std::numeric_limits<std::size_t>::max();
      },
      kAwait);
  co_return ec;
}

// The backend refused the upgrade: its answer goes to the client as it came, over the client's
// connection taken over, which then closes.
asio::awaitable<void> PassRefusalOn(web::ResponseWriter& w, web::Request& r,
                                    ws::BackendAnswer& answer, const WebsocketOptions& options) {
  const logging::FieldLogger& log = options.log;
  error_code ignored;
  // The refusal is already held in `answer.refusal`, so the backend connection need not stay open
  // while a slow client reads.
  answer.socket->close(ignored);
  log.Errorf(
      "[websocket] error dialing backend for host %q: websocket: bad handshake: "
      "status code %d, status line %q",
      r.host, answer.status, answer.statusLine);
  if (!w.CanHijack()) {
    log.Errorf("[websocket] cannot pass the backend's refusal on: %s",
               "the response writer cannot take the connection over");
    w.WriteHeader(500);
    co_await w.Write(web::StatusText(500));
    co_return;
  }
  // Records the status the client gets for the report; nothing goes out through the writer.
  w.WriteHeader(answer.status);
  std::string err;
  std::unique_ptr<web::HijackedConn> conn = co_await w.Hijack(&err);
  if (!conn) {
    log.Errorf("[websocket] cannot pass the backend's refusal on: %s", err);
    // A status is already recorded on the writer, so no 500 can follow as in the branch above; the
    // request is aborted.
    w.Abort();
    co_return;
  }
  const error_code ec = co_await WriteToClient(conn->socket, answer.refusal, options.writeTimeout);
  if (ec) log.Errorf("[websocket] error writing the backend's refusal: %s", ErrorText(ec));
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
}

// The backend accepted: the client's connection is taken over, gets the 101 answer with the
// backend's fields, and becomes one end of the tunnel, which runs until either side ends.
asio::awaitable<void> UpgradeClient(web::ResponseWriter& w, web::Request& r,
                                    ws::BackendAnswer& answer, const WebsocketOptions& options) {
  // SwitchingProtocols writes the first three itself and copies whatever is left, so they would
  // appear twice. The backend's accept value also answers the proxy's key, not the client's, and
  // BackendHeaders offered the backend no extensions.
  for (std::string_view name :
       {"Upgrade", "Connection", "Sec-Websocket-Accept", "Sec-Websocket-Extensions"})
    answer.header.Del(name);
  error_code ignored;
  auto upgradeFailed = [&](std::string_view text) {
    options.log.Errorf("[websocket] error upgrading client connection: %s", text);
    answer.socket->close(ignored);
  };

  // The client's own handshake is checked after the backend accepted, so a failure here must also
  // close the backend connection. The writer still has the client's connection and carries the
  // error.
  if (auto bad = ws::ValidateClientHandshake(r)) {
    upgradeFailed(bad->text);
    co_await ws::WriteHandshakeError(w, bad->status);
    co_return;
  }
  std::string err = "the response writer cannot take the connection over";
  std::unique_ptr<web::HijackedConn> conn;
  if (w.CanHijack()) conn = co_await w.Hijack(&err);
  if (!conn) {
    upgradeFailed(err);
    co_await ws::WriteHandshakeError(w, 500);
    co_return;
  }
  // Neither of these closes gives the client an answer: the request counts as what happened, not
  // as the tunnel it never became.
  if (!conn->buffered.empty()) {
    // The client may send frames only after the 101 answer, so bytes already read behind its
    // request head end the upgrade.
    upgradeFailed("websocket: client sent data before the handshake was complete");
    conn->socket.close(ignored);
    w.Drop(400);
    co_return;
  }
  const std::string head = ws::SwitchingProtocols(r.header.Get("Sec-Websocket-Key"), answer.header);
  if (auto ec = co_await WriteToClient(conn->socket, head, options.writeTimeout)) {
    upgradeFailed("write 101 answer: " + ErrorText(ec));
    conn->socket.close(ignored);
    w.Drop(web::kClientClosedRequest);
    co_return;
  }

  // Taken once the 101 answer is out, so failed upgrades are not counted, and held until this
  // coroutine ends.
  const metrics::GaugeHold tunnel(options.tunnels);
  const auto opened = r.trace != nullptr ? std::chrono::steady_clock::now()
                                         : std::chrono::steady_clock::time_point{};
  // `leftover` holds frames read together with the backend's answer; without them the client would
  // miss the start of the stream.
  const ws::TunnelBytes relayed = co_await ws::RunTunnel(
      *conn, std::move(*answer.socket), std::move(answer.leftover), options, upgradeFailed);
  if (r.trace != nullptr) {
    r.trace->tunnel = true;
    r.trace->tunnelDuration = std::chrono::steady_clock::now() - opened;
    r.trace->tunnelFromClient = relayed.fromClient;
    r.trace->tunnelToClient = relayed.toClient;
  }
}

asio::awaitable<void> Upgrade(web::ResponseWriter& w, web::Request& r, web::Transport& transport,
                              const std::string& serverName, const WebsocketOptions& options) {
  ws::BackendAnswer answer;
  {
    // The block ends `set` with the handshake; the coroutine frame would otherwise hold it as long
    // as the tunnel lasts.
    const web::Headers set = ws::BackendHeaders(r, serverName, options.trustForwardedHeaders);
    answer = co_await ws::BackendHandshake(transport, r.url.host, ws::RequestTarget(r.target),
                                           r.host, set, /*headOnly=*/r.method == "HEAD");
  }
  if (answer.failure) {
    if (options.log.Enabled(logging::kDebug)) {
      options.log.LogWith(logging::kDebug, "[websocket] backend handshake failed",
                          {{"host", r.host}, {"error", answer.failure->text}});
    }
    const int status = StatusForFailure(answer.failure->kind);
    if (r.trace != nullptr && !web::IsClientFailure(answer.failure->kind))
      r.trace->cause = answer.failure->text;
    w.WriteHeader(status);
    co_await w.Write(web::StatusText(status));
  } else if (!answer.accepted) {
    co_await PassRefusalOn(w, r, answer, options);
  } else {
    co_await UpgradeClient(w, r, answer, options);
  }
}

}  // namespace

asio::awaitable<void> WebsocketHandler::ServeHTTP(web::ResponseWriter& w, web::Request& r) {
  const logging::FieldLogger& log = options_.log;
  // Read once for both entries, as the second is made after the tunnel has ended; without debug,
  // DumpRequest is not run.
  const bool debug = log.Enabled(logging::kDebug);
  if (debug)
    log.LogWith(logging::kDebug, "[websocket] upgrade request", {{"Request", DumpRequest(r)}});
  co_await Upgrade(w, r, transport_, serverName_, options_);
  if (debug) {
    log.LogWith(logging::kDebug, "[websocket] upgrade request handled",
                {{"Request", DumpRequest(r)}});
  }
}

}  // namespace tarnwell::proxy
