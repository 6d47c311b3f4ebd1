// tarnwell-agent: program entry, start-up order and signals.

#include <sched.h>
#include <signal.h>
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
#include "agent/listener.h"
#include "agent/options.h"
#include "agent/rules_file.h"
#include "agent/server_context.h"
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
    if (loaded.rules) {
      const auto count = static_cast<uint64_t>(loaded.rules->size());
      context.rules.Store(std::move(loaded.rules));
      context.log.LogWith(logging::kInfo, "rules reloaded", {{"rules", count}});
    } else {
      context.log.LogWith(logging::kError, "rules not reloaded, keeping the old rules",
                          {{"error", loaded.error}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const OptionsResult parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.error) {
    WriteTo(stderr, "tarnwell-agent: " + *parsed.error + "\nTry tarnwell-agent --help.\n");
    return 2;
  }
  const Options& options = parsed.options;
  if (options.help) {
    WriteTo(stdout, Usage());
    return 0;
  }

  RulesLoad loaded = LoadRulesFile(options.rules);
  if (!loaded.rules) {
    WriteTo(stderr, loaded.error + "\n");
    return 1;
  }
  if (options.check) {
    WriteTo(stdout, "ok: " + std::to_string(loaded.rules->size()) + " rules\n");
    return 0;
  }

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

  const std::size_t rulesCount = loaded.rules->size();
  RulesHolder rules(std::move(loaded.rules));
  ServerContext context{rules, *accessLog.log, log};

  const int threads =
      options.threads > 0
          ? options.threads
          : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  // One loop per thread: a connection stays on the thread that accepted it, with no locking.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::io_context*> serving;
  for (int i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    serving.push_back(loops.back().get());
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
    for (auto* loop : serving) loop->stop();
  });
  log.LogWith(logging::kInfo, "tarnwell-agent listening",
              {{"address", options.listen},
               {"rules", static_cast<uint64_t>(rulesCount)},
               {"threads", static_cast<int64_t>(threads)}});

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
