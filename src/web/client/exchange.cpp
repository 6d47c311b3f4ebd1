#include "web/client/exchange.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <span>
#include <string_view>
#include <utility>

#include "base/watchdog.h"
#include "web/client/request_head.h"
#include "web/client/response_head.h"
#include "web/client/retry_rule.h"
#include "web/http/chunk_line.h"
#include "web/http/field_lines.h"

namespace tarnwell::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Request body bytes read and written per step.
constexpr std::size_t kChunkSize = 32 * 1024;

enum class HeadOutcome { kFinal, kContinue };

asio::awaitable<std::pair<error_code, std::size_t>> WriteBytes(BackendConn& conn,
                                                               std::string_view bytes) {
  const std::array<asio::const_buffer, 1> one{asio::buffer(bytes.data(), bytes.size())};
  co_return co_await WriteAll(conn, one);
}

// One attempt: the request out on one connection and the final head in. Lives in the frame of
// Attempt, on the connection's event loop.
class AttemptRun {
 public:
  using Outcome = Result<std::unique_ptr<ResponseStream>, AttemptFailure>;

  AttemptRun(IdlePool& pool, const TransportOptions& options, std::unique_ptr<BackendConn> conn,
             bool reused, OutgoingRequest& req, const Plan& plan,
             const std::shared_ptr<CancelState>& cs)
      : options_(options),
        req_(req),
        plan_(plan),
        cs_(cs),
        reused_(reused),
        address_(conn->address),
        resp_(std::make_unique<ResponseStream>(&pool, std::move(conn), cs)),
        conn_(resp_->Connection()) {
    cs_->socket = &conn_.socket;
  }

  asio::awaitable<Outcome> Run(CancelSignal* cancel) {
    Step sent;
    if (plan_.expectContinue)
      sent = co_await SendExpectingContinue();
    else if (req_.contentLength == 0)
      sent = co_await SendHeadAlone();
    else
      sent = co_await SendBodyAfter(plan_.head);
    if (!sent) co_return Fail(sent.error());
    if (!headRead_) {
      auto [outcome, rec] = co_await ReadHead(false);
      if (rec) co_return Fail(SocketFailed(rec, "read"));
    }
    if (cs_->cancelled) co_return Fail(SocketFailed(asio::error::operation_aborted, "read"));
    if (Status<TransportError> took = resp_->TakeHeader(
            plan_.isHead, plan_.addedGzip, reusable_ && !untrusted_ && !bodyCut_, cancel);
        !took)
      co_return Fail(AttemptFailure{std::move(took.error()), false});
    resp_->requestBodyCut = bodyCut_;
    co_return std::move(resp_);
  }

 private:
  using Step = Status<AttemptFailure>;

  // The head alone, for a request without a body.
  asio::awaitable<Step> SendHeadAlone() {
    auto [wec, written] = co_await WriteBytes(conn_, plan_.head);
    if (written > 0) wroteAny_ = true;
    if (wec) co_return Fail(SocketFailed(wec, "write"));
    co_return Step{};
  }

  // The head, then the body once the backend said 100 Continue or kept silent for the
  // expect-continue time limit; none when it answered at once.
  asio::awaitable<Step> SendExpectingContinue() {
    if (Step sent = co_await SendHeadAlone(); !sent) co_return sent;
    bool answered = conn_.buffer.size() > 0;
    if (!answered) {
      const auto ex = co_await asio::this_coro::executor;
      Watchdog wait(ex, options_.expectContinueTimeout, [this] {
        error_code ignored;
        conn_.socket.cancel(ignored);
      });
      auto [rec] = co_await conn_.socket.async_wait(tcp::socket::wait_read, kAwait);
      const bool expired = wait.Expired();
      wait.Disarm();
      if (cs_->cancelled) co_return Fail(SocketFailed(asio::error::operation_aborted, "read"));
      if (rec && !expired) co_return Fail(SocketFailed(rec, "read"));
      answered = !expired;
    }
    if (answered) {
      auto [outcome, rec] = co_await ReadHead(true);
      if (rec) co_return Fail(SocketFailed(rec, "read"));
      if (outcome == HeadOutcome::kFinal) {
        // The backend answered without the body; what it would make of the rest is unknown.
        reusable_ = false;
        headRead_ = true;
        co_return Step{};
      }
    }
    co_return co_await SendBodyAfter({});
  }

  // Sends `head` (may be empty) and the body. A write cut off by a backend that had already
  // answered is no failure: that answer is read, and the body marked cut.
  asio::awaitable<Step> SendBodyAfter(std::string_view head) {
    const Result<error_code, TransportError> sent = co_await SendBody(head);
    if (!sent) co_return Fail(AttemptFailure{sent.error(), false});
    const error_code writeError = *sent;
    if (!writeError) co_return Step{};
    if (!co_await EarlyAnswer(writeError)) co_return Fail(SocketFailed(writeError, "write"));
    headRead_ = true;
    bodyCut_ = true;
    co_return Step{};
  }

  // Writes `head` (may be empty) and then the body with our framing, gathering the head with the
  // first body bytes into one write. Gives the socket's error (none when all went out), or fails
  // when the request body failed or ended short.
  asio::awaitable<Result<error_code, TransportError>> SendBody(std::string_view head) {
    const bool chunked = req_.contentLength < 0;
    int64_t remaining = chunked ? 0 : req_.contentLength;
    const std::size_t bufSize =
        chunked ? kChunkSize : static_cast<std::size_t>(std::min<int64_t>(kChunkSize, remaining));
    std::unique_ptr<char[]> buf(new char[bufSize]);
    int64_t sent = 0;
    for (;;) {
      const std::size_t want =
          chunked ? kChunkSize : static_cast<std::size_t>(std::min<int64_t>(kChunkSize, remaining));
      std::size_t n = 0;
      bool end = want == 0 || req_.body == nullptr;
      if (!end) {
        bodyRead_ = true;
        auto [got, bec] = co_await req_.body->Read(buf.get(), want);
        if (bec) co_return Fail(RequestBodyFailure(bec));
        n = std::min(got, want);
        end = n == 0;
      }
      if (!chunked && end && remaining > 0)
        co_return Fail(TransportError{FailureKind::kClientGone,
                                      "request body ended after " + std::to_string(sent) + " of " +
                                          std::to_string(req_.contentLength) + " bytes"});
      char sizeLine[kMaxChunkSizeLine];
      std::array<asio::const_buffer, 5> bufs;
      std::size_t count = 0;
      if (!head.empty()) bufs[count++] = asio::buffer(head.data(), head.size());
      if (n > 0) {
        if (chunked) {
          bufs[count++] = asio::buffer(sizeLine, WriteHexChunkSize(sizeLine, n));
        }
        bufs[count++] = asio::buffer(buf.get(), n);
        if (chunked) bufs[count++] = asio::buffer(kChunkEnd.data(), kChunkEnd.size());
      }
      if (chunked && end) bufs[count++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
      if (count > 0) {
        auto [wec, written] =
            co_await WriteAll(conn_, std::span<const asio::const_buffer>(bufs.data(), count));
        if (written > 0) wroteAny_ = true;
        if (wec) co_return wec;
      }
      head = {};
      if (end) co_return error_code{};
      sent += static_cast<int64_t>(n);
      remaining -= static_cast<int64_t>(n);
    }
  }

  // Reads response heads, passing over interim ones (every 1xx but 101). With `stopAtContinue`,
  // a 100 Continue ends the wait instead. A head is read whole before it is parsed, so that its
  // framing fields can be judged together (PutHead).
  asio::awaitable<std::pair<HeadOutcome, error_code>> ReadHead(bool stopAtContinue) {
    for (int interim = 0;; ++interim) {
      if (interim > kMaxInterimResponses)
        co_return std::pair{HeadOutcome::kFinal, error_code(http::error::bad_status)};
      auto& parser = resp_->NewParser(plan_.isHead);
      std::size_t scanned = 0;
      std::size_t end = std::string_view::npos;
      for (;;) {
        const std::string_view data(static_cast<const char*>(conn_.buffer.data().data()),
                                    conn_.buffer.size());
        if (!data.empty()) sawBytes_ = true;
        end = FindHeadEnd(data, scanned);
        if (end != std::string_view::npos) break;
        if (data.size() >= kBackendHeaderLimit)
          co_return std::pair{HeadOutcome::kFinal, error_code(http::error::header_limit)};
        auto [rec, n] = co_await ReadSome(conn_, kBackendReadSize);
        if (rec && n == 0) {
          if (rec == asio::error::eof)
            rec =
                conn_.buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
          co_return std::pair{HeadOutcome::kFinal, rec};
        }
      }
      if (end > kBackendHeaderLimit)
        co_return std::pair{HeadOutcome::kFinal, error_code(http::error::header_limit)};
      const std::string_view whole(static_cast<const char*>(conn_.buffer.data().data()), end);
      if (const error_code ec = PutHead(parser, whole, untrusted_))
        co_return std::pair{HeadOutcome::kFinal, ec};
      conn_.buffer.consume(end);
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
  asio::awaitable<bool> EarlyAnswer(const error_code& writeError) {
    if (!IsConnectionLoss(writeError)) co_return false;
    auto [outcome, rec] = co_await ReadHead(false);
    co_return !rec;
  }

  // The failure of socket operation `op` with `ec`, and whether the request may go again.
  AttemptFailure SocketFailed(const error_code& ec, const char* op) const {
    if (cs_->cancelled) return AttemptFailure{Cancelled(), false};
    const AttemptFacts facts{.reusedConnection = reused_,
                             .connectionLost = IsConnectionLoss(ec),
                             .sawResponseBytes = sawBytes_,
                             .bodyRead = req_.contentLength != 0 && bodyRead_,
                             .wroteAny = wroteAny_,
                             .idempotent = plan_.idempotent};
    return AttemptFailure{SocketFailure(ec, op, address_), MayRetry(facts)};
  }

  const TransportOptions& options_;
  OutgoingRequest& req_;
  const Plan& plan_;
  const std::shared_ptr<CancelState>& cs_;
  const bool reused_;
  const std::string address_;
  std::unique_ptr<ResponseStream> resp_;
  BackendConn& conn_;
  bool bodyRead_ = false;   // the request body has been read from
  bool wroteAny_ = false;   // bytes have left on this connection
  bool sawBytes_ = false;   // bytes of an answer have arrived
  bool untrusted_ = false;  // a head framed its body twice (PutHead)
  bool reusable_ = true;
  bool headRead_ = false;  // the final head is in (an early answer)
  bool bodyCut_ = false;   // the backend answered before it took the whole request body
};

}  // namespace

Result<Plan, TransportError> PlanExchange(const OutgoingRequest& request,
                                          const TransportOptions& options,
                                          const ForwardProxy& proxy) {
  Result<std::optional<URL>, TransportError> via = ProxyToUse(proxy.Choose(request.address));
  if (!via) return Fail(std::move(via.error()));
  Plan plan;
  std::string target = request.target;
  std::string proxyAuthorization;
  if (*via) {
    plan.dialAddress = ProxyDialAddress(**via);
    plan.key = "proxy " + plan.dialAddress;
    target = "http://" + request.address + request.target;
    proxyAuthorization = ProxyAuthorization(**via);
  } else {
    plan.dialAddress = request.address;
    plan.key = request.address;
  }
  plan.isHead = request.method == "HEAD";
  plan.idempotent = IsIdempotent(request);
  plan.addedGzip = !options.disableCompression && request.header.Get("Accept-Encoding").empty() &&
                   request.header.Get("Range").empty() && !plan.isHead;
  plan.expectContinue = request.contentLength != 0 && request.body != nullptr &&
                        options.expectContinueTimeout.count() > 0 &&
                        HasToken(request.header, "Expect", "100-continue");
  plan.head =
      BuildRequestHead(request, target, options.userAgent, plan.addedGzip, proxyAuthorization);
  return plan;
}

asio::awaitable<Result<std::unique_ptr<ResponseStream>, AttemptFailure>> Attempt(
    IdlePool& pool, const TransportOptions& options, std::unique_ptr<BackendConn> conn, bool reused,
    OutgoingRequest& req, const Plan& plan, const std::shared_ptr<CancelState>& cs,
    CancelSignal* cancel) {
  AttemptRun run(pool, options, std::move(conn), reused, req, plan, cs);
  co_return co_await run.Run(cancel);
}

}  // namespace tarnwell::web
