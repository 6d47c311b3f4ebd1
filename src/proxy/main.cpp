// tarnwell-proxy: program entry and start-up order.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/service_notify.h"
#include "log/configure.h"
#include "proxy/access_log.h"
#include "proxy/client/client.h"
#include "proxy/config.h"
#include "proxy/config_check.h"
#include "proxy/file_limit.h"
#include "proxy/flags.h"
#include "proxy/metrics_server.h"
#include "proxy/proxy.h"
#include "proxy/reload.h"
#include "proxy/settings.h"
#include "web/server/shutdown.h"
#include "web/server/socket_activation.h"

namespace {

// Build-time values shown in the start banner and by -version.
constexpr const char* AppVersion = TARNWELL_APP_VERSION;
constexpr const char* BuildDate = TARNWELL_BUILD_DATE;

std::string Banner() {
  return std::string("tarnwell-proxy ") + AppVersion + " (" + BuildDate + ")";
}

// Start-up errors go straight to descriptor 2, after what the loggers queued before them.
void WriteStderr(const std::string& text) {
  tarnwell::logging::Flush();
  [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
}

// The application logger once it exists; the signal thread logs through it.
std::atomic<const tarnwell::logging::FieldLogger*> appLog{nullptr};

const tarnwell::logging::FieldLogger& SignalLog() {
  const tarnwell::logging::FieldLogger* log = appLog.load();
  return log ? *log : tarnwell::logging::Default();
}

// What the signal thread needs of the serving process: set as start-up goes on.
std::atomic<int> listeningFd{-1};  // the server's listening socket, once it listens
std::atomic<tarnwell::proxy::MetricsServer*> metricsServer{nullptr};
std::atomic<bool> reloading{false};
// Set once a process started by a reload serves in this one's place: the service manager then
// hears from that one, not from this one.
std::atomic<bool> handedOver{false};

// SIGHUP: checks the configuration and starts a new process on the listening sockets, which this
// one hands over to once it is ready (proxy/reload.h); on a thread of its own, so that a stop
// asked for meanwhile is heard.
void StartReload(tarnwell::web::Shutdown& shutdown, const tarnwell::ServiceNotifier& notifier,
                 const tarnwell::proxy::ReloadOptions& options) {
  const auto& log = SignalLog();
  const auto ignored = [&](const char* why) {
    log.LogWith(tarnwell::logging::kWarning, "reload ignored", {{"reason", why}});
  };
  if (shutdown.Draining()) return ignored("the proxy is shutting down");
  const int fd = listeningFd.load();
  if (fd < 0) return ignored("the proxy is not serving yet");
  if (reloading.exchange(true)) return ignored("a reload is running");
  // Copies of the sockets, the reload's own: they stay open while this process drains.
  tarnwell::proxy::HandedDown sockets;
  sockets.listenFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (tarnwell::proxy::MetricsServer* m = metricsServer.load())
    sockets.metricsFd = ::fcntl(m->Descriptor(), F_DUPFD_CLOEXEC, 3);
  std::thread([sockets, &shutdown, &notifier, &options] {
    tarnwell::proxy::Reload(options, sockets, SignalLog(), notifier, shutdown, [] {
      handedOver = true;
      // The new process answers /healthz from now on; this one would say 503 while it drains. The
      // requests it holds are answered before the drain, which ends the process, begins.
      if (tarnwell::proxy::MetricsServer* m = metricsServer.load())
        m->StopAccepting(std::chrono::seconds(1));
    });
    reloading = false;
  }).detach();
}

// SIGTERM and SIGINT drain the server (`shutdown`); a second one closes what the drain has left at
// once; a third ends the process at once, as the signal's default action does, once the queued log
// entries have been written (for at most a second). SIGHUP reloads. Called before any thread
// starts, so that every thread inherits the blocked set and the signals reach the waiting thread.
void HandleSignals(tarnwell::web::Shutdown& shutdown, const tarnwell::ServiceNotifier& notifier,
                   const tarnwell::proxy::ReloadOptions& reload) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &shutdown, &notifier, &reload] {
    using Stage = tarnwell::web::Shutdown::Stage;
    for (;;) {
      int sig = SIGTERM;
      sigwait(&set, &sig);
      if (sig == SIGHUP) {
        StartReload(shutdown, notifier, reload);
        continue;
      }
      const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
      if (shutdown.Current() == Stage::kClosing) {
        tarnwell::logging::Flush(std::chrono::seconds(1));
        ::signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(sig);
        return;
      }
      const Stage now = shutdown.Advance();
      if (now == Stage::kDraining && !handedOver) notifier.Send("STOPPING=1");
      SignalLog().LogWith(
          tarnwell::logging::kInfo,
          now == Stage::kDraining ? "shutting down" : "closing the remaining connections",
          {{"signal", name}});
    }
  }).detach();
}

// Ends the process once the queued log entries are written; used from the moment the signal
// thread may log through the application logger, which must not be destroyed under it. The objects
// made at start-up live until the process ends: the stopped event loops still hold the operations
// of idle pooled connections, which are not unwound.
[[noreturn]] void End(int status) {
  tarnwell::logging::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// -check: the problems found on standard error (status 1), or the configuration in effect on
// standard output (status 0).
int Check(const tarnwell::config::Loaded& loaded,
          const std::vector<tarnwell::proxy::ConfigProblem>& problems) {
  std::string report;
  for (const auto& problem : problems) report += problem.text + "\n";
  if (!problems.empty()) {
    WriteStderr(report);
    return 1;
  }
  // The default connection limit follows the open-file limit as a start raises it.
  tarnwell::proxy::RaiseOpenFileLimit();
  const std::string effective = tarnwell::proxy::EffectiveConfig(loaded);
  std::fwrite(effective.data(), 1, effective.size(), stdout);
  return 0;
}

int64_t AsInt(uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); }

// The open-file limit as raised, and the connection limit sized from it.
void LogFileLimit(const tarnwell::logging::FieldLogger& log,
                  const tarnwell::proxy::FileLimit& files,
                  const tarnwell::proxy::ServeOptions& serve) {
  if (!files.error.empty()) {
    log.LogWith(tarnwell::logging::kWarning, "cannot raise the open file limit",
                {{"soft", AsInt(files.soft)}, {"hard", AsInt(files.hard)}, {"error", files.error}});
  } else if (log.Enabled(tarnwell::logging::kDebug)) {
    log.LogWith(tarnwell::logging::kDebug, "open file limit",
                {{"soft", AsInt(files.soft)},
                 {"hard", AsInt(files.hard)},
                 {"max_connections", AsInt(serve.maxConnections)}});
  }
}

// The workers' event loops and their agent clients, which live until the process ends.
struct Workers {
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<std::unique_ptr<tarnwell::client::Client>> clients;
  std::vector<tarnwell::proxy::Proxy::Worker> workers;
};

// One agent client per worker, each with its share of the pool filled on the event loop that will
// use it; they share the limit on agent connections and the failure reporter. A client that
// cannot be made ends the process.
Workers MakeWorkers(const tarnwell::logging::FieldLogger& log,
                    const tarnwell::config::Registry& config,
                    const tarnwell::proxy::ServeOptions& serve) {
  Workers w;
  const std::size_t workerCount = tarnwell::proxy::WorkerCount(serve);
  const tarnwell::client::ClientOptions clientOptions = tarnwell::client::OptionsFromConfig(config);
  tarnwell::proxy::WarnTotalsBelowWorkers(log, clientOptions, serve, workerCount);
  std::vector<boost::asio::io_context*> loopPtrs;
  for (std::size_t i = 0; i < workerCount; ++i) {
    // One thread runs each loop.
    w.loops.push_back(std::make_unique<boost::asio::io_context>(1));
    loopPtrs.push_back(w.loops.back().get());
  }
  auto made = tarnwell::client::Client::NewForWorkers(log, clientOptions, loopPtrs);
  if (!made) {
    WriteStderr(made.error().text + "\n");
    End(2);
  }
  w.clients = std::move(*made);
  for (std::size_t i = 0; i < workerCount; ++i)
    w.workers.push_back({w.loops[i].get(), w.clients[i].get()});
  return w;
}

// The metrics, counted by each worker and served on a thread of their own, when asked for;
// /healthz says 503 from the start of a drain on. A metrics socket handed down is served on
// instead of the configured address, as the server's. A listener that cannot start ends the
// process.
tarnwell::proxy::MetricsSetup StartMetrics(
    const tarnwell::config::Registry& config, Workers& w, const tarnwell::logging::FieldLogger& log,
    const std::optional<tarnwell::web::InheritedListener>& inherited,
    const tarnwell::web::Shutdown& shutdown, const tarnwell::proxy::AccessLog* accessLog) {
  const std::string metricsAddress = tarnwell::proxy::MetricsAddressFromConfig(config);
  const int inheritedMetrics = inherited && inherited->error.empty() ? inherited->metricsFd : -1;
  if (inheritedMetrics >= 0 && metricsAddress.empty()) ::close(inheritedMetrics);
  tarnwell::proxy::MetricsSetup metrics = tarnwell::proxy::SetUpMetrics(
      metricsAddress, w.workers, w.clients, log,
      {.draining = [&shutdown] { return shutdown.Draining(); },
       .passthrough = tarnwell::proxy::ProxyConfigFromConfig(config).passthrough,
       .agentAddress = tarnwell::client::OptionsFromConfig(config).address,
       .accessLog = accessLog,
       .version = AppVersion},
      metricsAddress.empty() ? -1 : inheritedMetrics);
  if (!metrics.error.empty()) End(1);
  metricsServer.store(metrics.server.get());
  return metrics;
}

// A socket handed down to us is served on instead of the configured address; gives the address
// the "listening on" line shows. One that cannot be served on ends the process.
std::string UseInheritedListener(const tarnwell::logging::FieldLogger& log,
                                 const std::optional<tarnwell::web::InheritedListener>& inherited,
                                 const std::string& listen, tarnwell::proxy::ServeOptions& serve) {
  if (!inherited) return listen;
  if (!inherited->error.empty()) {
    log.Error("cannot serve on the inherited socket: " + inherited->error);
    End(1);
  }
  serve.listenFd = inherited->fd;
  if (inherited->ignored > 0) {
    log.LogWith(tarnwell::logging::kWarning, "serving on the first inherited socket only",
                {{"ignored", static_cast<int64_t>(inherited->ignored)}});
  }
  return tarnwell::web::LocalAddressText(inherited->fd);
}

// Serves until the listener fails or a signal has drained the server. A failure of the listener
// is a failure of the process: a supervisor that restarts failed services must see it as one.
[[noreturn]] void Serve(const tarnwell::proxy::Proxy& proxy, const Workers& w,
                        tarnwell::proxy::ServeOptions& serve,
                        const tarnwell::logging::FieldLogger& log, int readyFd,
                        const tarnwell::ServiceNotifier& notifier,
                        tarnwell::web::Shutdown& shutdown) {
  // Ready once the socket listens: connections wait in its backlog from then on, none is
  // refused. A port in use never gets here.
  serve.onListening = [&log, readyFd, &notifier](int fd) {
    listeningFd.store(fd);
    log.LogWith(tarnwell::logging::kInfo, "ready", {{"pid", static_cast<int64_t>(::getpid())}});
    if (readyFd >= 0)
      tarnwell::proxy::TellReady(readyFd);
    else
      notifier.Send("READY=1");
  };
  const tarnwell::web::ServeResult served = proxy.Run(w.workers, serve, &shutdown);
  if (!served) {
    log.Error(served.error().text);
    End(1);
  }
  log.LogWith(tarnwell::logging::kInfo, "stopped",
              {{"closed_at_deadline", AsInt(served->closedAtDeadline)}});
  End(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before any thread starts: it changes the environment.
  const std::optional<tarnwell::web::InheritedListener> inherited =
      tarnwell::web::TakeInheritedListener();
  const int readyFd = tarnwell::proxy::TakeReadyDescriptor();
  static const tarnwell::ServiceNotifier notifier;
  const std::vector<std::string> args(argv, argv + argc);
  static const tarnwell::proxy::ReloadOptions reload{.args = args};
  static tarnwell::web::Shutdown shutdown;
  HandleSignals(shutdown, notifier, reload);
  tarnwell::logging::SetInvocationName(args.empty() ? "tarnwell-proxy" : args[0]);

  // 1. The command line.
  const tarnwell::FlagResult parsed = tarnwell::ParseFlags(args);
  if (!parsed) {
    WriteStderr(parsed.error().text);
    return 2;
  }
  const tarnwell::Flags& flags = *parsed;
  if (flags.version) {
    std::printf("%s\n", Banner().c_str());
    return 0;
  }

  // 2. The configuration. Checking it, the line about a file that cannot be read is left out of
  // standard output, which holds the configuration in effect; the check reports it.
  tarnwell::config::LoadOptions loadOptions;
  std::string unreadLine;
  if (flags.check) loadOptions.stdoutCapture = &unreadLine;
  tarnwell::config::LoadResult load = tarnwell::config::loadConfig(loadOptions);
  if (!load) {
    WriteStderr("cannot load config: " + load.error().text + "\n");
    return 1;
  }
  const tarnwell::config::Loaded& loaded = *load;
  const tarnwell::config::Registry& config = *loaded.registry;
  const std::vector<tarnwell::proxy::ConfigProblem> problems = tarnwell::proxy::CheckConfig(loaded);
  if (flags.check) return Check(loaded, problems);

  // 3. and 4. The loggers and the banner.
  tarnwell::Result<tarnwell::logging::FieldLogger> app = tarnwell::logging::logger(
      tarnwell::proxy::LogOutputs(config, flags.debug), tarnwell::proxy::InstanceName(config));
  if (!app) {
    WriteStderr("cannot configure logger: " + app.error().text + "\n");
    return 1;
  }
  const tarnwell::logging::FieldLogger log = std::move(*app);
  appLog.store(&log);
  log.Info(Banner());
  for (const auto& problem : problems) log.Warning(problem.text);

  // The open-file limit, raised before the connection limit is sized from it.
  const tarnwell::proxy::FileLimit files = tarnwell::proxy::RaiseOpenFileLimit();
  tarnwell::proxy::ServeOptions serve = tarnwell::proxy::ServeOptionsFromConfig(config);
  LogFileLimit(log, files, serve);
  // The access log, when asked for; like the loggers, it lives until the process ends.
  const tarnwell::proxy::AccessLogOptions accessOptions =
      tarnwell::proxy::AccessLogFromConfig(config);
  tarnwell::proxy::AccessLog* const accessLog =
      accessOptions.path.empty() ? nullptr : new tarnwell::proxy::AccessLog(accessOptions);
  // 5. The agent clients, and the metrics that count their work.
  Workers workers = MakeWorkers(log, config, serve);
  const tarnwell::proxy::MetricsSetup metrics =
      StartMetrics(config, workers, log, inherited, shutdown, accessLog);

  // 6. and 7. Addresses and the proxy.
  const std::string listen = tarnwell::proxy::ListenAddressFromConfig(config);
  const std::string forward = tarnwell::proxy::ForwardAddressFromConfig(config);
  const tarnwell::proxy::ProxyConfig proxyConfig = tarnwell::proxy::ProxyConfigFromConfig(config);
  tarnwell::proxy::Proxy proxy =
      tarnwell::proxy::NewProxy(log, listen, forward, workers.clients.front().get(), proxyConfig);
  proxy.defaultLogger = tarnwell::logging::Default();
  proxy.accessLog = accessLog;

  // 8. to 10. Serve.
  log.Infof("listening on %s", UseInheritedListener(log, inherited, listen, serve));
  Serve(proxy, workers, serve, log, readyFd, notifier, shutdown);
}
