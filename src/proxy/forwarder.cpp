#include "proxy/forwarder.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/tokens.h"
#include "log/logger.h"
#include "protocol/agent_request.h"
#include "proxy/metrics.h"
#include "web/http/field_lines.h"
#include "web/http/status_text.h"
#include "web/http/url.h"
#include "web/server/diagnostic.h"
#include "web/server/response_framing.h"

namespace tarnwell::proxy {
namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

// Full-size copy buffers kept by each worker thread for its next responses: a 32 KiB block
// freed and taken again for every large response makes the allocator merge and split chunks.
class CopyBuffer {
 public:
  // Only full-size buffers come from the spares, so a block taken from the list always has the
  // size its user expects. A new block is left uninitialized, as readers use just the bytes a read
  // has filled.
  explicit CopyBuffer(std::size_t size) : size_(size) {
    if (size_ == kCopyBuffer && !Spares().empty()) {
      data_ = std::move(Spares().back());
      Spares().pop_back();
    } else {
      data_.reset(new char[size_]);
    }
  }
  ~CopyBuffer() {
    // Gives the block to the list of the thread running the destructor. With 64 spares of 32 KiB,
    // a thread holds on to at most 2 MiB; other blocks are freed.
    if (size_ == kCopyBuffer && Spares().size() < kMaxSpares) Spares().push_back(std::move(data_));
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  char* get() { return data_.get(); }

 private:
  static constexpr std::size_t kMaxSpares = 64;
  static std::vector<std::unique_ptr<char[]>>& Spares() {
    static thread_local std::vector<std::unique_ptr<char[]>> spares;
    return spares;
  }
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

std::string JoinNames(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) {
    if (!list.empty()) list.append(", ");
    list.append(n);
  }
  return list;
}

// Sets the backend's trailer fields in the header map after the body, where the server sends
// them as trailers. They never join the head: when none were announced, a head still held (a
// small body) is announced and sent now, chunked, so that they come after the body.
boost::asio::awaitable<void> AddTrailers(web::ResponseWriter& w, const web::Headers& trailers,
                                         bool announced) {
  std::vector<std::string> names;
  for (const auto& f : trailers.Fields())
    if (web::MayBeTrailer(f.name)) names.emplace_back(f.name);
  if (names.empty()) co_return;
  web::Headers& h = w.Header();
  if (!announced) {
    // A head already out has this field after it, where the server leaves it out of the
    // trailers.
    h.Add("Trailer", JoinNames(names));
    if (co_await w.Flush()) co_return;
  }
  for (const auto& f : trailers.Fields()) h.Add(f.name, f.value);
}

// Puts the backend's header fields, less the hop-by-hop ones, after those already in the response
// (the status header), and gives whether trailers are announced: then the head goes out at once,
// so that the body is chunked.
bool RelayHead(web::ResponseWriter& w, web::BackendResponse& res, bool takesTrailers) {
  web::Headers backend = std::move(res.header);
  RemoveHopByHop(backend, false);
  web::Headers& h = w.Header();
  if (h.Empty()) {
    h = std::move(backend);
  } else {
    for (const auto& f : backend.Fields()) h.Add(f.name, f.value);
  }
  const bool announced = takesTrailers && !res.trailerNames.empty() && w.CanFlush();
  if (announced) h.Add("Trailer", JoinNames(res.trailerNames));
  return announced;
}

}  // namespace

bool IsCredentialField(std::string_view name) {
  for (std::string_view secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
    if (EqualsIgnoreCase(name, secret)) return true;
  return false;
}

// Debug logs travel further than the traffic (to files, syslog, bug reports), so they must not
// carry what would let a reader act as the client.
std::string DumpRequest(const web::Request& r) {
  const auto str = protocol::AppendJsonString;
  std::string out = "{\"Method\":";
  str(out, r.method);
  out.append(",\"URL\":");
  str(out, r.url.scheme.empty() ? r.target : r.url.scheme + "://" + r.url.host + r.target);
  out.append(",\"Proto\":");
  str(out, r.proto);
  out.append(",\"Header\":{");
  bool first = true;
  for (const auto& f : r.header.Fields()) {
    if (!first) out.push_back(',');
    first = false;
    str(out, f.name);
    out.push_back(':');
    str(out, IsCredentialField(f.name) ? kMaskedValue : f.value);
  }
  out.append("},\"ContentLength\":");
  out.append(std::to_string(r.contentLength));
  out.append(",\"Host\":");
  str(out, r.host);
  out.append(",\"RemoteAddr\":");
  str(out, r.remoteAddr);
  out.append(",\"RequestURI\":");
  str(out, r.target);
  out.push_back('}');
  return out;
}

bool IsWebsocketUpgrade(const web::Request& r) {
  return web::HasToken(r.header, "Connection", "upgrade", web::TokenScope::kFirstField) &&
         web::HasToken(r.header, "Upgrade", "websocket", web::TokenScope::kFirstField);
}

int StatusForFailure(web::FailureKind kind) {
  switch (kind) {
    case web::FailureKind::kTimeout:
      return 504;
    case web::FailureKind::kNetwork:
    case web::FailureKind::kEndOfStream:
    case web::FailureKind::kMalformed:
      return 502;
    case web::FailureKind::kBadRequestBody:
      return 400;
    case web::FailureKind::kClientTimeout:
      return 408;
    case web::FailureKind::kClientGone:
      return web::kClientClosedRequest;
    default:
      return 500;
  }
}

boost::asio::awaitable<void> Forwarder::ServeHTTP(web::ResponseWriter& w, web::Request& r) {
  if (websocket_ != nullptr && IsWebsocketUpgrade(r)) {
    co_await websocket_->ServeHTTP(w, r);
    co_return;
  }
  const bool debug = log_.Enabled(logging::kDebug);
  const auto started = std::chrono::steady_clock::now();
  if (debug) log_.LogWith(logging::kDebug, "forwarding request", {{"Request", DumpRequest(r)}});

  web::OutgoingRequest out = outgoingRequest(r);
  web::CancelSignal cancel;
  if (w.CanCloseNotify()) w.SetCloseNotify([&cancel] { cancel.Cancel(); });
  const bool timed = metrics_ != nullptr || r.trace != nullptr;
  const auto sent =
      timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  web::RoundTripResult result = co_await transport_.RoundTrip(out, &cancel);
  if (timed) noteExchange(r, result, std::chrono::steady_clock::now() - sent);
  int status = 0;
  int64_t written = 0;
  if (!result) {
    const web::FailureKind kind = result.error().kind;
    status = StatusForFailure(kind);
    written = co_await answerFailure(w, kind);
  } else {
    status = (*result)->status;
    written = co_await relayResponse(w, r, **result, cancel);
  }
  if (w.CanCloseNotify()) w.SetCloseNotify(nullptr);
  if (debug) {
    log_.LogWith(
        logging::kDebug, "request handled",
        {{"url", r.target},
         {"status", int64_t{status}},
         {"bytes", written},
         {"duration_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count())},
         {"Request", DumpRequest(r)}});
  }
}

void Forwarder::noteExchange(web::Request& r, const web::RoundTripResult& result,
                             std::chrono::nanoseconds took) const {
  if (!result) {
    const web::TransportError& error = result.error();
    // The client's own failures (it went away, its body broke off) say nothing of the backend.
    if (web::IsClientFailure(error.kind)) return;
    if (metrics_ != nullptr)
      metrics_->CountBackendHead(error.kind == web::FailureKind::kTimeout ? BackendResult::kTimeout
                                                                          : BackendResult::kError,
                                 took);
    if (r.trace != nullptr) {
      r.trace->backendHead = took;
      r.trace->cause = error.text;
    }
    return;
  }
  if (metrics_ != nullptr) metrics_->CountBackendHead(BackendResult::kResponse, took);
  if (r.trace != nullptr) r.trace->backendHead = took;
}

web::OutgoingRequest Forwarder::outgoingRequest(const web::Request& r) const {
  web::OutgoingRequest out;
  out.method = r.method;
  if (auto target = web::ParseRequestTarget(r.target)) {
    out.target = target->EscapedPath();
    if (out.target.empty()) out.target = "/";
    if (!target->rawQuery.empty()) {
      out.target.push_back('?');
      out.target.append(target->rawQuery);
    }
  } else {
    out.target = "/";
  }
  out.address = r.url.host;
  out.host = r.host;
  out.header = r.header;  // shares the client's fields; the rewrite is kept beside them
  out.header.Del("Content-Length");
  RewriteForwardingHeaders(out.header, r, serverName_, /*removeHopByHop=*/true,
                           trustForwardedHeaders_);
  out.contentLength = r.body ? r.contentLength : 0;
  out.body = r.body;
  return out;
}

boost::asio::awaitable<int64_t> Forwarder::answerFailure(web::ResponseWriter& w,
                                                         web::FailureKind kind) const {
  const int status = StatusForFailure(kind);
  if (kind == web::FailureKind::kClientGone || kind == web::FailureKind::kClientTimeout) {
    // Nobody takes an answer: the client left, or the time limit closed its connection.
    w.Drop(status);
    co_return 0;
  }
  // A malformed request body is the client's error, answered as such (the connection then
  // closes: the rest of the body cannot be found); the others are the backend's.
  if (metrics_ != nullptr && !web::IsClientFailure(kind)) metrics_->CountBackendError(status);
  w.WriteHeader(status);
  const std::string_view text = web::StatusText(status);
  co_await w.Write(text);
  co_return static_cast<int64_t>(text.size());
}

boost::asio::awaitable<int64_t> Forwarder::relayResponse(web::ResponseWriter& w, web::Request& r,
                                                         web::BackendResponse& res,
                                                         const web::CancelSignal& cancel) const {
  // Trailers need chunked framing, which an HTTP/1.0 client cannot take: it gets none.
  const bool takesTrailers = r.protoMajor > 1 || (r.protoMajor == 1 && r.protoMinor >= 1);
  const bool announced = RelayHead(w, res, takesTrailers);
  // The rest of the client's body was not read: the connection cannot carry a next request.
  if (res.requestBodyCut) r.close = true;
  w.WriteHeader(res.status);
  if (announced) co_await w.Flush();

  // A body of known length goes from the backend connection's buffer to the client as it
  // arrives; others (chunked, decoded, to the end of the connection) through a copy buffer.
  // Small bodies of known length do not need the whole copy buffer.
  const std::size_t bufSize =
      res.contentLength >= 0
          ? static_cast<std::size_t>(std::clamp<int64_t>(res.contentLength, 1, kCopyBuffer))
          : kCopyBuffer;
  std::optional<CopyBuffer> buf;
  if (!res.CanView()) buf.emplace(bufSize);
  int64_t written = 0;
  for (;;) {
    std::string_view data;
    boost::system::error_code ec;
    if (buf) {
      auto [n, rec] = co_await res.Read(buf->get(), bufSize);
      data = std::string_view(buf->get(), n);
      ec = rec;
    } else {
      auto [view, rec] = co_await res.ReadView();
      data = view;
      ec = rec;
    }
    const std::size_t n = data.size();
    if (n > 0) {
      if (auto wec = co_await w.Write(data)) {
        // The client went away, or stopped taking the body for the write limit.
        w.Drop(web::kClientClosedRequest);
        break;
      }
      written += static_cast<int64_t>(n);
    }
    if (ec) {
      if (cancel.Cancelled()) {
        w.Drop(web::kClientClosedRequest);
        break;
      }
      web::LogDiagnostic("[forwarder] copy response body: read from backend: " + ec.message());
      // A truncated body must not look complete to the client.
      w.Abort();
      break;
    }
    if (n == 0) {
      if (takesTrailers && w.CanFlush()) co_await AddTrailers(w, res.Trailers(), announced);
      break;
    }
  }
  co_return written;
}

}  // namespace tarnwell::proxy
