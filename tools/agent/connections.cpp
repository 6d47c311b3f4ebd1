/*
 * Keeps a loop's connections in a doubly linked list ordered by their last complete line, oldest
 * at the head. Eviction therefore takes the head without a search, and Active moves an entry to
 * the tail. The sweep advances the tick and compares it with the ticks stored in the entries.
 * Closing only unlinks the entry and closes its socket; the entry itself goes when its owner
 * destroys it.
 */
#include "agent/connections.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwell::agent {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kMinSweep{10};
constexpr milliseconds kMaxSweep{1000};

// A limit in sweep ticks, one more than it spans: the tick a connection marked may be about to
// end, so a limit is never cut short.
uint64_t TicksFor(milliseconds limit, milliseconds period) {
  // A limit of zero or less gives 0, which the sweep reads as no limit. Otherwise the division
  // rounds up: 2500 ms at a period of 1000 ms gives 3, plus 1 makes 4 ticks.
  if (limit.count() <= 0) return 0;
  return static_cast<uint64_t>((limit.count() + period.count() - 1) / period.count()) + 1;
}

}  // namespace

std::size_t LoopShare(std::size_t total, std::size_t loops, std::size_t loop) {
  if (loops == 0) return std::max<std::size_t>(total, 1);
  // The first total % loops loops take one more: 10 over 4 gives 3, 3, 2, 2. With fewer
  // connections than loops the minimum of one lets the sum exceed the total.
  return std::max<std::size_t>(1, total / loops + (loop < total % loops ? 1 : 0));
}

LoopConnections::LoopConnections(ServerContext& context, std::size_t share,
                                 const ConnectionLimits& limits)
    : context_(context), share_(std::max<std::size_t>(share, 1)), limits_(limits) {}

void LoopConnections::Start(asio::io_context& ioc) {
  milliseconds shortest{0};
  for (milliseconds limit : {limits_.idleTimeout, limits_.lineTimeout}) {
    if (limit.count() > 0 && (shortest.count() == 0 || limit < shortest)) shortest = limit;
  }
  if (shortest.count() == 0) return;
  // For limits of 60 s and 2 s the period is 500 ms, giving 121 and 5 ticks.
  const milliseconds period = std::clamp(shortest / 4, kMinSweep, kMaxSweep);
  idleTicks_ = TicksFor(limits_.idleTimeout, period);
  lineTicks_ = TicksFor(limits_.lineTimeout, period);
  asio::co_spawn(ioc, Sweep(period), asio::detached);
}

asio::awaitable<void> LoopConnections::Sweep(milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++tick_;
    for (Entry* e = head_; e != nullptr;) {
      // Read before Close, because Unlink clears the entry's links.
      Entry* next = e->next_;
      // A busy entry is judged by the line limit alone, so the idle limit does not end it even
      // when there is no line limit.
      const bool busy = e->busySince_ != Entry::kNotBusy;
      if (busy ? lineTicks_ != 0 && tick_ - e->busySince_ >= lineTicks_
               : idleTicks_ != 0 && tick_ - e->activeTick_ >= idleTicks_) {
        // A silent connection is ordinary (the proxy pools them); a line that does not end is not.
        if (busy && context_.slowLines.Count()) {
          context_.log.LogWith(
              logging::kWarning,
              "closed a connection whose line or answer did not get through in time",
              {{"total", context_.slowLines.Total()}});
        }
        Close(*e);
      }
      e = next;
    }
  }
}

void LoopConnections::Link(Entry& e) {
  e.prev_ = tail_;
  e.next_ = nullptr;
  (tail_ != nullptr ? tail_->next_ : head_) = &e;
  tail_ = &e;
  e.linked_ = true;
  ++size_;
}

void LoopConnections::Unlink(Entry& e) {
  if (!e.linked_) return;
  (e.prev_ != nullptr ? e.prev_->next_ : head_) = e.next_;
  (e.next_ != nullptr ? e.next_->prev_ : tail_) = e.prev_;
  e.prev_ = e.next_ = nullptr;
  e.linked_ = false;
  --size_;
}

void LoopConnections::Close(Entry& e) {
  // Unlinked at once, so the place is free before the coroutine has ended.
  Unlink(e);
  boost::system::error_code ignored;
  e.socket_.close(ignored);
}

LoopConnections::Entry::Entry(LoopConnections& loop, Socket& socket)
    : loop_(loop), socket_(socket), activeTick_(loop.tick_) {
  // Room is made before linking, so the newcomer cannot be the one evicted and size_ stays within
  // the share.
  if (loop.size_ >= loop.share_ && loop.head_ != nullptr) {
    ServerContext& context = loop.context_;
    if (context.evictions.Count()) {
      context.log.LogWith(logging::kWarning,
                          "connection limit reached, closed the connection idle longest",
                          {{"total", context.evictions.Total()}});
    }
    loop.Close(*loop.head_);
  }
  loop.Link(*this);
}

LoopConnections::Entry::~Entry() { loop_.Unlink(*this); }

void LoopConnections::Entry::Active() {
  activeTick_ = loop_.tick_;
  // An entry already closed must not rejoin the list, where it would take up a place again.
  if (loop_.tail_ == this || !linked_) return;
  loop_.Unlink(*this);
  loop_.Link(*this);
}

}  // namespace tarnwell::agent
