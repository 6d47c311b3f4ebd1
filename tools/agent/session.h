#pragma once

// One connection from the proxy: request lines in, one answer line out for each, until the peer
// closes or a limit ends it. The coroutine owns the socket and every buffer it uses; run it on the
// loop the socket belongs to.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <cstddef>
#include <utility>

#include "agent/connections.h"
#include "agent/server_context.h"

namespace tarnwell::agent {

// What the proxy takes from a client at most (web/server/request_framing.h, web/http/bounded_parser.h): a
// request target, and the value of one header field.
inline constexpr std::size_t kProxyTargetLimit = 64 * 1024;
inline constexpr std::size_t kProxyFieldLimit = 65535 - 2;
// The longest request line the proxy can write. Its texts are the target, the host (the host
// inside an absolute-form target, else the Host value) and the first User-Agent, Referer and
// X-Forwarded-Proto values; a byte is at most six bytes once escaped ("\u003c" for "<", "\ufffd"
// for a byte of no UTF-8 sequence). The rest (command, keys, status code, line feed) is far below
// the 4 KiB added. About 1.9 MiB.
inline constexpr std::size_t kMaxRequestLine =
    6 * (2 * kProxyTargetLimit + 3 * kProxyFieldLimit) + 4096;
// What lines longer than a connection's first buffer may hold on all connections together:
// sixteen of the proxy's longest lines at once. A line that would need more closes its connection.
inline constexpr std::size_t kLongLineBudget = 16 * kMaxRequestLine;

// Counts a connection in ServerContext::connections from its accept until it ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<std::size_t>& count) : count_(&count) {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t>* count_;
};

boost::asio::awaitable<void> Serve(boost::asio::generic::stream_protocol::socket socket,
                                   ServerContext& context, LoopConnections& loop,
                                   ConnectionSlot slot);

}  // namespace tarnwell::agent
