#include "web/server/server_writer.h"

#include <boost/asio/ip/tcp.hpp>

#include "web/http/chunk_line.h"
#include "web/http/hijack.h"
#include "web/server/connection.h"

namespace tarnwell::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Small complete bodies are framed with Content-Length; past this they go out chunked.
constexpr std::size_t kBufferBeforeChunking = 2048;
// How long a handler runs before the server starts watching for its client going away.
constexpr std::chrono::milliseconds kWatchDelay{200};
// A connection keeps the room of its last response head up to this; a larger one's is freed.
constexpr std::size_t kKeptHeadBuffer = 8 * 1024;

}  // namespace

void ServerWriter::WriteHeader(int code) {
  if (status_ != 0 || hijacked_) return;
  if (code < 100 || code > 999) code = 500;  // no valid status line exists for it
  status_ = code;
}

asio::awaitable<error_code> ServerWriter::Write(std::string_view data) {
  if (hijacked_ || finished_) co_return asio::error::bad_descriptor;
  if (status_ == 0) WriteHeader(200);
  if (writeError_) co_return writeError_;
  if (!headSent_) {
    // A large first write goes out behind the head as it is, without a copy.
    if (pending_.empty() && data.size() > kBufferBeforeChunking)
      co_return co_await SendHead(false, data);
    pending_.append(data);
    if (pending_.size() <= kBufferBeforeChunking) co_return error_code{};
    co_return co_await SendHead(false);
  }
  co_return co_await SendBody(data);
}

asio::awaitable<error_code> ServerWriter::Flush() {
  if (hijacked_) co_return error_code{};
  if (status_ == 0) WriteHeader(200);
  if (writeError_) co_return writeError_;
  if (!headSent_) co_return co_await SendHead(false);
  co_return error_code{};
}

asio::awaitable<std::unique_ptr<HijackedConn>> ServerWriter::Hijack(std::string* error) {
  if (headSent_ || hijacked_) {
    if (error) *error = "http: connection has already been hijacked or answered";
    co_return nullptr;
  }
  StopWatching();
  hijacked_ = true;
  conn_.hijacked_ = true;
  const auto data = conn_.buffer_.data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  conn_.buffer_.consume(data.size());
  co_return std::make_unique<HijackedConn>(std::move(conn_.socket_), std::move(buffered),
                                           &conn_.goingAway_);
}

void ServerWriter::SetCloseNotify(std::function<void()> onGone) {
  onGone_ = std::move(onGone);
  if (onGone_ && !watching_ && bodyDone_) StartWatching();
}

asio::awaitable<void> ServerWriter::RunAfter(asio::awaitable<void> work) {
  return conn_.RunAfter(std::move(work));
}

void ServerWriter::ClientGone() {
  StopWatching();
  if (onGone_) {
    auto fn = onGone_;
    fn();
  }
}

void ServerWriter::BodyDone() {
  bodyDone_ = true;
  if (onGone_ && !watching_) StartWatching();
}

asio::awaitable<error_code> ServerWriter::Complete() {
  if (!finished_) {
    finished_ = true;
    keep_ = co_await FinishNow();
  }
  co_return writeError_;
}

asio::awaitable<bool> ServerWriter::Finish() {
  if (!finished_) {
    finished_ = true;
    keep_ = co_await FinishNow();
  }
  co_return keep_;
}

asio::awaitable<bool> ServerWriter::FinishNow() {
  StopWatching();
  if (hijacked_) co_return false;
  if (aborted_) {
    // Nothing of the response has gone out: the client gets the gateway's own failure rather
    // than a connection that ends without an answer (unless it is dropped: gone, or owed none).
    // Once the head is out, ending the connection is what tells the client the body is
    // incomplete.
    if (!headSent_ && !writeError_ && !dropped_)
      co_await conn_.WriteAll(ServerErrorResponse(502, isHead_ ? "" : "Bad Gateway"));
    co_return false;
  }
  if (status_ == 0) WriteHeader(200);
  if (writeError_) co_return false;
  if (!headSent_) {
    if (co_await SendHead(true)) co_return false;
    co_return !framing_.closeAfter;
  }
  if (framing_.chunked) {
    std::string tail;
    AppendTrailerBlock(tail, header_, framing_);
    if (co_await conn_.WriteAll(tail)) co_return false;
  }
  if (framing_.contentLength >= 0 && written_ < framing_.contentLength && !isHead_ &&
      BodyAllowed(status_))
    co_return false;  // a short body cannot be completed: the client must see the connection end
  co_return !framing_.closeAfter;
}

asio::awaitable<error_code> ServerWriter::SendHead(bool handlerDone, std::string_view direct) {
  headSent_ = true;
  std::string_view held = direct.empty() ? std::string_view(pending_) : direct;
  // The connection's buffer: its answers go out one after another, and its room is kept for the
  // next head (up to kKeptHeadBuffer).
  std::string& head = conn_.headBuffer_;
  head.clear();
  head.reserve(160 + header_.WireSize());  // the fields and the few lines added here
  const ResponseHeadInput in{.status = status_,
                             .is11 = conn_.is11_,
                             .isHead = isHead_,
                             .handlerDone = handlerDone,
                             .mustClose = req_.close || body_.failed || conn_.Draining()};
  held = AppendResponseHead(head, header_, in, held, framing_);
  if (direct.empty()) pending_.resize(held.size());  // a declared length may have cut it

  // What is held moves out of pending_ (a later write must not add to it) and lives until sent.
  std::string body;
  if (direct.empty()) {
    body.swap(pending_);
    held = std::string_view(body).substr(0, held.size());
  }
  if (isHead_ || !BodyAllowed(status_)) held = {};
  if (held.empty()) {
    writeError_ = co_await conn_.WriteAll(head);
  } else {
    if (framing_.chunked) AppendHexChunkSize(head, held.size());
    written_ += static_cast<int64_t>(held.size());
    writeError_ = co_await conn_.WriteAll(
        head, held, framing_.chunked ? std::string_view("\r\n") : std::string_view());
  }
  if (head.capacity() > kKeptHeadBuffer) std::string().swap(head);
  co_return writeError_;
}

asio::awaitable<error_code> ServerWriter::SendBody(std::string_view data) {
  if (isHead_ || !BodyAllowed(status_) || data.empty()) co_return error_code{};
  if (framing_.contentLength >= 0) {
    const int64_t room = framing_.contentLength - written_;
    if (room <= 0) co_return error_code{};
    if (static_cast<int64_t>(data.size()) > room)
      data = data.substr(0, static_cast<std::size_t>(room));
  }
  written_ += static_cast<int64_t>(data.size());
  if (framing_.chunked) {
    std::string prefix;
    AppendHexChunkSize(prefix, data.size());
    std::array<asio::const_buffer, 3> bufs{
        asio::buffer(prefix), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
    writeError_ = co_await conn_.Write(bufs);
    co_return writeError_;
  }
  writeError_ = co_await conn_.WriteAll(data);
  co_return writeError_;
}

// The client is watched only once the handler has taken longer than kWatchDelay: most requests
// end before that, and a watch started at once costs a receive that finds nothing.
void ServerWriter::StartWatching() {
  watching_ = true;
  ++conn_.watchGeneration_;
  conn_.deadlines_.Arm(Connection::kWatch, std::chrono::steady_clock::now() + kWatchDelay);
}

// Peeks at the socket: an end of stream means the client has gone; bytes of a pipelined request
// mean it is still there. A peeking receive rather than a readiness wait, because the reactor
// re-arms the descriptor for every wait.
void ServerWriter::WatchDue() {
  if (!watching_) return;
  const uint64_t gen = conn_.watchGeneration_;
  peeking_ = true;
  static thread_local char probe;
  conn_.socket_.async_receive(
      asio::buffer(&probe, 1), tcp::socket::message_peek,
      [this, gen, c = &conn_, alive = conn_.deadlines_.Alive()](error_code ec, std::size_t n) {
        if (!*alive || gen != c->watchGeneration_) return;
        watching_ = false;
        peeking_ = false;
        if (ec == asio::error::operation_aborted || (!ec && n > 0)) return;
        if (onGone_) {
          auto fn = onGone_;
          fn();
        }
      });
}

void ServerWriter::StopWatching() {
  if (!watching_) return;
  watching_ = false;
  ++conn_.watchGeneration_;
  conn_.deadlines_.Disarm(Connection::kWatch);
  if (!peeking_) return;
  peeking_ = false;
  error_code ignored;
  if (conn_.socket_.is_open()) conn_.socket_.cancel(ignored);
}

}  // namespace tarnwell::web
