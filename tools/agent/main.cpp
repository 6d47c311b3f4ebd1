// tarnwell-agent: program entry, start-up order and signals.

#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/access_log.h"
#include "agent/connections.h"
#include "agent/listener.h"
#include "agent/options.h"
#include "agent/rules_file.h"
#include "agent/server_context.h"
#include "base/cpu_count.h"
#include "base/quote.h"
#include "log/logger.h"
#include "log/logger_formatter.h"

namespace {

namespace asio = boost::asio;
using namespace tarnwell;
using namespace tarnwell::agent;

// How long LOG lines may wait in memory before they reach the access log.
constexpr auto kAccessLogFlushInterval = std::chrono::milliseconds(100);

void WriteTo(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

asio::awaitable<void> FlushAccessLog(ServerContext& context) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kAccessLogFlushInterval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (auto error = context.accessLog.Flush()) context.ReportAccessLogError(*error);
  }
}

// SIGHUP: the access log reopened, and new rules when the file loads. The rules are logged last, so
// that their message means that the whole reload is done.
asio::awaitable<void> ReloadOnHangup(asio::signal_set& hangup, const std::string& rulesPath,
                                     ServerContext& context) {
  for (;;) {
    auto [ec, signal] = co_await hangup.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (auto error = context.accessLog.Reopen()) context.log.Error(*error);
    RulesLoad loaded = LoadRulesFile(rulesPath);
    if (loaded) {
      const auto count = static_cast<uint64_t>((*loaded)->size());
      context.rules.Store(std::move(*loaded));
      context.log.LogWith(logging::kInfo, "rules reloaded", {{"rules", count}});
    } else {
      context.log.LogWith(logging::kError, "rules not reloaded, keeping the old rules",
                          {{"error", loaded.error().text}});
    }
  }
}

// The connections that the descriptor limit leaves room for, besides the agent's own descriptors
// (standard streams, listener, access log, rules file, signal pipe, each loop's epoll, eventfd
// and timerfd, and one accepted connection per loop that waits for its loop). The soft limit is
// raised towards the hard one first when it is too low for `wanted`.
std::size_t ConnectionsTheDescriptorsAllow(std::size_t wanted, int threads) {
  const auto reserve = static_cast<rlim_t>(32 + 4 * threads);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted) + reserve;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
  return limit.rlim_cur > reserve ? static_cast<std::size_t>(limit.rlim_cur - reserve) : 1;
}

// Outside text (a URL from the command line, a pattern from the rules file) as it is when it holds
// only visible ASCII, else quoted with escapes: nothing reaches the terminal raw.
std::string Shown(std::string_view text) {
  if (text.empty()) return "(none)";
  for (const unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) return Quote(text);
  return std::string(text);
}

std::string Described(const RuleDefinition& rule) {
  const char* kind = rule.kind == MatchKind::kPath     ? "path "
                     : rule.kind == MatchKind::kPrefix ? "prefix "
                                                       : "regex ";
  return kind + Shown(rule.pattern);
}

// --explain: the question, each rule passed over, the rule that matched and the answer. Exit
// status 0 when a rule matches, 1 when none does.
int Explain(const RuleSet& rules, const ExplainRequest& question) {
  const RuleSet::Explanation found =
      rules.Explain(RequestView{question.host, question.requestUri, question.scheme});
  std::string out = "request: host " + Shown(question.host) + ", scheme " + Shown(question.scheme) +
                    ", path " + Shown(found.path);
  const std::string_view sent = SplitRequestTarget(question.requestUri).path;
  if (sent != found.path) out += " (sent as " + Shown(sent) + ")";
  out += '\n';
  for (const RuleSet::PassedOver& passed : found.passed) {
    const RuleDefinition& rule = rules.definition(passed.rule);
    out += std::string(rules.Where(passed.rule)) + ": passed over: " + Described(rule) + ": ";
    std::string why;
    auto add = [&why](const std::string& reason) {
      if (!why.empty()) why += "; ";
      why += reason;
    };
    if (passed.pattern) {
      add(rule.kind == MatchKind::kPath     ? "path differs"
          : rule.kind == MatchKind::kPrefix ? "path does not begin with the prefix"
                                            : "regex does not match the path");
    }
    if (passed.host) add("rule is for host " + Shown(rule.host));
    if (passed.scheme) add("rule is for scheme " + Shown(rule.scheme));
    if (why.empty()) why = "matches alone, yet the indexes passed it over (a fault in the agent)";
    out += why + '\n';
  }
  if (found.status == 0) {
    out += "answer: no rule matches; the proxy forwards the request to the backend\n";
    WriteTo(stdout, out);
    return 1;
  }
  out += std::string(rules.Where(found.matched)) +
         ": matched: " + Described(rules.definition(found.matched)) + '\n';
  out += "answer: " + std::to_string(found.status) + " " +
         (found.status == 410 ? std::string("gone") : Shown(found.location)) + '\n';
  WriteTo(stdout, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Result<Options> parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    WriteTo(stderr, "tarnwell-agent: " + parsed.error().text + "\nTry tarnwell-agent --help.\n");
    return 2;
  }
  const Options& options = *parsed;
  if (options.help) {
    WriteTo(stdout, Usage());
    return 0;
  }

  RulesLoad loaded = LoadRulesFile(options.rules);
  if (!loaded) {
    WriteTo(stderr, loaded.error().text + "\n");
    // With --explain, 1 means that no rule matches.
    return options.explain ? 2 : 1;
  }
  if (options.check) {
    WriteTo(stdout, "ok: " + std::to_string((*loaded)->size()) + " rules\n");
    return 0;
  }
  if (options.explain) return Explain(**loaded, *options.explain);

  auto logger = std::make_shared<logging::Logger>(logging::StderrSink(), logging::kInfo,
                                                  &logging::fileFormatter());
  const logging::FieldLogger log(logger);

  AccessLog::Opened accessLog = AccessLog::Open(options.accessLog);
  if (!accessLog.log) {
    log.Error(accessLog.error);
    return 1;
  }
  // A reader of the access log that goes away must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);

  // A line buffer that grew for a long line goes back to the system when it is freed, instead of
  // raising the allocator's threshold and staying in the process after the line.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  const std::size_t rulesCount = (*loaded)->size();
  RulesHolder rules(std::move(*loaded));
  ServerContext context{rules, *accessLog.log, log};

  const int threads = options.threads > 0 ? options.threads
                                          : static_cast<int>(std::clamp(UsableCpuCount(), 1u, 4u));
  ConnectionLimits limits = options.limits;
  limits.maxConnections = ConnectionsTheDescriptorsAllow(options.limits.maxConnections, threads);
  if (limits.maxConnections < options.limits.maxConnections) {
    log.LogWith(logging::kWarning, "connection limit lowered to fit the descriptor limit",
                {{"max_connections", static_cast<uint64_t>(limits.maxConnections)}});
  }
  // Made before the loops and so gone after them: a connection that a loop still holds when the
  // loop goes unregisters then.
  std::vector<std::unique_ptr<LoopConnections>> held;
  for (int i = 0; i < threads; ++i) {
    held.push_back(std::make_unique<LoopConnections>(
        context, LoopShare(limits.maxConnections, static_cast<std::size_t>(threads), i), limits));
  }
  // One loop per thread: a connection stays on the thread that accepted it, with no locking.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<Listener::Loop> serving;
  for (int i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    held[i]->Start(*loops.back());
    serving.push_back({loops.back().get(), held[i].get()});
  }
  asio::io_context& ioc = *loops.front();
  // Before listening, so that a signal from a process that saw the socket is never lost.
  asio::signal_set hangup(ioc, SIGHUP);
  asio::signal_set stop(ioc, SIGINT, SIGTERM);

  Listener::Opened listener = Listener::Open(ioc, options.listen, options.socketMode);
  if (!listener.listener) {
    log.Error(listener.error);
    return 1;
  }
  listener.listener->Start(context, serving);
  asio::co_spawn(ioc, ReloadOnHangup(hangup, options.rules, context), asio::detached);
  asio::co_spawn(ioc, FlushAccessLog(context), asio::detached);
  stop.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log.LogWith(logging::kInfo, "stopping", {{"signal", static_cast<int64_t>(signal)}});
    for (const Listener::Loop& loop : serving) loop.ioc->stop();
  });
  log.LogWith(logging::kInfo, "tarnwell-agent listening",
              {{"address", options.listen},
               {"rules", static_cast<uint64_t>(rulesCount)},
               {"threads", static_cast<int64_t>(threads)},
               {"max_connections", static_cast<uint64_t>(limits.maxConnections)}});

  // The agent's work is always a proxy's question or report: batch scheduling lets the proxy
  // that wrote a line run on instead of being preempted by the agent waking up to read it, so
  // both sides handle more lines per wake-up. Threads started below inherit the policy.
  const sched_param batch{};
  if (::sched_setscheduler(0, SCHED_BATCH, &batch) != 0) {
    log.LogWith(logging::kDebug, "batch scheduling not available", {{"errno", int64_t{errno}}});
  }

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  for (int i = 1; i < threads; ++i) idle.emplace_back(loops[i]->get_executor());
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    asio::io_context* loop = loops[i].get();
    pool.emplace_back([loop] { loop->run(); });
  }
  ioc.run();
  for (std::thread& t : pool) t.join();
  if (auto error = context.accessLog.Flush()) log.Error(*error);
  return 0;
}
