#include "web/server/connection.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <utility>

#include "base/tokens.h"
#include "web/http/field_lines.h"
#include "web/server/diagnostic.h"
#include "web/server/request_framing.h"
#include "web/server/response_framing.h"
#include "web/server/server_writer.h"

namespace tarnwell::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// For an operation awaited as it is: no coroutine frame of its own besides the operation, which
// an idle connection would hold while it waits.
constexpr auto kAwaitOp = asio::as_tuple(asio::deferred);
// What the server reads and throws away of an unread request body to keep the connection.
constexpr std::size_t kMaxDrain = 256 * 1024;
// A read buffer larger than this (it grew for a large head) is shrunk once the head is parsed.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
// The most the first read of a request takes, as the head parse's own reads do.
constexpr std::size_t kFirstRead = 64 * 1024;
// A connection that has waited this long for its next request gives back its read and head
// buffers until the request's first bytes arrive. Not at once: a client that sends its requests
// one after another would pay an allocation and a readiness wait for each.
constexpr std::chrono::seconds kIdleRelease{1};

std::string FormatRemote(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The connection's socket as a body read sees it: each read from the socket may wait at most the
// body limit for its bytes. The parser may need several reads before it hands anything over (a
// chunk-size line that comes in pieces), so the deadline is set per socket read, not per parse.
class BodyStream {
 public:
  using executor_type = tcp::socket::executor_type;

  using Deadlines = LazyDeadlines<Connection::kLimits>;

  BodyStream(tcp::socket& socket, Deadlines& deadlines, std::chrono::milliseconds limit)
      : socket_(socket), deadlines_(deadlines), limit_(limit) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          deadlines_.Arm(Connection::kRead, std::chrono::steady_clock::now() + limit_);
          const auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          socket_.async_read_some(
              b, asio::bind_executor(ex, [&deadlines = deadlines_, h = std::move(handler)](
                                             error_code ec, std::size_t n) mutable {
                // Not waiting any more: the handler may take its time with what came.
                deadlines.Disarm(Connection::kRead);
                std::move(h)(ec, n);
              }));
        },
        token, buffers);
  }

 private:
  tcp::socket& socket_;
  Deadlines& deadlines_;
  std::chrono::milliseconds limit_;
};

// The connection's read buffer as the header read sees it: every byte the parser takes from it
// goes past a FoldDetector once. The parser takes a field and its continuation lines in one
// piece, so the detector sees a fold within one piece.
class FoldCheckingBuffer {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

  explicit FoldCheckingBuffer(beast::flat_buffer& b) : b_(b) {}

  std::size_t size() const { return b_.size(); }
  std::size_t max_size() const { return b_.max_size(); }
  std::size_t capacity() const { return b_.capacity(); }
  const_buffers_type data() const { return b_.data(); }
  mutable_buffers_type prepare(std::size_t n) { return b_.prepare(n); }
  void commit(std::size_t n) { b_.commit(n); }
  void consume(std::size_t n) {
    const auto taken = b_.data();
    folds_.Scan(
        std::string_view(static_cast<const char*>(taken.data()), std::min(n, taken.size())));
    b_.consume(n);
  }

  bool Folded() const { return folds_.Folded(); }

 private:
  beast::flat_buffer& b_;
  FoldDetector folds_;
};

}  // namespace

asio::awaitable<std::pair<std::size_t, error_code>> RequestBody::Read(char* data,
                                                                      std::size_t size) {
  if (failed) co_return std::pair<std::size_t, error_code>{0, http::error::partial_message};
  if (done || size == 0) co_return std::pair<std::size_t, error_code>{0, {}};
  if (sendContinue) {
    sendContinue = false;
    if (auto ec = co_await conn_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n"))
      co_return std::pair<std::size_t, error_code>{0, ec};
  }
  RequestParser& p = parser_;
  p.bodyData = data;
  p.bodySize = size;
  // Gives what has come as soon as there is some: the body is streamed as the client sends it
  // (and a backend gets the head without waiting for a buffer's worth of a slow body).
  error_code ec;
  while (!p.is_done() && p.bodySize == size) {
    if (conn_.options_.bodyTimeout.count() > 0) {
      BodyStream stream(conn_.socket_, conn_.deadlines_, conn_.options_.bodyTimeout);
      auto [rec, n] = co_await http::async_read_some(stream, conn_.buffer_, p, kAwait);
      ec = rec;
    } else {
      auto [rec, n] = co_await http::async_read_some(conn_.socket_, conn_.buffer_, p, kAwait);
      ec = rec;
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
  }
  const std::size_t got = size - p.bodySize;
  p.bodyData = nullptr;
  p.bodySize = 0;
  if (p.is_done() && !done) {
    done = true;
    if (onDone) std::exchange(onDone, nullptr)();
  }
  if (ec) {
    failed = true;
    // The limit closed the socket under the read: the client stopped sending, it did not leave.
    if (conn_.readExpired_) ec = asio::error::timed_out;
    co_return std::pair<std::size_t, error_code>{got, ec};
  }
  co_return std::pair<std::size_t, error_code>{got, {}};
}

asio::awaitable<void> Connection::Serve() {
  // The loop's frame is all an idle keep-alive connection holds besides the connection itself:
  // the request, its writer and body reader live in ServeRequest's frame, made once a request's
  // first bytes are in.
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (options_.readHeaderTimeout.count() > 0)
      deadlines_.Arm(kRead, now + options_.readHeaderTimeout);
    // Draining: the next request is on its way (the connection was accepted as the drain began,
    // or its last answer did not say it would close), or the connection is soon closed.
    if (Draining() && buffer_.size() == 0) deadlines_.ArmBy(kRead, now + set_->IdleGrace());
    if (buffer_.size() == 0) {
      // The read the head parse would start with. Nothing is lost when it fails: an end of stream,
      // a reset or the header time limit before any byte of a request ends the connection quietly.
      awaitingFirst_ = true;
      awaitingSince_ = now;
      deadlines_.Arm(kIdle, now + kIdleRelease);
      auto [ec, n] = co_await socket_.async_read_some(
          buffer_.prepare(beast::read_size(buffer_, kFirstRead)), kAwaitOp);
      if (ec == asio::error::operation_aborted && idleRelease_) {
        // Stopped by the idle limit: the wait goes on without the buffers, which the first bytes
        // of the request are then read into anew. A readiness wait, as the read buffer is gone.
        buffer_.shrink_to_fit();
        headBuffer_ = std::string();
        auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, kAwait);
        ec = wec;
        if (!ec) {
          auto [rec, rn] = co_await socket_.async_read_some(
              buffer_.prepare(beast::read_size(buffer_, kFirstRead)), kAwait);
          ec = rec;
          n = rn;
        }
      }
      idleRelease_ = false;
      deadlines_.Disarm(kIdle);
      awaitingFirst_ = false;
      if (ec) break;
      buffer_.commit(n);
    }
    const Next next = co_await ServeRequest();
    if (next == Next::kTakenOver) break;
    if (next == Next::kClose) break;
  }
  error_code ignored;
  if (!hijacked_ && socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }
  // The client has all it will get; the connection stays (in the drain's set too) until the
  // work left after its last response has ended.
  co_await AfterWorkDone();
}

asio::awaitable<void> Connection::RunAfter(asio::awaitable<void> work) {
  co_await AfterWorkDone();
  afterWorkRunning_ = true;
  asio::co_spawn(socket_.get_executor(), std::move(work),
                 [this, alive = deadlines_.Alive()](const std::exception_ptr& e) {
                   if (!*alive) return;  // the loop is being torn down with the work pending
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       LogServerError("http: work after a response failed: %s", ex.what());
                     } catch (...) {
                       LogServerError("http: work after a response failed");
                     }
                   }
                   afterWorkRunning_ = false;
                   if (afterWorkWaiter_) {
                     asio::any_completion_handler<void()> waiter;
                     waiter.swap(afterWorkWaiter_);
                     std::move(waiter)();
                   }
                 });
}

asio::awaitable<void> Connection::AfterWorkDone() {
  // One waiter at most: the connection's own coroutine, which is either serving (a handler's
  // RunAfter) or ending.
  if (!afterWorkRunning_) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // Swapped in: the move assignment of any_completion_handler in Boost 1.81 wraps its
        // argument in a new handler instead of taking it over.
        asio::any_completion_handler<void()>(std::move(handler)).swap(afterWorkWaiter_);
      },
      asio::use_awaitable);
}

namespace {

// The objects of one request, on the heap for the request's length: in the coroutine frame they
// would make it too large for the event loop's cache of small frames, so that each request would
// push cached frames out.
struct RequestState {
  explicit RequestState(Connection& c) : parser(req, c.options_.maxHeaderBytes), body(c, parser) {}
  Request req;
  RequestParser parser;
  RequestBody body;
  std::optional<ServerWriter> writer;
  std::optional<URL> url;
};

// What the server answers a head it could not read; none (status 0) when the client went away or
// stopped (end of stream, reset, the time limit), which ends the connection quietly.
Refusal AnswerToUnreadHead(const error_code& ec) {
  if (ec == http::error::header_limit) return {431, "431 Request Header Fields Too Large"};
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
      ec == asio::error::bad_descriptor || ec == http::error::partial_message)
    return {};
  return {400, "400 Bad Request"};
}

void NoteRemoteAddr(Connection& c, Request& req) {
  if (c.remoteAddr_.empty()) {
    error_code rec;
    const auto ep = c.socket_.remote_endpoint(rec);
    if (!rec) c.remoteAddr_ = FormatRemote(ep);
  }
  req.remoteAddr = c.remoteAddr_;
}

// Fills the request from the head the parser took, unless the head is refused. The parser stored
// the request line and the fields in the request as they came; the head is in no other place
// now, so a read buffer that grew for a large one is given back while the request runs.
Refusal PrepareRequest(Connection& c, RequestState& state) {
  Request& req = state.req;
  RequestParser& parser = state.parser;
  parser.eager(true);  // the body parse goes on past chunk boundaries
  req.header.ShrinkToFit();
  if (c.buffer_.capacity() > kKeptReadBuffer) c.buffer_.shrink_to_fit();
  req.protoMajor = parser.Version() / 10;
  req.protoMinor = parser.Version() % 10;
  req.proto = req.protoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  c.is11_ = req.protoMinor >= 1;

  std::optional<URL>& url = state.url;
  if (const Refusal refusal = CheckRequestHead(req, url); refusal.status != 0) return refusal;
  req.url = std::move(*url);
  req.host = !req.url.host.empty() ? req.url.host : std::string(req.header.Get("Host"));
  NoteRemoteAddr(c, req);
  if (parser.chunked()) {
    req.contentLength = -1;
  } else if (auto len = parser.content_length()) {
    req.contentLength = static_cast<int64_t>(*len);
  }
  req.close = c.is11_ ? HasToken(req.header, "Connection", "close")
                      : !HasToken(req.header, "Connection", "keep-alive");

  RequestBody& body = state.body;
  body.done = parser.is_done();
  if (!body.done) {
    req.body = &body;
    body.sendContinue = c.is11_ && EqualsIgnoreCase(req.header.Get("Expect"), "100-continue");
  }
  return Refusal{};
}

// Reads and drops what the handler left of the body, within limits, to keep the connection.
asio::awaitable<Connection::Next> DrainBody(RequestBody& body) {
  if (body.sendContinue) co_return Connection::Next::kClose;  // the client still waits for 100
  std::size_t drained = 0;
  static thread_local char sink[16384];
  while (!body.done && drained <= kMaxDrain) {
    auto [got, rec] = co_await body.Read(sink, sizeof sink);
    if (rec) break;
    drained += got;
  }
  co_return body.done ? Connection::Next::kNext : Connection::Next::kClose;
}

}  // namespace

asio::awaitable<void> Connection::Refuse(Request& req, int status, std::string_view body) {
  if (options_.metrics != nullptr) options_.metrics->CountRefused(status);
  if (options_.refusals != nullptr) {
    NoteRemoteAddr(*this, req);
    options_.refusals->Refused(req, std::chrono::system_clock::now(), status, body.size());
  }
  co_await WriteAll(ServerErrorResponse(status, body));
}

asio::awaitable<Connection::Next> Connection::ServeRequest() {
  const auto state = std::make_unique<RequestState>(*this);
  Request& req = state->req;
  RequestParser& parser = state->parser;
  // The header time limit runs on from the wait for the first bytes (Serve armed it).
  FoldCheckingBuffer headerBuffer(buffer_);
  // A head that came whole with the bytes read so far (most do) is parsed where it lies, without
  // a read operation; the parser takes none of an incomplete one, which the read then completes.
  error_code ec;
  headerBuffer.consume(parser.put(buffer_.data(), ec));
  if (ec == http::error::need_more) {
    auto [rec, n] = co_await http::async_read_header(socket_, headerBuffer, parser, kAwait);
    ec = rec;
  }
  deadlines_.Disarm(kRead);
  if (ec) {
    if (const Refusal refusal = AnswerToUnreadHead(ec); refusal.status != 0)
      co_await Refuse(req, refusal.status, refusal.body);
    co_return Next::kClose;
  }
  if (headerBuffer.Folded()) {
    co_await Refuse(req, 400, "400 Bad Request");
    co_return Next::kClose;
  }
  if (const Refusal refusal = PrepareRequest(*this, *state); refusal.status != 0) {
    co_await Refuse(req, refusal.status, refusal.body);
    co_return Next::kClose;
  }

  RequestBody& body = state->body;
  bool keep = false;
  {
    ServerWriter& w = state->writer.emplace(*this, req, body);
    writer_ = &w;
    if (body.done) {
      w.BodyDone();
    } else {
      body.onDone = [&w] { w.BodyDone(); };
    }
    try {
      co_await options_.handler->ServeHTTP(w, req);
    } catch (const std::exception& e) {
      writer_ = nullptr;
      LogServerError("http: panic serving %s: %s", req.remoteAddr, e.what());
      co_return Next::kClose;
    }
    if (hijacked_) {
      writer_ = nullptr;
      co_return Next::kTakenOver;
    }
    keep = co_await w.Finish();
    writer_ = nullptr;
    state->writer.reset();
  }
  body.onDone = nullptr;
  // A drain that began after the answer's head went out does not close the connection here: the
  // client, told nothing, may be sending its next request already. That one gets the idle grace
  // and an answer that closes.
  if (!keep || body.failed) co_return Next::kClose;
  if (!body.done) co_return co_await DrainBody(body);
  co_return Next::kNext;
}

void Connection::DrainIdle(std::chrono::milliseconds grace) {
  if (awaitingFirst_) deadlines_.ArmBy(kRead, std::chrono::steady_clock::now() + grace);
}

void Connection::Expired(std::size_t which) {
  error_code ignored;
  switch (which) {
    case kRead:  // the client sent nothing for too long
      readExpired_ = true;
      socket_.close(ignored);
      break;
    case kWrite:  // the client took nothing for too long
      socket_.close(ignored);
      break;
    case kWatch:
      if (writer_) writer_->WatchDue();
      break;
    case kIdle:
      // Only the wait for a request's first bytes is stopped; one that has just ended goes on.
      if (awaitingFirst_ && !idleRelease_) {
        idleRelease_ = true;
        socket_.cancel(ignored);
      }
      break;
  }
}

void Connection::CloseNow() {
  if (hijacked_) {
    if (goingAway_) std::exchange(goingAway_, nullptr)();
    return;
  }
  error_code ignored;
  socket_.close(ignored);
  // A handler waiting on something else (the backend) hears that its client is gone.
  if (writer_) writer_->ClientGone();
}

void ConnectionSet::Add(Connection* c) {
  c->links_ = {nullptr, head_};
  if (head_) head_->links_.prev = c;
  head_ = c;
  ++size_;
}

void ConnectionSet::Remove(Connection* c) {
  if (c->links_.prev) {
    c->links_.prev->links_.next = c->links_.next;
  } else {
    head_ = c->links_.next;
  }
  if (c->links_.next) c->links_.next->links_.prev = c->links_.prev;
  c->links_ = {};
  --size_;
}

Connection* ConnectionSet::LongestIdle() const {
  Connection* idle = nullptr;
  for (Connection* c = head_; c; c = c->links_.next) {
    if (c->awaitingFirst_ && (!idle || c->awaitingSince_ < idle->awaitingSince_)) idle = c;
  }
  return idle;
}

void ConnectionSet::Leave(Connection* c) {
  Remove(c);
  c->set_ = nullptr;
}

void ConnectionSet::Drain(std::chrono::milliseconds idleGrace) {
  draining_ = true;
  idleGrace_ = idleGrace;
  for (Connection* c = head_; c; c = c->links_.next) c->DrainIdle(idleGrace);
}

std::size_t ConnectionSet::CloseAll() {
  // Closing only starts the connections' ends: none leaves the set before this returns.
  const std::size_t n = size_;
  for (Connection* c = head_; c;) {
    Connection* next = c->links_.next;
    c->CloseNow();
    c = next;
  }
  return n;
}

asio::awaitable<void> ServeConnection(tcp::socket socket, const ServerOptions& options) {
  Connection conn(std::move(socket), options);
  co_await conn.Serve();
}

}  // namespace tarnwell::web
