#pragma once

// The limits that keep the agent open to its proxy whatever other local peers do: a cap on the
// connections held, and time limits on silent connections and on lines that do not end.
//
// Each serving loop has a LoopConnections for the connections it serves, with its share of the
// cap. When a new connection finds the share taken, the connection that has gone longest without
// a complete line is closed to make room: refusing the new one instead would let a peer that opens
// idle connections up to the cap lock out a proxy that restarts, while a proxy's busy pooled
// connections are the last to go. A pooled connection that the proxy leaves idle may be closed
// this way or by the idle timeout; the proxy's pool notices the end of stream and drops it.
//
// Time is kept in ticks of a sweep that runs a few times per shortest limit (at most once a
// second), so that a connection marks its progress with a counter instead of a clock and a timer
// per read. A LoopConnections and its entries are used on their loop's thread alone.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "agent/options.h"
#include "agent/server_context.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::agent {

// Splits `total` connections over `loops` serving loops, at least one each.
std::size_t LoopShare(std::size_t total, std::size_t loops, std::size_t loop);

class LoopConnections {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  // One served connection; made by its coroutine and living in its frame.
  class Entry {
   public:
    // Registers the connection; when the loop's share is taken, the one that has gone longest
    // without a line is closed first.
    Entry(LoopConnections& loop, Socket& socket);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // A complete line arrived.
    void Active();
    // Since when the connection has been inside a line or waiting to hand over its answers; the
    // line timeout runs from then. Cleared by Idle.
    void BusySince(uint64_t tick) { busySince_ = tick; }
    void Idle() { busySince_ = kNotBusy; }

   private:
    friend class LoopConnections;
    static constexpr uint64_t kNotBusy = UINT64_MAX;

    LoopConnections& loop_;
    Socket& socket_;
    Entry* prev_ = nullptr;  // towards the connection idle longest
    Entry* next_ = nullptr;
    bool linked_ = false;
    uint64_t activeTick_ = 0;
    uint64_t busySince_ = kNotBusy;
  };

  // `share`: the connections this loop holds at most (at least 1).
  LoopConnections(ServerContext& context, std::size_t share, const ConnectionLimits& limits);

  // Starts the sweep that applies the time limits on the loop, before it serves.
  void Start(boost::asio::io_context& ioc);

  uint64_t Now() const { return tick_; }
  std::size_t Share() const { return share_; }

 private:
  boost::asio::awaitable<void> Sweep(std::chrono::milliseconds period);
  void Link(Entry& e);
  void Unlink(Entry& e);
  // Closes the socket: the coroutine's wait ends, and with it the connection.
  void Close(Entry& e);

  ServerContext& context_;
  std::size_t share_;
  ConnectionLimits limits_;
  uint64_t idleTicks_ = 0, lineTicks_ = 0;  // 0: no limit
  uint64_t tick_ = 0;
  Entry* head_ = nullptr;  // the connection that has gone longest without a line
  Entry* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarnwell::agent
