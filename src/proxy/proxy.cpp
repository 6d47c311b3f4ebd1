#include "proxy/proxy.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/cpu_count.h"
#include "base/share.h"
#include "proxy/access_log.h"
#include "proxy/forwarder.h"
#include "proxy/header_writer.h"
#include "proxy/metrics.h"
#include "proxy/websocket.h"
#include "web/http/status_text.h"
#include "web/http/url.h"
#include "web/server/server.h"

namespace tarnwell::proxy {
namespace {

// The scheme the client used as far as we know: the first X-Forwarded-Proto value when it is
// not empty and the client's forwarding headers are believed.
std::string SchemeOf(const web::Request& r, bool trustForwardedHeaders) {
  if (!trustForwardedHeaders) return "http";
  const std::string_view v = r.header.Get("X-Forwarded-Proto");
  return v.empty() ? "http" : std::string(v);
}

// What redirectionMiddleware wraps the next handler in: asks the agent, then answers the client
// itself or points the request at the backend and passes it on.
class RedirectionMiddleware final : public web::Handler {
 public:
  RedirectionMiddleware(const Proxy& p, web::Handler* next) : p_(p), next_(next) {}

  boost::asio::awaitable<void> ServeHTTP(web::ResponseWriter& w, web::Request& r) override {
    web::Headers& h = w.Header();
    client::RedirectionRequest ask;
    ask.UseJson = true;
    ask.Host = r.host;
    ask.RequestURI = r.target;
    ask.UserAgent = std::string(r.header.Get("User-Agent"));
    ask.Referer = std::string(r.header.Get("Referer"));
    ask.Scheme = SchemeOf(r, p_.trustForwardedHeaders);
    const auto asked = r.trace != nullptr ? std::chrono::steady_clock::now()
                                          : std::chrono::steady_clock::time_point{};
    client::AgentResult answer = co_await p_.client->Intercept(ask);
    if (r.trace != nullptr) r.trace->agent = std::chrono::steady_clock::now() - asked;

    if (answer.response) {
      const client::RedirectionResponse& res = *answer.response;
      if (p_.logger.Enabled(logging::kDebug)) {
        p_.logger.LogWith(logging::kDebug, "redirecting request",
                          {{"status", res.StatusCode}, {"location", res.Location}});
      }
      if (res.StatusCode == 410) {
        decided(r, h, Outcome::kGone);
        w.WriteHeader(410);
        co_return;
      }
      if (p_.exposeEnabled) h.Add("Redirected-By", p_.exposeName);
      decided(r, h, Outcome::kMatch);
      co_await WriteRedirect(w, r, res.Location,
                             static_cast<int>(std::clamp<int64_t>(res.StatusCode, -1, 100000)),
                             p_.defaultLogger);
      co_return;
    }
    if (!answer.error) {
      decided(r, h, Outcome::kNoMatch);
    } else if (p_.passthrough) {
      decided(r, h, Outcome::kPassthrough);
    } else {
      decided(r, h, Outcome::kUnavailable);
      co_await WriteUnavailable(w);
      co_return;
    }

    if (p_.logger.Enabled(logging::kDebug)) {
      p_.logger.LogWith(logging::kDebug, "passing request to backend",
                        {{"host", r.host}, {"uri", r.target}, {"backend", p_.forwardAddress}});
    }
    r.url = web::URL{};
    r.url.scheme = "http";
    r.url.host = p_.forwardAddress;
    p_.addViaHeader(r.header, r.proto);
    if (p_.exposeEnabled) {
      headerWriter hw(&w, [this](web::Headers& hdr) { p_.addViaHeader(hdr, "1.1"); });
      co_await next_->ServeHTTP(hw, r);
    } else {
      co_await next_->ServeHTTP(w, r);
    }
  }

 private:
  void decided(web::Request& r, web::Headers& h, Outcome o) const {
    if (p_.metrics != nullptr) p_.metrics->CountRequest(o);
    if (r.trace != nullptr) r.trace->decision = OutcomeName(o);
    p_.setStatusHeader(h, OutcomeName(o));
  }

  const Proxy& p_;
  web::Handler* next_;
};

// The answer and any failure are the agent client's business; the response never depends on
// them. The report is the coroutine's own: it outlives the request it is about.
boost::asio::awaitable<void> Report(client::intercepter* client, client::ErrorLogRequest report) {
  co_await client->Intercept(report);
}

// A request body that counts the bytes read through it.
class CountingBody final : public web::BodyReader {
 public:
  explicit CountingBody(web::BodyReader* inner) : inner_(inner) {}
  boost::asio::awaitable<std::pair<std::size_t, boost::system::error_code>> Read(
      char* data, std::size_t size) override {
    auto got = co_await inner_->Read(data, size);
    count_ += static_cast<int64_t>(got.first);
    co_return got;
  }
  int64_t Count() const { return count_; }

 private:
  web::BodyReader* inner_;
  int64_t count_ = 0;
};

// What the request itself tells of an access log line: when, from whom, what, and the answer.
AccessRecord RequestRecord(const web::Request& r, std::chrono::system_clock::time_point at,
                           int status, int64_t bytesOut) {
  AccessRecord a;
  a.time = at;
  a.remoteAddr = r.remoteAddr;
  a.method = r.method;
  a.target = r.target;
  a.proto = r.proto;
  a.status = status;
  a.bytesOut = bytesOut;
  a.referer = r.header.Get("Referer");
  a.userAgent = r.header.Get("User-Agent");
  return a;
}

// The access log line of a request that reached the handlers.
void RecordAccess(AccessLog& log, const web::Request& r, const web::RequestTrace& trace,
                  const RecordingWriter& rec, int64_t bytesIn,
                  std::chrono::system_clock::time_point at, std::chrono::nanoseconds total) {
  // A tunnel's 101 went out on the taken-over connection, past the writers (the agent's report
  // has the writers' status).
  AccessRecord a = RequestRecord(r, at, trace.tunnel ? 101 : rec.Status(), rec.BodyBytes());
  a.bytesIn = bytesIn;
  a.total = total;
  a.backendHead = trace.backendHead;
  a.agent = trace.agent;
  a.decision = trace.decision;
  a.location = trace.location;
  a.cause = trace.cause;
  a.tunnel = trace.tunnel;
  a.tunnelDuration = trace.tunnelDuration;
  a.tunnelBytesIn = trace.tunnelFromClient;
  a.tunnelBytesOut = trace.tunnelToClient;
  log.Record(a);
}

// What logMiddleware wraps the rest of the chain in: lets the request be served, then reports it
// and its status to the agent, and writes its access log line.
class LogMiddleware final : public web::Handler {
 public:
  LogMiddleware(const Proxy& p, web::Handler* next) : p_(p), next_(next) {}

  boost::asio::awaitable<void> ServeHTTP(web::ResponseWriter& w, web::Request& r) override {
    const bool timed = p_.metrics != nullptr || p_.accessLog != nullptr;
    const auto started =
        timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const metrics::GaugeHold inFlight(p_.metrics != nullptr ? &p_.metrics->inFlight : nullptr);
    // The record of what the handlers find out, and the body counted, only for those who read
    // them: a request that nobody logs or counts pays for neither.
    std::optional<web::RequestTrace> trace;
    std::optional<CountingBody> body;
    if (p_.accessLog != nullptr) r.trace = &trace.emplace();
    web::BodyReader* const serverBody = r.body;
    if (timed && r.body != nullptr) r.body = &body.emplace(r.body);
    // Taken now: redirectionMiddleware replaces the URL and the forwarder adds headers.
    client::ErrorLogRequest report;
    report.UseJson = true;
    report.RequestURI = r.url.RequestURI();
    report.Scheme = SchemeOf(r, p_.trustForwardedHeaders);
    report.Host = r.host;

    RecordingWriter rec(&w);
    co_await next_->ServeHTTP(rec, r);

    // The client gets the whole response before the report goes out, and the report runs
    // alongside the connection's next request: no client waits for a second agent exchange. A
    // response that the client did not take whole (it went away) was not served.
    if (co_await rec.Complete()) rec.ClientGoneAfter();
    report.StatusCode = rec.Status();
    report.UserAgent = std::string(r.header.Get("User-Agent"));
    report.Referer = std::string(r.header.Get("Referer"));
    const auto took =
        timed ? std::chrono::steady_clock::now() - started : std::chrono::nanoseconds{};
    const int64_t bytesIn = body ? body->Count() : 0;
    if (p_.metrics != nullptr) {
      p_.metrics->requestDuration.Observe(took);
      p_.metrics->CountResponse(rec.StatusLine());
      p_.metrics->CountClientAbort(rec.Dropped());
      p_.metrics->requestBytes.Add(static_cast<uint64_t>(bytesIn));
      p_.metrics->responseBytes.Add(static_cast<uint64_t>(rec.BodyBytes()));
    }
    if (trace) {
      // The head was read `took` before now, on the wall clock as on the steady one.
      RecordAccess(*p_.accessLog, r, *trace, rec, bytesIn,
                   std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                       std::chrono::system_clock::now() - took),
                   took);
      r.trace = nullptr;
    }
    r.body = serverBody;
    co_await w.RunAfter(Report(p_.client, std::move(report)));
  }

 private:
  const Proxy& p_;
  web::Handler* next_;
};

// The access log lines of the requests the server refused before any handler.
class RefusalLog final : public web::RefusalObserver {
 public:
  explicit RefusalLog(AccessLog& log) : log_(log) {}
  void Refused(const web::Request& r, std::chrono::system_clock::time_point at, int status,
               std::size_t bodyBytes) override {
    log_.Record(RequestRecord(r, at, status, static_cast<int64_t>(bodyBytes)));
  }

 private:
  AccessLog& log_;
};

}  // namespace

std::string HostNameOr(std::string_view fallback) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::string(fallback);
  return host;
}

Proxy NewProxy(logging::FieldLogger logger, std::string address, std::string forwardAddress,
               client::intercepter* client, const ProxyConfig& config) {
  Proxy p;
  p.client = client;
  p.address = std::move(address);
  p.forwardAddress = std::move(forwardAddress);
  p.logger = std::move(logger);
  p.exposeDebug = config.exposeDebug;
  p.exposeEnabled = config.exposeEnabled;
  p.exposeName = config.exposeName.empty() ? HostNameOr("localhost") : config.exposeName;
  p.passthrough = config.passthrough;
  p.trustForwardedHeaders = config.trustForwardedHeaders;
  return p;
}

std::unique_ptr<web::Handler> Proxy::redirectionMiddleware(web::Handler* next) const {
  return std::make_unique<RedirectionMiddleware>(*this, next);
}

std::unique_ptr<web::Handler> Proxy::logMiddleware(web::Handler* next) const {
  return std::make_unique<LogMiddleware>(*this, next);
}

void Proxy::setStatusHeader(web::Headers& h, std::string_view status) const {
  if (exposeEnabled && exposeDebug) h.Add("Tarnwell-Status", std::string(status));
}

void Proxy::addViaHeader(web::Headers& h, std::string_view proto) const {
  // Add copies the value into the fields: the text is put together in a buffer the thread keeps
  // (nothing here waits, so no other request uses it meanwhile), not in a new string each time.
  thread_local std::string v;
  v.clear();
  if (v.capacity() > 4096) v.shrink_to_fit();
  v.append(proto);
  v.push_back(' ');
  v.append(exposeName);
  v.append(" (tarnwell)");
  h.Add("Via", v);
}

boost::asio::awaitable<void> WriteRedirect(web::ResponseWriter& w, const web::Request& r,
                                           std::string_view location, int status,
                                           const logging::FieldLogger& log) {
  if (status < 200 || status > 999) {
    // No final status line exists for such a code: a 1xx is interim (the client would wait for
    // the response that follows it, on a connection kept alive), and codes outside 100..999 have
    // no status line at all. The agent's answer cannot be passed on.
    log.Errorf("[proxy] agent answered with invalid status %d", status);
    w.WriteHeader(500);
    co_await w.Write(web::StatusText(500));
    co_return;
  }
  const std::string resolved = web::ResolveLocation(location, r.url.EscapedPath());
  w.Header().Set("Location", web::EscapeNonASCII(resolved));
  if (r.trace != nullptr) r.trace->location = w.Header().Get("Location");
  w.WriteHeader(status);
  // 204 and 304 are complete without a body: a note written after them would be read as the start
  // of the connection's next response. 205 must not carry one either.
  if (r.method == "GET" && status != 204 && status != 205 && status != 304) {
    std::string body = "<a href=\"";
    body.append(web::HTMLEscape(resolved));
    body.append("\">");
    body.append(web::StatusText(status));
    body.append("</a>.\n\n");
    co_await w.Write(body);
  }
}

boost::asio::awaitable<void> WriteUnavailable(web::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(503);
  co_await w.Write("503 service unavailable\n");
}

std::size_t WorkerCount(const ServeOptions& options) {
  if (options.threads > 0) return options.threads;
  // Half the processors it may use, rounded up: the proxy shares them with its agent and the
  // backend, and a worker that serves more connections handles more of them per wake-up.
  return std::max(1u, (UsableCpuCount() + 1) / 2);
}

web::ServeResult Proxy::Run(const std::vector<Worker>& workers, const ServeOptions& options,
                            web::Shutdown* shutdown) const {
  // Everything a request touches is built once per worker, so workers share nothing mutable.
  struct Chain {
    Proxy proxy;
    std::unique_ptr<web::Transport> transport;
    std::unique_ptr<WebsocketHandler> websocket;
    std::unique_ptr<Forwarder> forwarder;
    std::unique_ptr<web::Handler> redirection, log;
  };
  const std::string serverName = HostNameOr("localhost");
  std::vector<Chain> chains(workers.size());
  std::vector<web::Worker> serving;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    Chain& c = chains[i];
    c.proxy = *this;
    c.proxy.client = workers[i].client;
    WorkerMetrics* const m = workers[i].metrics;
    c.proxy.metrics = m;
    web::TransportOptions transport = options.transport;
    // The idle backend connections configured are the process's: each worker keeps its share.
    transport.maxIdleConnsPerHost =
        ShareOf(options.transport.maxIdleConnsPerHost, workers.size(), i);
    transport.metrics = m != nullptr ? &m->web : nullptr;
    c.transport = std::make_unique<web::Transport>(transport);
    c.websocket = std::make_unique<WebsocketHandler>(
        *c.transport, serverName,
        WebsocketOptions{options.websocketIdleTimeout, options.writeTimeout, trustForwardedHeaders,
                         m != nullptr ? &m->websocketTunnels : nullptr, defaultLogger});
    c.forwarder = std::make_unique<Forwarder>(*c.transport, serverName, defaultLogger,
                                              c.websocket.get(), trustForwardedHeaders, m);
    c.redirection = c.proxy.redirectionMiddleware(c.forwarder.get());
    c.log = c.proxy.logMiddleware(c.redirection.get());
    serving.push_back({workers[i].ioc, c.log.get(), m != nullptr ? &m->web : nullptr});
  }

  web::ServerOptions server;
  server.address = address;
  server.readHeaderTimeout = options.readHeaderTimeout;
  server.bodyTimeout = options.bodyTimeout;
  server.writeTimeout = options.writeTimeout;
  server.maxConnections = options.maxConnections;
  server.shutdownTimeout = options.shutdownTimeout;
  server.listenFd = options.listenFd;
  server.reusePort = options.reusePort;
  server.onListening = options.onListening;
  std::optional<RefusalLog> refusals;
  if (accessLog != nullptr) server.refusals = &refusals.emplace(*accessLog);
  return web::ListenAndServe(serving, server, shutdown);
}

}  // namespace tarnwell::proxy
