#pragma once

// One accepted connection: its socket, read buffer, deadlines and the state of the request being
// served, and the body reader of that request (the request's parser and the rest of its state
// live only while it is served). Internal to the server: the response writer of a
// request works on its connection directly. A connection lives in one coroutine on one worker's
// event loop and is never touched from another thread.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/lazy_deadline.h"
#include "base/write_first.h"
#include "web/http/http.h"
#include "web/http/web_metrics.h"
#include "web/http/whole_write.h"
#include "web/server/connection_set.h"
#include "web/server/request_parser.h"
#include "web/server/server.h"

namespace tarnwell::web {

class Connection;
class ServerWriter;

// The body of the request being served, read from the connection as the handler asks for it.
class RequestBody final : public BodyReader {
 public:
  RequestBody(Connection& c, RequestParser& p) : conn_(c), parser_(p) {}
  boost::asio::awaitable<std::pair<std::size_t, boost::system::error_code>> Read(
      char* data, std::size_t size) override;
  bool done = false;
  bool failed = false;  // a read failed: the rest of the body cannot be found any more
  bool sendContinue = false;
  std::function<void()> onDone;  // the body has been read to its end

 private:
  Connection& conn_;
  RequestParser& parser_;  // of the request, which it reads the body through
};

// Serves the requests of one connection one after another (Serve) and ends it. A connection in
// a set (the listener's) is reached by its drain.
class Connection {
 public:
  Connection(boost::asio::ip::tcp::socket socket, const ServerOptions& options,
             ConnectionSet* set = nullptr)
      : socket_(std::move(socket)),
        options_(options),
        buffer_(options.maxHeaderBytes + 8192),
        set_(set) {
    if (set_) set_->Add(this);
  }
  ~Connection() {
    if (set_) set_->Remove(this);
  }

  boost::asio::awaitable<void> Serve();

  // The drain has begun: a connection waiting for a request, with nothing of one received, has
  // `grace` left for it (every answer from now on closes the connection).
  void DrainIdle(std::chrono::milliseconds grace);
  // The drain's time is up: the connection ends now, a taken-over one through its owner's hook.
  void CloseNow();
  bool Draining() const { return set_ && set_->Draining(); }

  // Starts work a handler left to run after its response (ResponseWriter::RunAfter), once the
  // work started before it has ended.
  boost::asio::awaitable<void> RunAfter(boost::asio::awaitable<void> work);
  // Waits for the work left after a response, when some is running.
  boost::asio::awaitable<void> AfterWorkDone();

  // What ServeRequest leaves the connection to do.
  enum class Next { kNext, kClose, kTakenOver };
  boost::asio::awaitable<Next> ServeRequest();

  boost::asio::ip::tcp::socket socket_;
  // A peek's handler can run after the connection is gone: it looks at `alive` first (see
  // LazyDeadlines::Alive), then at the generation it was started for.
  uint64_t watchGeneration_ = 0;
  // The connection's limits, on one timer. Reads (the header block, then the body) never overlap,
  // so they share one; when it or the write limit runs out the socket is closed: what was waited
  // for fails, and the connection ends. The watch is the response writer's (it looks at the
  // client after a while); kIdle gives back the buffers of a connection that has waited long for
  // its next request.
  enum Limit : std::size_t { kRead, kWrite, kWatch, kIdle, kLimits };
  LazyDeadlines<kLimits> deadlines_{socket_.get_executor(),
                                    [this](std::size_t which) { Expired(which); }};
  const ServerOptions& options_;
  metrics::GaugeHold counted_{options_.metrics ? &options_.metrics->clientConnections : nullptr};
  boost::beast::flat_buffer buffer_;
  bool hijacked_ = false;
  bool is11_ = true;
  std::string remoteAddr_;    // the peer's "ip:port", looked up once
  std::string headBuffer_;    // the response head being written, reused by the next response
  bool idleRelease_ = false;  // the wait for a request was stopped to give back the buffers
  bool readExpired_ = false;  // the read limit ran out and closed the socket
  ConnectionSet* set_ = nullptr;
  ConnectionSet::Links links_;
  bool awaitingFirst_ = false;  // waiting for the first bytes of a request
  // When that wait began: the connection idle the longest is the one a full listener of the
  // proxy's own services gives up for a new one.
  std::chrono::steady_clock::time_point awaitingSince_;
  ServerWriter* writer_ = nullptr;   // of the request being served
  std::function<void()> goingAway_;  // set by the owner of a taken-over connection
  bool afterWorkRunning_ = false;
  boost::asio::any_completion_handler<void()> afterWorkWaiter_;  // of AfterWorkDone

  void Expired(std::size_t which);
  // Answers a request the server refuses, after counting it and telling the observer.
  boost::asio::awaitable<void> Refuse(Request& req, int status, std::string_view body);

  boost::asio::awaitable<boost::system::error_code> WriteAll(std::string_view a,
                                                             std::string_view b = {},
                                                             std::string_view c = {}) {
    std::array<boost::asio::const_buffer, 3> bufs{boost::asio::buffer(a.data(), a.size()),
                                                  boost::asio::buffer(b.data(), b.size()),
                                                  boost::asio::buffer(c.data(), c.size())};
    co_return co_await Write(bufs);
  }

  // Writes all of `bufs`: what the socket takes at once directly, the rest with the write deadline
  // allowing writeTimeout without progress.
  template <class Buffers>
  boost::asio::awaitable<boost::system::error_code> Write(const Buffers& bufs) {
    boost::system::error_code ec;
    const std::size_t now = WriteNow(socket_, bufs, ec);
    if (ec || now == boost::asio::buffer_size(bufs)) co_return ec;
    const auto rest = BuffersAfter(bufs, now);
    if (options_.writeTimeout.count() <= 0) {
      auto [wec, n] = co_await boost::asio::async_write(
          socket_, rest, WholeWrite{}, boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return wec;
    }
    auto [wec, n] = co_await boost::asio::async_write(
        socket_, rest, ProgressWrite{this}, boost::asio::as_tuple(boost::asio::use_awaitable));
    deadlines_.Disarm(kWrite);
    co_return wec;
  }

  // A completion condition that hands the socket everything still to be written on every call,
  // as WholeWrite does, and moves the write deadline on whenever bytes have gone out.
  struct ProgressWrite {
    Connection* c;
    std::size_t done = 0;
    bool armed = false;
    std::size_t operator()(const boost::system::error_code& ec, std::size_t total) {
      if (ec) return 0;
      if (!armed || total != done) {
        armed = true;
        done = total;
        c->deadlines_.Arm(kWrite, std::chrono::steady_clock::now() + c->options_.writeTimeout);
      }
      return std::numeric_limits<std::size_t>::max();
    }
  };
};

}  // namespace tarnwell::web
