// tarnwell-proxy: program entry and start-up order.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "proxy/client/client.h"
#include "proxy/config.h"
#include "proxy/file_limit.h"
#include "proxy/flags.h"
#include "proxy/metrics_server.h"
#include "proxy/proxy.h"
#include "proxy/settings.h"

namespace {

// Build-time values shown in the start banner.
constexpr const char* AppVersion = TARNWELL_APP_VERSION;
constexpr const char* BuildDate = TARNWELL_BUILD_DATE;

// Start-up errors go straight to descriptor 2, after what the loggers queued before them.
void WriteStderr(const std::string& text) {
  tarnwell::logging::Flush();
  [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
}

// SIGTERM and SIGINT end the process at once, as their default action does, but only after the
// log entries still queued have been written (for at most a second). Called before any thread
// starts, so that every thread inherits the blocked set and the signal reaches the waiting thread.
void EndOnSignalAfterFlushingLogs() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = SIGTERM;
    sigwait(&set, &sig);
    tarnwell::logging::Flush(std::chrono::seconds(1));
    ::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  EndOnSignalAfterFlushingLogs();
  const std::vector<std::string> args(argv, argv + argc);
  tarnwell::logging::SetInvocationName(args.empty() ? "tarnwell-proxy" : args[0]);

  // 1. The command line.
  const tarnwell::FlagResult flags = tarnwell::ParseFlags(args);
  if (flags.exitMessage) {
    WriteStderr(*flags.exitMessage);
    return 2;
  }
  const bool debug = flags.debug;

  // 2. The configuration.
  tarnwell::config::LoadResult loaded = tarnwell::config::loadConfig();
  if (loaded.error) {
    WriteStderr("cannot load config: " + *loaded.error + "\n");
    return 1;
  }
  const tarnwell::config::Registry& config = *loaded.registry;

  // 3. and 4. The loggers and the banner.
  tarnwell::logging::AppLogger app = tarnwell::logging::logger(
      tarnwell::proxy::LogOutputs(config, debug), tarnwell::proxy::InstanceName(config));
  if (app.error) {
    WriteStderr("cannot configure logger: " + *app.error + "\n");
    return 1;
  }
  const tarnwell::logging::FieldLogger log = std::move(app.log);
  log.Infof("tarnwell-proxy %s (%s)", AppVersion, BuildDate);

  // The open-file limit, raised before the connection limit is sized from it.
  const tarnwell::proxy::FileLimit files = tarnwell::proxy::RaiseOpenFileLimit();
  const tarnwell::proxy::ServeOptions serve = tarnwell::proxy::ServeOptionsFromConfig(config);
  const auto asInt = [](uint64_t v) {
    return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
  };
  if (!files.error.empty()) {
    log.LogWith(tarnwell::logging::kWarning, "cannot raise the open file limit",
                {{"soft", asInt(files.soft)}, {"hard", asInt(files.hard)}, {"error", files.error}});
  } else if (log.Enabled(tarnwell::logging::kDebug)) {
    log.LogWith(tarnwell::logging::kDebug, "open file limit",
                {{"soft", asInt(files.soft)},
                 {"hard", asInt(files.hard)},
                 {"max_connections", asInt(serve.maxConnections)}});
  }

  // 5. The agent clients, one per worker, each with its pool filled on the event loop that will
  // use it; they share the limit on agent connections and the failure reporter.
  const std::size_t workerCount = tarnwell::proxy::WorkerCount(serve);
  const tarnwell::client::ClientOptions clientOptions = tarnwell::client::OptionsFromConfig(config);
  const auto clientShared = tarnwell::client::NewClientShared(clientOptions);
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<std::unique_ptr<tarnwell::client::Client>> clients;
  std::vector<tarnwell::proxy::Proxy::Worker> workers;
  for (std::size_t i = 0; i < workerCount; ++i) {
    // One thread runs each loop.
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    auto made = tarnwell::client::Client::New(log, clientOptions, *loops.back(), clientShared);
    if (!made.client) {
      WriteStderr(made.error + "\n");
      return 2;
    }
    clients.push_back(std::move(made.client));
    workers.push_back({loops.back().get(), clients.back().get()});
  }

  // The metrics, counted by each worker and served on the first worker's loop, when asked for.
  const tarnwell::proxy::MetricsSetup metrics = tarnwell::proxy::SetUpMetrics(
      tarnwell::proxy::MetricsAddressFromConfig(config), *loops.front(), workers, clients, log);
  if (!metrics.error.empty()) return 1;

  // 6. and 7. Addresses and the proxy.
  const std::string listen = tarnwell::proxy::ListenAddressFromConfig(config);
  const std::string forward = tarnwell::proxy::ForwardAddressFromConfig(config);
  const tarnwell::proxy::ProxyConfig proxyConfig = tarnwell::proxy::ProxyConfigFromConfig(config);
  const tarnwell::proxy::Proxy proxy =
      tarnwell::proxy::NewProxy(log, listen, forward, clients.front().get(), proxyConfig);

  // 8. to 10. Serve until the listener fails. That is a failure of the process: a supervisor that
  // restarts failed services must see it as one.
  log.Infof("listening on %s", listen);
  const std::string error = proxy.Run(workers, serve);
  log.Error(error);
  return 1;
}
