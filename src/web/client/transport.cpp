#include "web/client/transport.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <limits>
#include <span>

#include "base/tokens.h"
#include "base/watchdog.h"
#include "base/write_first.h"
#include "web/client/backend_conn.h"
#include "web/http/bounded_parser.h"
#include "web/client/forward_proxy.h"
#include "web/client/gzip_decoder.h"
#include "web/client/idle_pool.h"
#include "web/http/metrics.h"
#include "web/http/whole_write.h"

namespace tarnwell::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkSize = 32 * 1024;
// Interim (1xx) answers passed over before the final one; a backend that sends more is broken.
constexpr int kMaxInterimResponses = 16;

using ResponseParser = BoundedParser<false, http::buffer_body>;

// The names the "Trailer" fields announce, each once (the first spelling), in order. Sorted to
// find the repeats, so that a backend listing many names costs n log n, not n squared.
std::vector<std::string> DistinctTrailerNames(const Headers& header) {
  std::vector<std::pair<std::string, std::size_t>> seen;  // lower-cased name, position
  std::vector<std::string_view> names;
  for (std::string_view v : header.Values("Trailer"))
    ForEachListElement(v, [&](std::string_view name) {
      seen.emplace_back(LowerAscii(name), names.size());
      names.push_back(name);
    });
  std::sort(seen.begin(), seen.end());
  std::vector<bool> keep(names.size(), false);
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (i == 0 || seen[i].first != seen[i - 1].first) keep[seen[i].second] = true;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (keep[i]) out.emplace_back(names[i]);
  return out;
}

// Reads what has arrived, up to `most` bytes, into the connection's buffer, within the
// connection's time limit; a read cut off by that limit fails with timed_out.
asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(BackendConn& conn, std::size_t most) {
  auto& buffer = conn.buffer;
  conn.ArmIo();
  auto [ec, n] = co_await conn.socket.async_read_some(
      buffer.prepare(std::min(most, buffer.max_size() - buffer.size())), kAwait);
  conn.DisarmIo();
  buffer.commit(n);
  if (conn.timedOut && n == 0) ec = asio::error::timed_out;
  co_return std::pair{ec, n};
}

// Writes all of `buffers` within the connection's time limit for the backend taking them.
template <class Buffers>
asio::awaitable<std::pair<error_code, std::size_t>> WriteAllTo(BackendConn& conn,
                                                               const Buffers& buffers) {
  error_code ec;
  std::size_t n = WriteNow(conn.socket, buffers, ec);
  if (ec || n == asio::buffer_size(buffers)) co_return std::pair{ec, n};
  conn.ArmIo();
  auto [wec, more] =
      co_await asio::async_write(conn.socket, BuffersAfter(buffers, n), WholeWrite{}, kAwait);
  conn.DisarmIo();
  ec = wec;
  n += more;
  if (conn.timedOut && ec) ec = asio::error::timed_out;
  co_return std::pair{ec, n};
}

// ---------------------------------------------------------------------------------------------
// The response

class ResponseImpl final : public BackendResponse {
 public:
  ResponseImpl(IdlePool* pool, std::unique_ptr<BackendConn> conn,
               std::shared_ptr<CancelState> cancelState)
      : pool_(pool), conn_(std::move(conn)), cs_(std::move(cancelState)) {}

  ~ResponseImpl() override { Release(false); }

  boost::asio::awaitable<std::pair<std::size_t, error_code>> Read(char* data,
                                                                  std::size_t size) override {
    ReleaseView();
    if (error_) co_return std::pair<std::size_t, error_code>{0, error_};
    if (size == 0) co_return std::pair<std::size_t, error_code>{0, {}};
    std::pair<std::size_t, error_code> r =
        gzip_ ? co_await ReadGzip(data, size) : co_await ReadRaw(data, size);
    if (r.second) {
      error_ = r.second;
      Release(false);
      // Bytes that came before the error are handed over; the error follows on the next call.
      if (r.first > 0) r.second = {};
    }
    co_return r;
  }

  bool CanView() const override { return viewLeft_ >= 0 || bodyDone_; }

  asio::awaitable<std::pair<std::string_view, error_code>> ReadView() override {
    using Result = std::pair<std::string_view, error_code>;
    ReleaseView();
    if (error_) co_return Result{{}, error_};
    if (bodyDone_) co_return Result{{}, {}};
    if (viewLeft_ < 0) co_return Result{{}, asio::error::operation_not_supported};
    if (viewLeft_ == 0) {
      BodyDone();
      co_return Result{{}, {}};
    }
    for (;;) {
      if (!conn_) co_return Result{{}, Fail(asio::error::operation_aborted)};
      auto& buffer = conn_->buffer;
      if (buffer.size() > 0) {
        const auto n = static_cast<std::size_t>(
            std::min<int64_t>(viewLeft_, static_cast<int64_t>(buffer.size())));
        viewed_ = n;
        viewLeft_ -= static_cast<int64_t>(n);
        co_return Result{std::string_view(static_cast<const char*>(buffer.data().data()), n), {}};
      }
      auto [ec, n] = co_await ReadSome(*conn_, kBackendReadSize);
      if (cs_->cancelled) co_return Result{{}, Fail(asio::error::operation_aborted)};
      if (n == 0)
        co_return Result{{},
                         Fail(ec == asio::error::eof || !ec ? http::error::partial_message : ec)};
    }
  }

  const Headers& Trailers() const override { return trailers_; }

  // The parser of the response being read (a fresh one per interim response).
  ResponseParser& NewParser(bool head) {
    parser_.emplace();
    parser_->header_limit(kBackendHeaderLimit);
    parser_->body_limit(boost::none);
    if (head) parser_->skip(true);
    return *parser_;
  }
  ResponseParser& Parser() { return *parser_; }
  BackendConn& Connection() { return *conn_; }

  // Fills the public fields from the parsed header. From here on the response owns the
  // cancellation callback and removes it when its connection is let go. The parser has checked
  // that every Content-Length value agrees; the one the client may see is written from it.
  std::optional<TransportError> TakeHeader(bool head, bool addedGzip, bool reusable,
                                           CancelSignal* cancel) {
    cancel_ = cancel;
    auto& msg = parser_->get();
    status = msg.result_int();
    reason = std::string(msg.reason());
    const auto length = parser_->content_length();
    if (length && *length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return TransportError{FailureKind::kMalformed,
                            "malformed HTTP response: Content-Length out of range"};
    headerFields_ = static_cast<std::size_t>(std::distance(msg.begin(), msg.end()));
    bool lengthWritten = false;
    for (const auto& f : msg) {
      if (f.name() == http::field::content_length) {
        if (!lengthWritten && length && !parser_->chunked())
          header.Add(f.name_string(), std::to_string(*length));
        lengthWritten = true;
        continue;
      }
      header.Add(f.name_string(), f.value());
    }
    if (status / 100 == 1 || status == 204 || status == 304)
      contentLength = 0;
    else
      contentLength = length ? static_cast<int64_t>(*length) : -1;
    trailerNames = DistinctTrailerNames(header);
    // A switched protocol no longer speaks HTTP on this connection.
    reusable_ = reusable && status != 101 && parser_->keep_alive();
    if (addedGzip && !head && contentLength != 0 &&
        EqualsIgnoreCase(header.Get("Content-Encoding"), "gzip")) {
      gzip_ = std::make_unique<GzipDecoder>();
      if (!gzip_->Ok()) return TransportError{FailureKind::kOther, "gzip: out of memory"};
      gzipIn_.reset(new char[kChunkSize]);
      header.Del("Content-Encoding");
      header.Del("Content-Length");
      contentLength = -1;
    }
    parser_->eager(true);
    if (parser_->is_done()) {
      BodyDone();
    } else if (!gzip_ && !parser_->chunked()) {
      // A body of known length is handed out as it arrives, without the parser.
      if (const auto left = parser_->content_length_remaining())
        viewLeft_ = static_cast<int64_t>(*left);
    }
    return std::nullopt;
  }

 private:
  // The raw body as framed on the wire.
  asio::awaitable<std::pair<std::size_t, error_code>> ReadRaw(char* data, std::size_t size) {
    using Result = std::pair<std::size_t, error_code>;
    for (;;) {
      if (bodyDone_) co_return Result{0, {}};
      if (!conn_) co_return Result{0, asio::error::operation_aborted};
      auto& body = parser_->get().body();
      auto& buffer = conn_->buffer;
      if (buffer.size() > 0) {
        body.data = data;
        body.size = size;
        error_code ec;
        const std::size_t used = parser_->put(buffer.data(), ec);
        buffer.consume(used);
        const std::size_t produced = size - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == http::error::need_buffer) ec = {};
        if (ec && ec != http::error::need_more) co_return Result{produced, ec};
        if (parser_->is_done()) BodyDone();
        if (produced > 0) co_return Result{produced, {}};
        if (!ec) continue;  // a chunk header or the end: parse on
      }
      if (buffer.size() >= buffer.max_size()) co_return Result{0, http::error::buffer_overflow};
      auto [ec, n] = co_await ReadSome(*conn_, kBackendReadSize);
      if (cs_->cancelled) co_return Result{0, asio::error::operation_aborted};
      if (ec == asio::error::eof && n == 0) {
        error_code eofEc;
        parser_->put_eof(eofEc);
        if (eofEc) co_return Result{0, eofEc};
        // The body ran to the connection's end, which also ends the connection.
        reusable_ = false;
        BodyDone();
        co_return Result{0, {}};
      }
      if (ec && n == 0) co_return Result{0, ec};
    }
  }

  asio::awaitable<std::pair<std::size_t, error_code>> ReadGzip(char* data, std::size_t size) {
    using Result = std::pair<std::size_t, error_code>;
    for (;;) {
      if (gzipInLen_ > 0 || gzip_->MemberOpen()) {
        std::size_t consumed = 0, produced = 0;
        if (!gzip_->Inflate(gzipIn_.get() + gzipInPos_, gzipInLen_, consumed, data, size, produced))
          co_return Result{0, MakeError(BodyErrc::kGzipCorrupt)};
        gzipInPos_ += consumed;
        gzipInLen_ -= consumed;
        if (produced > 0) co_return Result{produced, {}};
        if (gzipInLen_ > 0) {
          if (consumed == 0) co_return Result{0, MakeError(BodyErrc::kGzipCorrupt)};
          continue;
        }
      }
      if (rawEnded_) {
        if (gzip_->MemberOpen()) co_return Result{0, MakeError(BodyErrc::kGzipTruncated)};
        co_return Result{0, {}};
      }
      auto [n, ec] = co_await ReadRaw(gzipIn_.get(), kChunkSize);
      if (ec) co_return Result{0, ec};
      if (n == 0) rawEnded_ = true;
      gzipInPos_ = 0;
      gzipInLen_ = n;
    }
  }

  // The caller is done with the bytes of the last view.
  void ReleaseView() {
    if (viewed_ == 0) return;
    if (conn_) conn_->buffer.consume(viewed_);
    viewed_ = 0;
  }

  error_code Fail(error_code ec) {
    error_ = ec;
    Release(false);
    return ec;
  }

  void BodyDone() {
    if (bodyDone_) return;
    bodyDone_ = true;
    const auto& msg = parser_->get();
    std::size_t i = 0;
    for (const auto& f : msg)
      if (i++ >= headerFields_) trailers_.Add(std::string(f.name_string()), std::string(f.value()));
    // Bytes after the response were never asked for: such a connection is not trusted again.
    Release(reusable_ && conn_ && conn_->buffer.size() == 0);
  }

  // Ends this response's hold on its connection: back to the pool or closed.
  void Release(bool reuse) {
    if (cs_) cs_->socket = nullptr;
    if (cancel_ != nullptr) {
      cancel_->OnCancel({});
      cancel_ = nullptr;
    }
    if (!conn_) return;
    if (reuse && pool_ != nullptr)
      pool_->Put(std::move(conn_));
    else
      conn_.reset();
  }

  IdlePool* pool_;
  std::unique_ptr<BackendConn> conn_;
  std::shared_ptr<CancelState> cs_;
  CancelSignal* cancel_ = nullptr;
  std::optional<ResponseParser> parser_;
  std::size_t headerFields_ = 0;
  bool reusable_ = false;
  bool bodyDone_ = false;
  error_code error_;
  Headers trailers_;
  std::unique_ptr<GzipDecoder> gzip_;
  std::unique_ptr<char[]> gzipIn_;
  std::size_t gzipInPos_ = 0;
  std::size_t gzipInLen_ = 0;
  bool rawEnded_ = false;
  int64_t viewLeft_ = -1;   // body bytes still to come through ReadView; -1: not viewable
  std::size_t viewed_ = 0;  // bytes of the connection's buffer handed out by the last view
};

// ---------------------------------------------------------------------------------------------
// One exchange

// What every attempt of one request shares.
struct Plan {
  std::string key;          // pool key
  std::string dialAddress;  // the backend's or the proxy's host:port
  std::string head;         // the request head, framing included
  bool addedGzip = false;
  bool expectContinue = false;
  bool isHead = false;
  bool idempotent = false;
};

struct AttemptOutcome {
  std::unique_ptr<ResponseImpl> response;
  std::optional<TransportError> error;
  bool retryable = false;
};

struct SendProgress {
  bool bodyTouched = false;  // the request body has been read from
  bool wroteAny = false;     // bytes have left on this connection
};

struct SendResult {
  error_code socketError;
  std::optional<TransportError> bodyError;  // the request body failed or was short
};

// Writes `head` (may be empty) and then the body with our framing, gathering the head with the
// first body bytes into one write.
asio::awaitable<SendResult> SendBody(BackendConn& conn, std::string_view head, OutgoingRequest& req,
                                     SendProgress& progress) {
  const bool chunked = req.contentLength < 0;
  int64_t remaining = chunked ? 0 : req.contentLength;
  const std::size_t bufSize =
      chunked ? kChunkSize : static_cast<std::size_t>(std::min<int64_t>(kChunkSize, remaining));
  std::unique_ptr<char[]> buf(new char[bufSize]);
  int64_t sent = 0;
  for (;;) {
    const std::size_t want =
        chunked ? kChunkSize : static_cast<std::size_t>(std::min<int64_t>(kChunkSize, remaining));
    std::size_t n = 0;
    bool end = want == 0 || req.body == nullptr;
    if (!end) {
      progress.bodyTouched = true;
      auto [got, bec] = co_await req.body->Read(buf.get(), want);
      if (bec) co_return SendResult{{}, RequestBodyFailure(bec)};
      n = std::min(got, want);
      end = n == 0;
    }
    if (!chunked && end && remaining > 0)
      co_return SendResult{
          {},
          TransportError{FailureKind::kClientGone,
                         "request body ended after " + std::to_string(sent) + " of " +
                             std::to_string(req.contentLength) + " bytes"}};
    char sizeLine[24];
    std::array<asio::const_buffer, 5> bufs;
    std::size_t count = 0;
    if (!head.empty()) bufs[count++] = asio::buffer(head.data(), head.size());
    if (n > 0) {
      if (chunked) {
        const int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
        bufs[count++] = asio::buffer(sizeLine, static_cast<std::size_t>(len));
      }
      bufs[count++] = asio::buffer(buf.get(), n);
      if (chunked) bufs[count++] = asio::buffer("\r\n", 2);
    }
    if (chunked && end) bufs[count++] = asio::buffer("0\r\n\r\n", 5);
    if (count > 0) {
      auto [wec, written] =
          co_await WriteAllTo(conn, std::span<const asio::const_buffer>(bufs.data(), count));
      if (written > 0) progress.wroteAny = true;
      if (wec) co_return SendResult{wec, std::nullopt};
    }
    head = {};
    if (end) co_return SendResult{};
    sent += static_cast<int64_t>(n);
    remaining -= static_cast<int64_t>(n);
  }
}

enum class HeadOutcome { kFinal, kContinue };

// Where the head at the start of `data` ends (after its empty line), or npos. `scanned` carries
// the search over from one call to the next, so a head that arrives in pieces is searched once.
std::size_t FindHeadEnd(std::string_view data, std::size_t& scanned) {
  const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
  const std::size_t at = data.find("\r\n\r\n", from);
  scanned = data.size();
  return at == std::string_view::npos ? at : at + 4;
}

// The framing fields of a complete head, found in one pass over its lines.
struct HeadFraming {
  bool contentLength = false;
  bool transferEncoding = false;
};

HeadFraming ScanFraming(std::string_view head) {
  HeadFraming f;
  std::size_t lineStart = head.find("\r\n");
  while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
    lineStart += 2;
    const std::size_t eol = head.find("\r\n", lineStart);
    const std::string_view line = head.substr(lineStart, eol - lineStart);
    const std::string_view name = line.substr(0, line.find(':'));
    f.contentLength = f.contentLength || EqualsIgnoreCase(name, "Content-Length");
    f.transferEncoding = f.transferEncoding || EqualsIgnoreCase(name, "Transfer-Encoding");
    lineStart = eol;
  }
  return f;
}

// The head without its Content-Length fields.
std::string WithoutContentLength(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  std::size_t lineStart = 0;
  while (lineStart < head.size()) {
    std::size_t eol = head.find("\r\n", lineStart);
    eol = eol == std::string_view::npos ? head.size() : eol + 2;
    const std::string_view line = head.substr(lineStart, eol - lineStart);
    const std::size_t colon = line.find(':');
    if (lineStart == 0 || colon == std::string_view::npos ||
        !EqualsIgnoreCase(line.substr(0, colon), "Content-Length"))
      out.append(line);
    lineStart = eol;
  }
  return out;
}

// Reads response heads, passing over interim ones (every 1xx but 101). With `stopAtContinue`,
// a 100 Continue ends the wait instead. A head is read whole before it is parsed, so that its
// framing fields can be judged together: with Transfer-Encoding, the Content-Length fields are
// dropped (the transfer coding frames the body) and the connection is not trusted again
// (`untrusted`).
asio::awaitable<std::pair<HeadOutcome, error_code>> ReadHead(ResponseImpl& resp, bool head,
                                                             bool stopAtContinue, bool& sawBytes,
                                                             bool& untrusted) {
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterimResponses)
      co_return std::pair{HeadOutcome::kFinal, error_code(http::error::bad_status)};
    auto& parser = resp.NewParser(head);
    BackendConn& conn = resp.Connection();
    std::size_t scanned = 0;
    std::size_t end = std::string_view::npos;
    for (;;) {
      const std::string_view data(static_cast<const char*>(conn.buffer.data().data()),
                                  conn.buffer.size());
      if (!data.empty()) sawBytes = true;
      end = FindHeadEnd(data, scanned);
      if (end != std::string_view::npos) break;
      if (data.size() >= kBackendHeaderLimit)
        co_return std::pair{HeadOutcome::kFinal, error_code(http::error::header_limit)};
      auto [rec, n] = co_await ReadSome(conn, kBackendReadSize);
      if (rec && n == 0) {
        if (rec == asio::error::eof)
          rec = conn.buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
        co_return std::pair{HeadOutcome::kFinal, rec};
      }
    }
    if (end > kBackendHeaderLimit)
      co_return std::pair{HeadOutcome::kFinal, error_code(http::error::header_limit)};
    const std::string_view whole(static_cast<const char*>(conn.buffer.data().data()), end);
    const HeadFraming framing = ScanFraming(whole);
    error_code ec;
    if (framing.contentLength && framing.transferEncoding) {
      untrusted = true;
      const std::string cleaned = WithoutContentLength(whole);
      parser.put(asio::buffer(cleaned), ec);
    } else {
      parser.put(asio::buffer(whole.data(), whole.size()), ec);
    }
    if (ec) co_return std::pair{HeadOutcome::kFinal, ec};
    conn.buffer.consume(end);
    if (!parser.is_header_done())
      co_return std::pair{HeadOutcome::kFinal, error_code(http::error::bad_version)};
    const int status = parser.get().result_int();
    if (status == 101)
      co_return std::pair{HeadOutcome::kFinal, MakeError(BodyErrc::kUnaskedUpgrade)};
    if (status >= 100 && status < 200) {
      if (status == 100 && stopAtContinue)
        co_return std::pair{HeadOutcome::kContinue, error_code{}};
      continue;
    }
    co_return std::pair{HeadOutcome::kFinal, error_code{}};
  }
}

// After writing the request failed with `writeError`: whether the backend's final answer had
// already come. A backend may answer before it has read the whole body (a 413, a 501) and close
// the connection, which fails the rest of the writes; its answer, sent before the close, waits
// in the socket's buffer and is read now. The connection is gone then, so the reads end at once.
asio::awaitable<bool> EarlyAnswer(ResponseImpl& resp, const error_code& writeError, bool head,
                                  bool& sawBytes, bool& untrusted) {
  if (!IsConnectionLoss(writeError)) co_return false;
  auto [outcome, rec] = co_await ReadHead(resp, head, false, sawBytes, untrusted);
  co_return !rec;
}

asio::awaitable<AttemptOutcome> Attempt(IdlePool& pool, const TransportOptions& options,
                                        std::unique_ptr<BackendConn> conn, bool reused,
                                        OutgoingRequest& req, const Plan& plan,
                                        const std::shared_ptr<CancelState>& cs,
                                        CancelSignal* cancel) {
  auto ex = co_await asio::this_coro::executor;
  const std::string address = conn->address;
  auto resp = std::make_unique<ResponseImpl>(&pool, std::move(conn), cs);
  BackendConn& c = resp->Connection();
  cs->socket = &c.socket;

  SendProgress progress;
  bool sawBytes = false;
  bool untrusted = false;
  bool reusable = true;
  auto fail = [&](const error_code& ec, const char* op) {
    AttemptOutcome out;
    if (cs->cancelled) {
      out.error = Cancelled();
      return out;
    }
    out.error = SocketFailure(ec, op, address);
    const bool replayable = req.contentLength == 0 || !progress.bodyTouched;
    out.retryable = reused && !sawBytes && IsConnectionLoss(ec) && replayable &&
                    (plan.idempotent || !progress.wroteAny);
    return out;
  };

  bool headRead = false;
  bool bodyCut = false;  // the backend answered before it took the whole request body
  if (plan.expectContinue) {
    auto [wec, written] = co_await WriteAllTo(c, asio::buffer(plan.head));
    if (written > 0) progress.wroteAny = true;
    if (wec) co_return fail(wec, "write");
    bool sendBody = true;
    bool answered = c.buffer.size() > 0;
    if (!answered) {
      Watchdog wait(ex, options.expectContinueTimeout, [&c] {
        error_code ignored;
        c.socket.cancel(ignored);
      });
      auto [rec] = co_await c.socket.async_wait(tcp::socket::wait_read, kAwait);
      const bool expired = wait.Expired();
      wait.Disarm();
      if (cs->cancelled) co_return fail(asio::error::operation_aborted, "read");
      if (rec && !expired) co_return fail(rec, "read");
      answered = !expired;
    }
    if (answered) {
      auto [outcome, rec] = co_await ReadHead(*resp, plan.isHead, true, sawBytes, untrusted);
      if (rec) co_return fail(rec, "read");
      if (outcome == HeadOutcome::kFinal) {
        // The backend answered without the body; what it would make of the rest is unknown.
        sendBody = false;
        reusable = false;
        headRead = true;
      }
    }
    if (sendBody) {
      SendResult sr = co_await SendBody(c, {}, req, progress);
      if (sr.bodyError) co_return AttemptOutcome{nullptr, sr.bodyError, false};
      if (sr.socketError) {
        if (!co_await EarlyAnswer(*resp, sr.socketError, plan.isHead, sawBytes, untrusted))
          co_return fail(sr.socketError, "write");
        headRead = true;
        bodyCut = true;
      }
    }
  } else if (req.contentLength == 0) {
    auto [wec, written] = co_await WriteAllTo(c, asio::buffer(plan.head));
    if (written > 0) progress.wroteAny = true;
    if (wec) co_return fail(wec, "write");
  } else {
    SendResult sr = co_await SendBody(c, plan.head, req, progress);
    if (sr.bodyError) co_return AttemptOutcome{nullptr, sr.bodyError, false};
    if (sr.socketError) {
      if (!co_await EarlyAnswer(*resp, sr.socketError, plan.isHead, sawBytes, untrusted))
        co_return fail(sr.socketError, "write");
      headRead = true;
      bodyCut = true;
    }
  }

  if (!headRead) {
    auto [outcome, rec] = co_await ReadHead(*resp, plan.isHead, false, sawBytes, untrusted);
    if (rec) co_return fail(rec, "read");
  }
  if (cs->cancelled) co_return fail(asio::error::operation_aborted, "read");
  if (auto err =
          resp->TakeHeader(plan.isHead, plan.addedGzip, reusable && !untrusted && !bodyCut, cancel))
    co_return AttemptOutcome{nullptr, std::move(err), false};
  resp->requestBodyCut = bodyCut;
  co_return AttemptOutcome{std::move(resp), std::nullopt, false};
}

bool IsIdempotent(const OutgoingRequest& req) {
  return req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
         req.method == "TRACE" || req.header.Has("Idempotency-Key") ||
         req.header.Has("X-Idempotency-Key");
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// A field whose value comes from outside: CR, LF and NUL become spaces.
void AppendOutsideField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  AppendSanitized(out, value);
  out.append("\r\n");
}

std::string BuildHead(const OutgoingRequest& req, const std::string& target,
                      const TransportOptions& options, bool addGzip,
                      const std::string& proxyAuthorization) {
  std::string head;
  // Exactly the room the head takes (give or take the few fields added here): grown by doubling,
  // the head of a large client head would hold twice its size while the body is sent.
  head.reserve(req.method.size() + target.size() + req.host.size() + req.address.size() +
               req.header.WireSize() + options.userAgent.size() + proxyAuthorization.size() + 160);
  head.append(req.method);
  head.push_back(' ');
  head.append(target);
  head.append(" HTTP/1.1\r\n");
  AppendOutsideField(head, "Host", req.host.empty() ? req.address : req.host);
  for (const Headers::Field& f : req.header.Fields()) {
    // Host and the framing are ours; a name that is not a token could split the head.
    if (!IsToken(f.name) || EqualsIgnoreCase(f.name, "Host") ||
        EqualsIgnoreCase(f.name, "Content-Length") || EqualsIgnoreCase(f.name, "Transfer-Encoding"))
      continue;
    if (EqualsIgnoreCase(f.name, "Connection")) {
      bool close = false;
      ForEachListElement(
          f.value, [&](std::string_view e) { close = close || EqualsIgnoreCase(e, "close"); });
      if (close) continue;
    }
    AppendOutsideField(head, f.name, f.value);
  }
  if (!req.header.Has("User-Agent") && !options.userAgent.empty())
    AppendOutsideField(head, "User-Agent", options.userAgent);
  if (addGzip) AppendField(head, "Accept-Encoding", "gzip");
  if (!proxyAuthorization.empty() && !req.header.Has("Proxy-Authorization"))
    AppendField(head, "Proxy-Authorization", proxyAuthorization);
  if (req.contentLength > 0)
    AppendField(head, "Content-Length", std::to_string(req.contentLength));
  else if (req.contentLength < 0)
    AppendField(head, "Transfer-Encoding", "chunked");
  head.append("\r\n");
  return head;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void CancelSignal::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (fn_) {
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn();
  }
}

void CancelSignal::OnCancel(std::function<void()> fn) {
  fn_ = std::move(fn);
  if (cancelled_ && fn_) {
    auto run = std::move(fn_);
    fn_ = nullptr;
    run();
  }
}

struct Transport::Impl {
  explicit Impl(TransportOptions o)
      : options(std::move(o)), proxyEnv(ForwardProxy::FromEnvironment()), pool(options) {}
  TransportOptions options;
  ForwardProxy proxyEnv;
  IdlePool pool;
};

Transport::Transport(TransportOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

Transport::~Transport() = default;

std::size_t Transport::IdleCount() const { return impl_->pool.Count(); }
std::size_t Transport::IdleBufferBytes() const { return impl_->pool.BufferBytes(); }

void Transport::CloseIdle() { impl_->pool.CloseAll(); }

boost::asio::awaitable<RoundTripResult> Transport::RoundTrip(OutgoingRequest& request,
                                                             CancelSignal* cancel) {
  Impl& impl = *impl_;
  const ProxyChoice proxy = impl.proxyEnv.Choose(request.address);
  if (proxy.refused)
    co_return RoundTripResult{
        nullptr,
        TransportError{FailureKind::kOther, "refusing to use HTTP_PROXY value in CGI environment"}};
  if (proxy.proxy && proxy.proxy->scheme != "http")
    co_return RoundTripResult{
        nullptr, TransportError{FailureKind::kOther, "proxyconnect: unsupported proxy scheme \"" +
                                                         proxy.proxy->scheme + "\""}};

  Plan plan;
  std::string target = request.target;
  std::string proxyAuthorization;
  if (proxy.proxy) {
    plan.dialAddress = ProxyDialAddress(*proxy.proxy);
    plan.key = "proxy " + plan.dialAddress;
    target = "http://" + request.address + request.target;
    proxyAuthorization = ProxyAuthorization(*proxy.proxy);
  } else {
    plan.dialAddress = request.address;
    plan.key = request.address;
  }
  plan.isHead = request.method == "HEAD";
  plan.idempotent = IsIdempotent(request);
  plan.addedGzip = !impl.options.disableCompression &&
                   request.header.Get("Accept-Encoding").empty() &&
                   request.header.Get("Range").empty() && !plan.isHead;
  plan.expectContinue = request.contentLength != 0 && request.body != nullptr &&
                        impl.options.expectContinueTimeout.count() > 0 &&
                        HasToken(request.header, "Expect", "100-continue");
  plan.head = BuildHead(request, target, impl.options, plan.addedGzip, proxyAuthorization);

  auto cs = std::make_shared<CancelState>();
  if (cancel != nullptr) cancel->OnCancel([cs] { cs->Fire(); });
  auto unregister = [&] {
    cs->socket = nullptr;
    cs->resolver = nullptr;
    if (cancel != nullptr) cancel->OnCancel({});
  };
  if (cs->cancelled) {
    unregister();
    co_return RoundTripResult{nullptr, Cancelled()};
  }

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<BackendConn> conn;
    bool reused = false;
    // A retry goes to a new connection: the other idle ones are as old as the one that failed.
    if (attempt == 0) {
      conn = impl.pool.Take(plan.key);
      reused = conn != nullptr;
    }
    if (!conn) {
      DialOutcome dialled = co_await DialBackend(impl.options, plan.dialAddress, cs);
      if (!dialled.conn) {
        unregister();
        co_return RoundTripResult{nullptr, std::move(dialled.error)};
      }
      conn = std::move(dialled.conn);
      conn->key = plan.key;
      impl.pool.LendBuffer(*conn);
    }
    if (impl.options.metrics != nullptr) impl.options.metrics->backendConnections[reused].Add();
    AttemptOutcome out = co_await Attempt(impl.pool, impl.options, std::move(conn), reused, request,
                                          plan, cs, cancel);
    if (out.response) co_return RoundTripResult{std::move(out.response), std::nullopt};
    if (out.retryable && attempt == 0) continue;
    unregister();
    co_return RoundTripResult{nullptr, std::move(out.error)};
  }
}

}  // namespace tarnwell::web
