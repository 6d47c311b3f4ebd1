/*
 * Moves a parsed response head into the public fields, then serves the body in one of three ways:
 * ReadRaw pushes the connection's buffer through the parser, ReadGzip inflates what ReadRaw
 * yields, and ReadView hands out buffer bytes directly and does its own counting. NewParser comes
 * first, TakeHeader once the head is parsed, and reading after that. BodyDone may return the
 * connection to the pool, while errors close it. `error_` and `bodyDone_` outlast the connection
 * and answer later calls.
 */
#include "web/client/response_stream.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>
#include <string>

#include "base/tokens.h"
#include "web/client/idle_pool.h"

namespace tarnwell::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {
// The gzip decoder's input: raw body bytes taken per step.
constexpr std::size_t kGzipInputSize = 32 * 1024;
}  // namespace

// A failure is remembered: the connection is let go at once and later calls return the same error.
// Asking for zero bytes moves nothing, so that empty result does not mean the body has ended.
asio::awaitable<std::pair<std::size_t, error_code>> ResponseStream::Read(char* data,
                                                                         std::size_t size) {
  ReleaseView();
  if (error_) co_return Progress{0, error_};
  if (size == 0) co_return Progress{0, {}};
  Progress r = gzip_ ? co_await ReadGzip(data, size) : co_await ReadRaw(data, size);
  if (r.second) {
    error_ = r.second;
    Release(false);
    // Bytes that came before the error are handed over; the error follows on the next call.
    if (r.first > 0) r.second = {};
  }
  co_return r;
}

asio::awaitable<std::pair<std::string_view, error_code>> ResponseStream::ReadView() {
  using View = std::pair<std::string_view, error_code>;
  ReleaseView();
  if (error_) co_return View{{}, error_};
  if (bodyDone_) co_return View{{}, {}};
  if (viewLeft_ < 0) co_return View{{}, asio::error::operation_not_supported};
  // The last view is consumed by ReleaseView above before the end is declared. With 10 body bytes
  // left and 14 buffered, one call views 10; the next consumes them, and BodyDone finds 4 surplus
  // bytes and closes the connection.
  if (viewLeft_ == 0) {
    BodyDone();
    co_return View{{}, {}};
  }
  for (;;) {
    if (!conn_) co_return View{{}, Failed(asio::error::operation_aborted)};
    auto& buffer = conn_->buffer;
    if (buffer.size() > 0) {
      const auto n = static_cast<std::size_t>(
          std::min<int64_t>(viewLeft_, static_cast<int64_t>(buffer.size())));
      viewed_ = n;
      viewLeft_ -= static_cast<int64_t>(n);
      co_return View{std::string_view(static_cast<const char*>(buffer.data().data()), n), {}};
    }
    auto [ec, n] = co_await ReadSome(*conn_, kBackendReadSize);
    if (cs_->cancelled) co_return View{{}, Failed(asio::error::operation_aborted)};
    // Body bytes are still owed here, so an end of stream is a partial message. An error that came
    // along with bytes waits until they have been viewed and a later read brings none.
    if (n == 0)
      co_return View{{}, Failed(ec == asio::error::eof || !ec ? http::error::partial_message : ec)};
  }
}

ResponseParser& ResponseStream::NewParser(bool head) {
  parser_.emplace();
  parser_->header_limit(kBackendHeaderLimit);
  parser_->body_limit(boost::none);
  if (head) parser_->skip(true);
  return *parser_;
}

Status<TransportError> ResponseStream::TakeHeader(bool head, bool addedGzip, bool reusable,
                                                  CancelSignal* cancel) {
  cancel_ = cancel;
  auto& msg = parser_->get();
  status = msg.result_int();
  reason = std::string(msg.reason());
  const Result<int64_t, TransportError> announced = AnnouncedLength(*parser_);
  if (!announced) return Fail(announced.error());
  const auto length = parser_->content_length();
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
  contentLength = *announced;
  trailerNames = DistinctTrailerNames(header);
  // A switched protocol no longer speaks HTTP on this connection.
  reusable_ = reusable && status != 101 && parser_->keep_alive();
  // An answer to HEAD or one with a length of 0 keeps its fields, as there is nothing to decode.
  // Otherwise the fields that describe the encoded body go, and the decoded length is unknown
  // beforehand.
  if (addedGzip && !head && contentLength != 0 &&
      EqualsIgnoreCase(header.Get("Content-Encoding"), "gzip")) {
    gzip_ = std::make_unique<GzipDecoder>();
    if (!gzip_->Ok()) return Fail(TransportError{FailureKind::kOther, "gzip: out of memory"});
    gzipIn_.reset(new char[kGzipInputSize]);
    header.Del("Content-Encoding");
    header.Del("Content-Length");
    contentLength = -1;
  }
  parser_->eager(true);
  // The head alone can complete the message, as with a 204, and the connection is then let go
  // before the first read. For gzip, chunked and read-to-close bodies `viewLeft_` stays -1, which
  // rules out ReadView.
  if (parser_->is_done()) {
    BodyDone();
  } else if (!gzip_ && !parser_->chunked()) {
    // A body of known length is handed out as it arrives, without the parser.
    if (const auto left = parser_->content_length_remaining())
      viewLeft_ = static_cast<int64_t>(*left);
  }
  return {};
}

// The raw body as framed on the wire.
asio::awaitable<std::pair<std::size_t, error_code>> ResponseStream::ReadRaw(char* data,
                                                                            std::size_t size) {
  for (;;) {
    if (bodyDone_) co_return Progress{0, {}};
    if (!conn_) co_return Progress{0, asio::error::operation_aborted};
    auto& body = parser_->get().body();
    auto& buffer = conn_->buffer;
    if (buffer.size() > 0) {
      body.data = data;
      body.size = size;
      error_code ec;
      const std::size_t used = parser_->put(buffer.data(), ec);
      buffer.consume(used);
      // The parser writes into the caller's memory and lowers body.size by what it wrote: 4096
      // offered and 1000 left means 3096 produced.
      const std::size_t produced = size - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) co_return Progress{produced, ec};
      // Must follow the consume, so that BodyDone counts only surplus bytes as left over. `buffer`
      // refers into the connection, which may be gone afterwards; the next pass returns on
      // `bodyDone_` before using it.
      if (parser_->is_done()) BodyDone();
      if (produced > 0) co_return Progress{produced, {}};
      if (!ec) continue;  // a chunk header or the end: parse on
    }
    if (buffer.size() >= buffer.max_size()) co_return Progress{0, http::error::buffer_overflow};
    auto [ec, n] = co_await ReadSome(*conn_, kBackendReadSize);
    if (cs_->cancelled) co_return Progress{0, asio::error::operation_aborted};
    if (ec == asio::error::eof && n == 0) {
      error_code eofEc;
      // The parser judges the end: a body with neither a length nor chunks is complete, while one
      // cut short of its framing gives an error.
      parser_->put_eof(eofEc);
      if (eofEc) co_return Progress{0, eofEc};
      // The body ran to the connection's end, which also ends the connection.
      reusable_ = false;
      BodyDone();
      co_return Progress{0, {}};
    }
    if (ec && n == 0) co_return Progress{0, ec};
  }
}

asio::awaitable<std::pair<std::size_t, error_code>> ResponseStream::ReadGzip(char* data,
                                                                             std::size_t size) {
  for (;;) {
    // An open member is tried even without new input, since the decoder may still hold output
    // after a call that filled `data`.
    if (gzipInLen_ > 0 || gzip_->MemberOpen()) {
      std::size_t consumed = 0, produced = 0;
      if (!gzip_->Inflate(gzipIn_.get() + gzipInPos_, gzipInLen_, consumed, data, size, produced))
        co_return Progress{0, MakeError(BodyErrc::kGzipCorrupt)};
      gzipInPos_ += consumed;
      gzipInLen_ -= consumed;
      if (produced > 0) co_return Progress{produced, {}};
      if (gzipInLen_ > 0) {
        if (consumed == 0) co_return Progress{0, MakeError(BodyErrc::kGzipCorrupt)};
        continue;
      }
    }
    if (rawEnded_) {
      if (gzip_->MemberOpen()) co_return Progress{0, MakeError(BodyErrc::kGzipTruncated)};
      co_return Progress{0, {}};
    }
    auto [n, ec] = co_await ReadRaw(gzipIn_.get(), kGzipInputSize);
    if (ec) co_return Progress{0, ec};
    // The loop goes round once more after the raw end, so the decoder can give what it still holds
    // before an open member is called truncated.
    if (n == 0) rawEnded_ = true;
    gzipInPos_ = 0;
    gzipInLen_ = n;
  }
}

void ResponseStream::ReleaseView() {
  if (viewed_ == 0) return;
  if (conn_) conn_->buffer.consume(viewed_);
  viewed_ = 0;
}

error_code ResponseStream::Failed(error_code ec) {
  error_ = ec;
  Release(false);
  return ec;
}

void ResponseStream::BodyDone() {
  if (bodyDone_) return;
  bodyDone_ = true;
  const auto& msg = parser_->get();
  std::size_t i = 0;
  for (const auto& f : msg)
    if (i++ >= headerFields_) trailers_.Add(std::string(f.name_string()), std::string(f.value()));
  // Bytes after the response were never asked for: such a connection is not trusted again.
  Release(reusable_ && conn_ && conn_->buffer.size() == 0);
}

// May be called again, as the callback and connection are gone by then. The cancel state loses its
// socket pointer first, or a late cancellation could reach a connection already pooled or
// destroyed.
void ResponseStream::Release(bool reuse) {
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

}  // namespace tarnwell::web
