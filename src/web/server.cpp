#include "web/server.h"

#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error_text.h"
#include "base/host_port.h"
#include "base/lazy_deadline.h"
#include "base/tokens.h"
#include "log/logger_formatter.h"
#include "web/hijack.h"
#include "web/sniff.h"
#include "web/whole_write.h"

namespace tarnwell::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Small complete bodies are framed with Content-Length; past this they go out chunked.
constexpr std::size_t kBufferBeforeChunking = 2048;
// How long a handler runs before the server starts watching for its client going away.
constexpr std::chrono::milliseconds kWatchDelay{200};
// The longest request target served. A target is copied, escaped, into the agent's question and
// report and into the forwarded request: past this, those copies would make a connection's
// memory several times its head (a field is copied once at most).
constexpr std::size_t kMaxTarget = 64 * 1024;
// What the server reads and throws away of an unread request body to keep the connection.
constexpr std::size_t kMaxDrain = 256 * 1024;
// A read buffer larger than this (it grew for a large head) is shrunk once the head is parsed.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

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

void AppendInt(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHexChunkSize(std::string& out, std::size_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, r.ptr);
  out.append("\r\n");
}

// The Date header value, formatted once per second per thread.
const std::string& CachedDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = HttpDate(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

// The plain answers the server gives itself (a refused request, a response that failed before any
// of it went out); the connection closes after.
std::string ServerErrorResponse(int status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  AppendInt(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  out.append(StatusText(status));
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

// The request parser: Beast's parsing, with the request line and the fields stored straight into
// the Request (Beast's own field container would hold a second copy of the head, with an object
// per field) and the body read into the buffer the reader gives.
class RequestParser final : public http::basic_parser<true> {
 public:
  // The longest name or value accepted; the same bound applies to every peer's fields.
  static constexpr std::size_t kMaxFieldText = std::numeric_limits<std::uint16_t>::max() - 2;

  explicit RequestParser(Request& r) : req_(r) {}

  int Version() const { return version_; }
  // Where the next body bytes go; like Beast's buffer_body, a full buffer stops the parse with
  // http::error::need_buffer.
  char* bodyData = nullptr;
  std::size_t bodySize = 0;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code& ec) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;  // never called for a request parser
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (name.size() > kMaxFieldText || value.size() > kMaxFieldText) {
      ec = http::error::header_limit;
      return;
    }
    req_.header.Add(name, value);
    ec = {};
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return Put(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::size_t Put(beast::string_view body, error_code& ec) {
    if (bodyData == nullptr) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size(), bodySize);
    if (n > 0) std::memcpy(bodyData, body.data(), n);
    bodyData += n;
    bodySize -= n;
    if (n == body.size()) {
      ec = {};
    } else {
      ec = http::error::need_buffer;
    }
    return n;
  }

  Request& req_;
  int version_ = 11;
};

// One accepted connection: its socket, read buffer and the state of the request being served.
class Connection;

class RequestBody final : public BodyReader {
 public:
  RequestBody(Connection& c) : conn_(c) {}
  asio::awaitable<std::pair<std::size_t, error_code>> Read(char* data, std::size_t size) override;
  bool done = false;
  bool failed = false;  // a read failed: the rest of the body cannot be found any more
  bool sendContinue = false;
  std::function<void()> onDone;  // the body has been read to its end

 private:
  Connection& conn_;
};

class Connection {
 public:
  Connection(tcp::socket socket, const ServerOptions& options)
      : socket_(std::move(socket)), options_(options), buffer_(options.maxHeaderBytes + 8192) {}
  ~Connection() { *alive_ = false; }

  asio::awaitable<void> Serve();

  tcp::socket socket_;
  // A peek's handler can run after the connection is gone: it looks at `alive_` first, then at
  // the generation it was started for.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint64_t watchGeneration_ = 0;
  std::function<void()> onWatchDue_;  // set by the response writer that wants to watch
  // Moved for every read and every write; each waits on one timer for the connection's life.
  // When one runs out the socket is closed: what was waited for fails, and the connection ends.
  // Reads (the header block, then the body) never overlap, so they share one.
  LazyDeadline readDeadline_{socket_.get_executor(), [this] {
                               error_code ignored;
                               socket_.close(ignored);
                             }};
  LazyDeadline writeDeadline_{socket_.get_executor(), [this] {
                                error_code ignored;
                                socket_.close(ignored);  // the client took nothing for too long
                              }};
  LazyDeadline watchDeadline_{socket_.get_executor(), [this] {
                                if (onWatchDue_) onWatchDue_();
                              }};
  const ServerOptions& options_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bool hijacked_ = false;
  bool is11_ = true;
  std::string remoteAddr_;  // the peer's "ip:port", looked up once

  asio::awaitable<error_code> WriteAll(std::string_view a, std::string_view b = {},
                                       std::string_view c = {}) {
    std::array<asio::const_buffer, 3> bufs{asio::buffer(a.data(), a.size()),
                                           asio::buffer(b.data(), b.size()),
                                           asio::buffer(c.data(), c.size())};
    co_return co_await Write(bufs);
  }

  // Writes all of `bufs`; the write deadline allows writeTimeout without progress.
  template <class Buffers>
  asio::awaitable<error_code> Write(const Buffers& bufs) {
    if (options_.writeTimeout.count() <= 0) {
      auto [ec, n] = co_await asio::async_write(socket_, bufs, WholeWrite{}, kAwait);
      co_return ec;
    }
    auto [ec, n] = co_await asio::async_write(socket_, bufs, ProgressWrite{this}, kAwait);
    writeDeadline_.Disarm();
    co_return ec;
  }

  // A completion condition that hands the socket everything still to be written on every call,
  // as WholeWrite does, and moves the write deadline on whenever bytes have gone out.
  struct ProgressWrite {
    Connection* c;
    std::size_t done = 0;
    bool armed = false;
    std::size_t operator()(const error_code& ec, std::size_t total) {
      if (ec) return 0;
      if (!armed || total != done) {
        armed = true;
        done = total;
        c->writeDeadline_.Arm(std::chrono::steady_clock::now() + c->options_.writeTimeout);
      }
      return std::numeric_limits<std::size_t>::max();
    }
  };
};

// The connection's socket as a body read sees it: each read from the socket may wait at most the
// body limit for its bytes. The parser may need several reads before it hands anything over (a
// chunk-size line that comes in pieces), so the deadline is set per socket read, not per parse.
class BodyStream {
 public:
  using executor_type = tcp::socket::executor_type;

  BodyStream(tcp::socket& socket, LazyDeadline& deadline, std::chrono::milliseconds limit)
      : socket_(socket), deadline_(deadline), limit_(limit) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          deadline_.Arm(std::chrono::steady_clock::now() + limit_);
          const auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          socket_.async_read_some(
              b, asio::bind_executor(ex, [&deadline = deadline_, h = std::move(handler)](
                                             error_code ec, std::size_t n) mutable {
                // Not waiting any more: the handler may take its time with what came.
                deadline.Disarm();
                std::move(h)(ec, n);
              }));
        },
        token, buffers);
  }

 private:
  tcp::socket& socket_;
  LazyDeadline& deadline_;
  std::chrono::milliseconds limit_;
};

asio::awaitable<std::pair<std::size_t, error_code>> RequestBody::Read(char* data,
                                                                      std::size_t size) {
  if (failed) co_return std::pair<std::size_t, error_code>{0, http::error::partial_message};
  if (done || size == 0) co_return std::pair<std::size_t, error_code>{0, {}};
  if (sendContinue) {
    sendContinue = false;
    if (auto ec = co_await conn_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n"))
      co_return std::pair<std::size_t, error_code>{0, ec};
  }
  auto& p = *conn_.parser_;
  p.bodyData = data;
  p.bodySize = size;
  // Gives what has come as soon as there is some: the body is streamed as the client sends it
  // (and a backend gets the head without waiting for a buffer's worth of a slow body).
  error_code ec;
  while (!p.is_done() && p.bodySize == size) {
    if (conn_.options_.bodyTimeout.count() > 0) {
      BodyStream stream(conn_.socket_, conn_.readDeadline_, conn_.options_.bodyTimeout);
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
    co_return std::pair<std::size_t, error_code>{got, ec};
  }
  co_return std::pair<std::size_t, error_code>{got, {}};
}

// The response writer of one request: holds the header map and the status until the head goes
// out, buffers a small body so that it can be sent with a Content-Length, and frames the rest.
class ServerWriter final : public ResponseWriter {
 public:
  ServerWriter(Connection& c, const Request& r, const RequestBody& body)
      : conn_(c), req_(r), body_(body) {
    isHead_ = r.method == "HEAD";
  }
  ~ServerWriter() override { StopWatching(); }

  Headers& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (status_ != 0 || hijacked_) return;
    if (code < 100 || code > 999) code = 500;  // no valid status line exists for it
    status_ = code;
  }

  asio::awaitable<error_code> Write(std::string_view data) override {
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

  void Abort() override { aborted_ = true; }

  bool CanFlush() const override { return true; }
  asio::awaitable<error_code> Flush() override {
    if (hijacked_) co_return error_code{};
    if (status_ == 0) WriteHeader(200);
    if (writeError_) co_return writeError_;
    if (!headSent_) co_return co_await SendHead(false);
    co_return error_code{};
  }

  bool CanHijack() const override { return true; }
  asio::awaitable<std::unique_ptr<HijackedConn>> Hijack(std::string* error) override {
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
    co_return std::make_unique<HijackedConn>(std::move(conn_.socket_), std::move(buffered));
  }

  bool CanCloseNotify() const override { return true; }
  void SetCloseNotify(std::function<void()> onGone) override {
    onGone_ = std::move(onGone);
    if (onGone_ && !watching_ && bodyDone_) StartWatching();
  }

  // The request body has been read to its end: the socket can be watched for the client leaving.
  void BodyDone() {
    bodyDone_ = true;
    if (onGone_ && !watching_) StartWatching();
  }

  // Sends what is still held and ends the body; gives whether the connection may stay open.
  // The handler has written everything: the response is completed on the wire now, while the
  // handler may still have work to do that the client need not wait for.
  asio::awaitable<error_code> Complete() override {
    if (!finished_) {
      finished_ = true;
      keep_ = co_await FinishNow();
    }
    co_return writeError_;
  }

  // Completes the response if the handler did not; gives whether the connection may stay open.
  asio::awaitable<bool> Finish() {
    if (!finished_) {
      finished_ = true;
      keep_ = co_await FinishNow();
    }
    co_return keep_;
  }

 private:
  asio::awaitable<bool> FinishNow() {
    StopWatching();
    if (hijacked_) co_return false;
    if (aborted_) {
      // Nothing of the response has gone out: the client gets the gateway's own failure rather
      // than a connection that ends without an answer. Once the head is out, ending the
      // connection is what tells the client the body is incomplete.
      if (!headSent_ && !writeError_)
        co_await conn_.WriteAll(ServerErrorResponse(502, isHead_ ? "" : "Bad Gateway"));
      co_return false;
    }
    if (status_ == 0) WriteHeader(200);
    if (writeError_) co_return false;
    if (!headSent_) {
      if (co_await SendHead(true)) co_return false;
      co_return !closeAfter_;
    }
    if (chunked_) {
      // Trailers are the fields added after the head went out, those the Trailer header declared.
      // The declared names are sorted once and each field looked up, never names x fields.
      for (std::string& name : trailerNames_)
        for (char& c : name) c = AsciiLower(c);
      std::sort(trailerNames_.begin(), trailerNames_.end());
      std::string tail = "0\r\n";
      std::string lowered;
      std::size_t i = 0;
      for (const auto& f : header_.Fields()) {
        if (i++ < headFields_ || trailerNames_.empty()) continue;
        lowered.assign(f.name);
        for (char& c : lowered) c = AsciiLower(c);
        if (!std::binary_search(trailerNames_.begin(), trailerNames_.end(), lowered)) continue;
        tail.append(f.name);
        tail.append(": ");
        AppendSanitized(tail, f.value);
        tail.append("\r\n");
      }
      tail.append("\r\n");
      if (co_await conn_.WriteAll(tail)) co_return false;
    }
    if (contentLength_ >= 0 && written_ < contentLength_ && !isHead_ && BodyAllowed(status_))
      co_return false;  // a short body cannot be completed: the client must see the connection end
    co_return !closeAfter_;
  }

  // Sends the head and the body held so far; `direct`, when given, is the body instead (nothing is
  // held then) and is sent from where it lies.
  asio::awaitable<error_code> SendHead(bool handlerDone, std::string_view direct = {}) {
    headSent_ = true;
    std::string_view held = direct.empty() ? std::string_view(pending_) : direct;
    const bool bodyAllowed = BodyAllowed(status_);
    const bool hasTE = header_.Has("Transfer-Encoding");
    // The length the handler declared, when every Content-Length field gives the same plain
    // number; otherwise none is sent and the body is framed as one of unknown length.
    bool hasCL = false, badCL = false;
    int64_t declared = -1;
    for (const auto& f : header_.Fields()) {
      if (!EqualsIgnoreCase(f.name, "Content-Length")) continue;
      hasCL = true;
      uint64_t v = 0;
      const auto r = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
      if (r.ec != std::errc() || r.ptr != f.value.data() + f.value.size() || f.value.empty() ||
          v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
          (declared >= 0 && static_cast<int64_t>(v) != declared)) {
        badCL = true;
        break;
      }
      declared = static_cast<int64_t>(v);
    }
    for (auto name : header_.Values("Trailer")) {
      std::string_view list = name;
      while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) trailerNames_.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }

    std::string head;
    head.reserve(160 + header_.WireSize());  // the fields and the few lines added here
    head.append(conn_.is11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
    AppendInt(head, static_cast<uint64_t>(status_));
    head.push_back(' ');
    const std::string_view reason = StatusText(status_);
    if (reason.empty()) {
      head.append("status code ");
      AppendInt(head, static_cast<uint64_t>(status_));
    } else {
      head.append(reason);
    }
    head.append("\r\n");

    bool setCL = false;
    if (hasCL) {
      if (!badCL && !hasTE) contentLength_ = declared;
    } else if (handlerDone && trailerNames_.empty() && !hasTE && bodyAllowed &&
               (!isHead_ || !held.empty())) {
      contentLength_ = static_cast<int64_t>(held.size());
      setCL = true;
    }

    if (!bodyAllowed || isHead_) {
      chunked_ = false;
    } else if (contentLength_ < 0 && !hasTE) {
      if (conn_.is11_) {
        chunked_ = true;
      } else {
        closeAfter_ = true;  // HTTP/1.0: the end of the body is the end of the connection
      }
    }
    if (req_.close || body_.failed) closeAfter_ = true;
    if (hasTE && !HasToken(header_, "Transfer-Encoding", "chunked")) closeAfter_ = true;
    if (contentLength_ >= 0 && !setCL && !isHead_ && bodyAllowed &&
        static_cast<int64_t>(held.size()) > contentLength_) {
      held = held.substr(0, static_cast<std::size_t>(contentLength_));
      if (direct.empty()) pending_.resize(held.size());
    }

    bool wroteCL = false;
    for (const auto& f : header_.Fields()) {
      if (!bodyAllowed && (EqualsIgnoreCase(f.name, "Content-Length") ||
                           EqualsIgnoreCase(f.name, "Transfer-Encoding")))
        continue;
      if (EqualsIgnoreCase(f.name, "Content-Length")) {
        // One field, written from the parsed number, and none beside chunked framing.
        if (wroteCL || contentLength_ < 0 || chunked_ || hasTE) continue;
        wroteCL = true;
        head.append("Content-Length: ");
        AppendInt(head, static_cast<uint64_t>(contentLength_));
        head.append("\r\n");
        continue;
      }
      head.append(f.name);
      head.append(": ");
      AppendSanitized(head, f.value);
      head.append("\r\n");
    }
    headFields_ = header_.Size();
    if (!header_.Has("Date")) {
      head.append("Date: ");
      head.append(CachedDate());
      head.append("\r\n");
    }
    if (setCL) {
      head.append("Content-Length: ");
      AppendInt(head, held.size());
      head.append("\r\n");
    }
    if (!header_.Has("Content-Type") && !hasTE && bodyAllowed) {
      head.append("Content-Type: ");
      head.append(DetectContentType(held.substr(0, 512)));
      head.append("\r\n");
    }
    if (chunked_) head.append("Transfer-Encoding: chunked\r\n");
    if (closeAfter_ && conn_.is11_) {
      head.append("Connection: close\r\n");
    } else if (!conn_.is11_ && !closeAfter_) {
      head.append("Connection: keep-alive\r\n");
    }
    head.append("\r\n");

    // What is held moves out of pending_ (a later write must not add to it) and lives until sent.
    std::string body;
    if (direct.empty()) {
      body.swap(pending_);
      held = std::string_view(body).substr(0, held.size());
    }
    if (isHead_ || !bodyAllowed) held = {};
    if (held.empty()) {
      writeError_ = co_await conn_.WriteAll(head);
      co_return writeError_;
    }
    if (chunked_) AppendHexChunkSize(head, held.size());
    written_ += static_cast<int64_t>(held.size());
    writeError_ = co_await conn_.WriteAll(head, held,
                                          chunked_ ? std::string_view("\r\n") : std::string_view());
    co_return writeError_;
  }

  asio::awaitable<error_code> SendBody(std::string_view data) {
    if (isHead_ || !BodyAllowed(status_) || data.empty()) co_return error_code{};
    if (contentLength_ >= 0) {
      const int64_t room = contentLength_ - written_;
      if (room <= 0) co_return error_code{};
      if (static_cast<int64_t>(data.size()) > room)
        data = data.substr(0, static_cast<std::size_t>(room));
    }
    written_ += static_cast<int64_t>(data.size());
    if (chunked_) {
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

  // The client is watched only once the handler has taken longer than kWatchDelay: most
  // requests end before that, and a watch started at once costs a receive that finds nothing.
  void StartWatching() {
    watching_ = true;
    const uint64_t gen = ++conn_.watchGeneration_;
    conn_.onWatchDue_ = [this, gen] { Peek(gen); };
    conn_.watchDeadline_.Arm(std::chrono::steady_clock::now() + kWatchDelay);
  }
  // Peeks at the socket: an end of stream means the client has gone; bytes of a pipelined
  // request mean it is still there. A peeking receive rather than a readiness wait, because the
  // reactor re-arms the descriptor for every wait.
  void Peek(uint64_t gen) {
    peeking_ = true;
    static thread_local char probe;
    conn_.socket_.async_receive(
        asio::buffer(&probe, 1), tcp::socket::message_peek,
        [this, gen, c = &conn_, alive = conn_.alive_](error_code ec, std::size_t n) {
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
  void StopWatching() {
    if (!watching_) return;
    watching_ = false;
    ++conn_.watchGeneration_;
    conn_.onWatchDue_ = nullptr;
    conn_.watchDeadline_.Disarm();
    if (!peeking_) return;
    peeking_ = false;
    error_code ignored;
    if (conn_.socket_.is_open()) conn_.socket_.cancel(ignored);
  }

  Connection& conn_;
  const Request& req_;
  const RequestBody& body_;
  Headers header_;
  std::string pending_;
  std::vector<std::string> trailerNames_;
  std::size_t headFields_ = 0;
  int status_ = 0;
  int64_t contentLength_ = -1;
  int64_t written_ = 0;
  bool isHead_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool bodyDone_ = false;
  bool aborted_ = false;
  bool finished_ = false;
  bool keep_ = false;
  bool watching_ = false;
  bool peeking_ = false;
  std::function<void()> onGone_;
  error_code writeError_;
};

// The connection's read buffer as the header read sees it. Every byte the parser takes from it
// is looked at once for obs-fold (a header line that starts with SP or HTAB): the parser joins
// such a line to the previous value, and a proxy that reads a folded header differently from the
// backend behind it lets a request be smuggled past one of them, so it is refused instead. The
// parser takes a field and its continuation lines in one piece, so a fold never straddles two
// takes; the last byte is remembered all the same.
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
    const char* p = static_cast<const char*>(taken.data());
    const char* const end = p + std::min(n, taken.size());
    if (p < end) {
      if (afterLineFeed_ && (*p == ' ' || *p == '\t')) folded_ = true;
      afterLineFeed_ = end[-1] == '\n';
    }
    while (!folded_ && p < end) {
      const auto* lf =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!lf) break;
      if (lf + 1 < end && (lf[1] == ' ' || lf[1] == '\t')) folded_ = true;
      p = lf + 1;
    }
    b_.consume(n);
  }

  bool Folded() const { return folded_; }

 private:
  beast::flat_buffer& b_;
  bool afterLineFeed_ = false;
  bool folded_ = false;
};

// Checks the framing of a request the way a careful server does; gives the status and body of the
// refusal, or 0. One pass over the fields.
std::pair<int, std::string_view> CheckFraming(const Request& r) {
  std::size_t teCount = 0, clCount = 0, hostCount = 0;
  std::string_view te, cl, host;
  for (const auto& f : r.header.Fields()) {
    if (EqualsIgnoreCase(f.name, "Transfer-Encoding")) {
      if (teCount++ == 0) te = f.value;
    } else if (EqualsIgnoreCase(f.name, "Content-Length")) {
      if (clCount++ == 0) cl = f.value;
    } else if (EqualsIgnoreCase(f.name, "Host")) {
      if (hostCount++ == 0) host = f.value;
    }
  }
  if (teCount > 0) {
    if (r.protoMinor == 0 && r.protoMajor == 1)
      return {400, "400 Bad Request: Transfer-Encoding on HTTP/1.0"};
    if (clCount > 0) return {400, "400 Bad Request: both Transfer-Encoding and Content-Length"};
    if (teCount > 1) return {400, "400 Bad Request: too many transfer encodings"};
    std::string_view v = te;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!EqualsIgnoreCase(v, "chunked")) return {501, "Unsupported transfer encoding"};
  }
  if (clCount > 1) return {400, "400 Bad Request: multiple Content-Length headers"};
  if (clCount == 1) {
    if (cl.empty() || cl.size() > 18 ||
        cl.find_first_not_of("0123456789") != std::string_view::npos)
      return {400, "400 Bad Request: bad Content-Length"};
  }
  if (hostCount > 1) return {400, "400 Bad Request: too many Host headers"};
  if (hostCount == 0 && r.protoMinor >= 1)
    return {400, "400 Bad Request: missing required Host header"};
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
      return {400, "400 Bad Request: malformed Host header"};
  }
  return {0, {}};
}

asio::awaitable<void> Connection::Serve() {
  error_code ignored;
  for (;;) {
    Request req;
    parser_.emplace(req);
    parser_->header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
    parser_->body_limit(boost::none);

    if (options_.readHeaderTimeout.count() > 0)
      readDeadline_.Arm(std::chrono::steady_clock::now() + options_.readHeaderTimeout);
    FoldCheckingBuffer headerBuffer(buffer_);
    auto [ec, n] = co_await http::async_read_header(socket_, headerBuffer, *parser_, kAwait);
    readDeadline_.Disarm();
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await WriteAll(ServerErrorResponse(431, "431 Request Header Fields Too Large"));
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                 ec != asio::error::bad_descriptor && ec != http::error::partial_message) {
        co_await WriteAll(ServerErrorResponse(400, "400 Bad Request"));
      }
      break;
    }
    if (headerBuffer.Folded()) {
      co_await WriteAll(ServerErrorResponse(400, "400 Bad Request"));
      break;
    }

    // The parser stored the request line and the fields in `req` as they came. The head is in no
    // other place now: a buffer that grew for a large one is given back while the request runs.
    parser_->eager(true);  // the body parse goes on past chunk boundaries
    req.header.ShrinkToFit();
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    req.protoMajor = parser_->Version() / 10;
    req.protoMinor = parser_->Version() % 10;
    req.proto = req.protoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
    is11_ = req.protoMinor >= 1;

    auto [status, refusal] = CheckFraming(req);
    std::optional<URL> url;
    if (status == 0 && req.target.size() > kMaxTarget) {
      status = 414;
      refusal = "414 Request URI Too Long";
    }
    if (status == 0) {
      url = ParseRequestTarget(req.target);
      if (!url) status = 400, refusal = "400 Bad Request: invalid request target";
    }
    if (status == 0) {
      const std::string_view expect = req.header.Get("Expect");
      if (!expect.empty() && !EqualsIgnoreCase(expect, "100-continue")) {
        status = 417;
        refusal = "417 Expectation Failed";
      }
    }
    if (status != 0) {
      co_await WriteAll(ServerErrorResponse(status, refusal));
      break;
    }
    req.url = std::move(*url);
    req.host = !req.url.host.empty() ? req.url.host : std::string(req.header.Get("Host"));
    if (remoteAddr_.empty()) {
      error_code rec;
      const auto ep = socket_.remote_endpoint(rec);
      if (!rec) remoteAddr_ = FormatRemote(ep);
    }
    req.remoteAddr = remoteAddr_;
    if (parser_->chunked()) {
      req.contentLength = -1;
    } else if (auto len = parser_->content_length()) {
      req.contentLength = static_cast<int64_t>(*len);
    }
    req.close = is11_ ? HasToken(req.header, "Connection", "close")
                      : !HasToken(req.header, "Connection", "keep-alive");

    RequestBody body(*this);
    body.done = parser_->is_done();
    if (!body.done) {
      req.body = &body;
      body.sendContinue = is11_ && EqualsIgnoreCase(req.header.Get("Expect"), "100-continue");
    }

    bool keep = false;
    {
      ServerWriter w(*this, req, body);
      if (body.done) {
        w.BodyDone();
      } else {
        body.onDone = [&w] { w.BodyDone(); };
      }
      try {
        co_await options_.handler->ServeHTTP(w, req);
      } catch (const std::exception& e) {
        logging::Default().Errorf("http: panic serving %s: %s", req.remoteAddr, e.what());
        break;
      }
      if (hijacked_) co_return;
      keep = co_await w.Finish();
    }
    body.onDone = nullptr;
    if (!keep || body.failed) break;
    if (!body.done) {
      // Read and drop what the handler left of the body, within limits, to keep the connection.
      if (body.sendContinue) break;  // the client still waits for 100 Continue: close instead
      std::size_t drained = 0;
      static thread_local char sink[16384];
      while (!body.done && drained <= kMaxDrain) {
        auto [got, rec] = co_await body.Read(sink, sizeof sink);
        if (rec) break;
        drained += got;
      }
      if (!body.done) break;
    }
  }
  if (!hijacked_ && socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }
}

bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE ||
         ec == asio::error::connection_aborted || ec == asio::error::try_again;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const ServerOptions& options) {
  Connection conn(std::move(socket), options);
  co_await conn.Serve();
}

asio::awaitable<error_code> ResponseWriter::Flush() { co_return error_code{}; }

asio::awaitable<std::unique_ptr<HijackedConn>> ResponseWriter::Hijack(std::string* error) {
  if (error) *error = "http: the response writer cannot take the connection over";
  co_return nullptr;
}

void ResponseWriter::SetCloseNotify(std::function<void()>) {}

void LogDiagnostic(std::string_view text) {
  std::string line = logging::FormatSlashDate(std::chrono::system_clock::now());
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  [[maybe_unused]] auto w = ::write(2, line.data(), line.size());
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

namespace {

struct ListenResult {
  std::optional<tcp::acceptor> acceptor;
  std::string error;
};

ListenResult Listen(asio::io_context& ioc, const std::string& address) {
  ListenResult out;
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    out.error = "listen tcp " + address + ": address " + address + ": missing port in address";
    return out;
  }
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      out.error = "listen tcp " + address + ": lookup " + host + ": " +
                  (ec ? ec.message() : "no such host");
      return out;
    }
    ep = results.begin()->endpoint();
  }
  if (host.empty()) {
    unsigned long p = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) {
      out.error = "listen tcp " + address + ": address " + port + ": invalid port";
      return out;
    }
    ep.port(static_cast<unsigned short>(p));
  }
  tcp::acceptor acc(ioc);
  acc.open(ep.protocol(), ec);
  if (!ec && ep.protocol() == tcp::v6() && host.empty())
    acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) {
    out.error = "listen tcp " + address + ": socket: " + ErrorText(ec);
    return out;
  }
  acc.bind(ep, ec);
  if (ec) {
    out.error = "listen tcp " + address + ": bind: " + ErrorText(ec);
    return out;
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    out.error = "listen tcp " + address + ": listen: " + ErrorText(ec);
    return out;
  }
  out.acceptor.emplace(std::move(acc));
  return out;
}

void SetKeepAlive(tcp::socket& s, std::chrono::seconds period) {
  const int fd = s.native_handle();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (period.count() <= 0) return;
  const int secs = static_cast<int>(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Counts held connections, in all and per worker; the accept loop waits while the limit is
// reached and gives each new connection to the worker holding the fewest.
struct Limiter {
  explicit Limiter(std::size_t workers) : perWorker(workers) {}
  std::atomic<std::size_t> held{0};
  std::size_t max = 0;
  std::vector<std::atomic<std::size_t>> perWorker;
  std::size_t next = 0;  // round-robin start among equally loaded workers

  std::size_t Pick() {
    const std::size_t n = perWorker.size();
    std::size_t best = next % n, bestHeld = perWorker[best].load(std::memory_order_relaxed);
    for (std::size_t k = 1; k < n && bestHeld > 0; ++k) {
      const std::size_t i = (next + k) % n;
      const std::size_t h = perWorker[i].load(std::memory_order_relaxed);
      if (h < bestHeld) best = i, bestHeld = h;
    }
    next = best + 1;
    return best;
  }
};

asio::awaitable<void> ServeOne(tcp::socket socket, const ServerOptions& options,
                               std::shared_ptr<Limiter> limiter, std::size_t worker) {
  {
    Connection conn(std::move(socket), options);
    try {
      co_await conn.Serve();
    } catch (const std::exception& e) {
      logging::Default().Errorf("http: connection ended: %s", e.what());
    }
  }
  limiter->perWorker[worker].fetch_sub(1, std::memory_order_relaxed);
  limiter->held.fetch_sub(1);
}

asio::awaitable<std::string> AcceptLoop(tcp::acceptor& acceptor, const std::vector<Worker>& workers,
                                        const std::vector<ServerOptions>& options) {
  auto limiter = std::make_shared<Limiter>(workers.size());
  limiter->max = options.front().maxConnections;
  std::chrono::milliseconds delay{0};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    while (limiter->max > 0 && limiter->held.load() >= limiter->max) {
      // Past the limit new connections wait in the kernel's backlog.
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(kAwait);
    }
    // Each worker's event loop runs on one thread, so the connection needs no strand; it is
    // accepted straight onto the loop that will serve it.
    const std::size_t worker = limiter->Pick();
    tcp::socket socket(workers[worker].ioc->get_executor());
    auto [ec] = co_await acceptor.async_accept(socket, kAwait);
    if (ec) {
      if (IsTemporaryAcceptError(ec)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        LogDiagnostic("http: Accept error: accept tcp: " + ErrorText(ec) + "; retrying in " +
                      DurationText(delay));
        pause.expires_after(delay);
        co_await pause.async_wait(kAwait);
        continue;
      }
      co_return "accept tcp " + options.front().address + ": " + ErrorText(ec);
    }
    delay = std::chrono::milliseconds(0);
    SetKeepAlive(socket, options.front().tcpKeepAlive);
    limiter->held.fetch_add(1);
    limiter->perWorker[worker].fetch_add(1, std::memory_order_relaxed);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, ServeOne(std::move(socket), options[worker], limiter, worker),
                   asio::detached);
  }
}

}  // namespace

std::string ListenAndServe(const std::vector<Worker>& workers, const ServerOptions& options) {
  if (workers.empty()) return "http: no worker to serve on";
  asio::io_context& first = *workers.front().ioc;
  ListenResult listening = Listen(first, options.address);
  if (!listening.acceptor) return listening.error;
  std::vector<ServerOptions> perWorker(workers.size(), options);
  for (std::size_t i = 0; i < workers.size(); ++i) perWorker[i].handler = workers[i].handler;

  // The other loops have nothing to do until a connection arrives: keep them running.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (std::size_t i = 1; i < workers.size(); ++i)
    guards.emplace_back(workers[i].ioc->get_executor());
  std::string result;
  asio::co_spawn(first, AcceptLoop(*listening.acceptor, workers, perWorker),
                 [&](std::exception_ptr e, std::string error) {
                   result = e ? "http: accept loop failed" : std::move(error);
                   for (const Worker& w : workers) w.ioc->stop();
                 });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers.size(); ++i) {
    asio::io_context* ioc = workers[i].ioc;
    threads.emplace_back([ioc] { ioc->run(); });
  }
  first.run();
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace tarnwell::web
