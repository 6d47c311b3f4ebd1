#include "proxy/reload.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/error_text.h"

extern char** environ;

namespace tarnwell::proxy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a check may write before the rest is thrown away: a broken file gives a few lines.
constexpr std::size_t kCheckOutputLimit = 64 * 1024;
// How long a process that has closed its pipe gets to end before it is killed.
constexpr milliseconds kExitGrace{2000};
constexpr int kFirstHandedDownFd = 3;

// The environment of a child: this process's, without the variables that describe this
// process's own sockets (and without the service manager's socket, unless the child is to
// serve in this process's place).
std::vector<std::string> InheritedEnvironment(bool keepNotifySocket) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto named = [&](std::string_view name) {
      return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
    };
    if (named("LISTEN_PID") || named("LISTEN_FDS") || named("LISTEN_FDNAMES") ||
        named(kReadyFdVariable) || (!keepNotifySocket && named("NOTIFY_SOCKET")))
      continue;
    out.emplace_back(entry);
  }
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// What a child gets in place of this process's descriptors: standard input, output and error
// (-1: kept), and `placed` at 3, 4, ... Everything else is closed.
constexpr std::size_t kMaxPlaced = 4;  // the server's and the metrics sockets, the ready pipe
struct ChildDescriptors {
  int in = -1, out = -1, err = -1;
  std::vector<int> placed;
};

// Between fork and exec only async-signal-safe calls: this process has other threads, whose
// locks (the allocator's among them) a child may find held.
[[noreturn]] void ExecChild(const char* exe, char* const argv[], char* const envp[],
                            const ChildDescriptors& fds, char* pidDigits) {
  if (fds.in >= 0) ::dup2(fds.in, 0);
  if (fds.out >= 0) ::dup2(fds.out, 1);
  if (fds.err >= 0) ::dup2(fds.err, 2);
  const int count = static_cast<int>(std::min(fds.placed.size(), kMaxPlaced));
  const int above = kFirstHandedDownFd + count;
  int moved[kMaxPlaced];
  // Out of the way first, so that placing one does not overwrite another.
  for (int i = 0; i < count; ++i) moved[i] = ::fcntl(fds.placed[i], F_DUPFD, above);
  for (int i = 0; i < count; ++i) ::dup2(moved[i], kFirstHandedDownFd + i);
  if (::close_range(above, ~0U, 0) != 0) {
    for (int fd = above; fd < 65536; ++fd) ::close(fd);
  }
  if (pidDigits) {
    char digits[24];
    int n = 0;
    for (pid_t p = ::getpid(); p > 0 || n == 0; p /= 10)
      digits[n++] = static_cast<char>('0' + p % 10);
    while (n > 0) *pidDigits++ = digits[--n];
    *pidDigits = '\0';
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(exe, argv, envp);
  ::_exit(127);
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Reaps `pid`, waiting at most `grace` before killing it. Gives its wait status.
int Reap(pid_t pid, milliseconds grace) {
  const auto end = Clock::now() + grace;
  int status = 0;
  while (Clock::now() < end) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return status;
    std::this_thread::sleep_for(milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int RemainingMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 20));
}

void CloseIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

CheckResult CheckConfiguration(const std::string& exe, const std::vector<std::string>& args,
                               milliseconds limit) {
  std::vector<std::string> problems;
  std::vector<std::string> argv;
  argv.push_back(args.empty() ? exe : args.front());
  argv.emplace_back("-check");
  if (!args.empty()) argv.insert(argv.end(), args.begin() + 1, args.end());
  std::vector<std::string> env = InheritedEnvironment(/*keepNotifySocket=*/false);
  std::vector<char*> argp = Pointers(argv), envp = Pointers(env);

  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) {
    problems.push_back("cannot run the configuration check: pipe: " + ErrnoText(errno));
    return Fail(std::move(problems));
  }
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ChildDescriptors fds{.in = devNull, .out = devNull, .err = err[1], .placed = {}};
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(exe.c_str(), argp.data(), envp.data(), fds, nullptr);
  const int forkErrno = errno;
  ::close(err[1]);
  CloseIfOpen(devNull);
  if (pid < 0) {
    ::close(err[0]);
    problems.push_back("cannot run the configuration check: fork: " + ErrnoText(forkErrno));
    return Fail(std::move(problems));
  }

  // Read until the check closes its standard error (it has ended) or the time is up.
  std::string text;
  const auto end = Clock::now() + limit;
  bool ended = false;
  while (Clock::now() < end) {
    pollfd p{err[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, RemainingMs(end));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    if (text.size() < kCheckOutputLimit)
      text.append(buf, std::min<std::size_t>(n, kCheckOutputLimit - text.size()));
  }
  ::close(err[0]);
  if (!ended) ::kill(pid, SIGKILL);
  const int status = Reap(pid, ended ? kExitGrace : milliseconds(0));

  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) problems.push_back(std::move(line));
    start = nl + 1;
  }
  if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (!ended) {
    problems.push_back("the configuration check did not end within " +
                       std::to_string(limit.count()) + " ms");
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 1 || problems.empty()) {
    problems.push_back("the configuration check ended with " + StatusText(status));
  }
  return Fail(std::move(problems));
}

StartedSuccessor StartSuccessor(const std::string& exe, const std::vector<std::string>& args,
                                const HandedDown& sockets, milliseconds limit,
                                const std::function<bool()>& abandon) {
  std::vector<std::string> argv = args.empty() ? std::vector<std::string>{exe} : args;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    return Fail("pipe: " + ErrnoText(errno));
  }
  ChildDescriptors fds;
  fds.placed.push_back(sockets.listenFd);
  std::string names = "http";
  if (sockets.metricsFd >= 0) {
    fds.placed.push_back(sockets.metricsFd);
    names += ":metrics";
  }
  fds.placed.push_back(ready[1]);
  const int readyInChild = kFirstHandedDownFd + static_cast<int>(fds.placed.size()) - 1;

  std::vector<std::string> env = InheritedEnvironment(/*keepNotifySocket=*/true);
  env.push_back("LISTEN_FDS=" + std::to_string(fds.placed.size() - 1));
  env.push_back("LISTEN_FDNAMES=" + names);
  env.push_back(std::string(kReadyFdVariable) + "=" + std::to_string(readyInChild));
  // The child writes its own process id here, which only it knows before exec.
  env.push_back("LISTEN_PID=" + std::string(24, ' '));
  char* pidDigits = env.back().data() + std::strlen("LISTEN_PID=");
  std::vector<char*> argp = Pointers(argv), envp = Pointers(env);

  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(exe.c_str(), argp.data(), envp.data(), fds, pidDigits);
  const int forkErrno = errno;
  ::close(ready[1]);
  if (pid < 0) {
    ::close(ready[0]);
    return Fail("fork: " + ErrnoText(forkErrno));
  }

  const auto end = Clock::now() + limit;
  enum { kWaiting, kReady, kEnded, kAbandoned } state = kWaiting;
  while (state == kWaiting && Clock::now() < end) {
    if (abandon && abandon()) {
      state = kAbandoned;
      break;
    }
    pollfd p{ready[0], POLLIN, 0};
    const int n = ::poll(&p, 1, RemainingMs(end));
    if (n <= 0) continue;
    char byte;
    const ssize_t got = ::read(ready[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    state = got > 0 ? kReady : kEnded;
  }
  ::close(ready[0]);
  if (state == kReady) return pid;
  if (state == kEnded) {
    return Fail("the new process ended with " + StatusText(Reap(pid, kExitGrace)) +
                " before it was ready");
  }
  ::kill(pid, SIGKILL);
  Reap(pid, milliseconds(0));
  return Fail(state == kAbandoned ? "the proxy began to shut down"
                                  : "the new process was not ready within " +
                                        std::to_string(limit.count()) + " ms");
}

int TakeReadyDescriptor() {
  const char* text = std::getenv(kReadyFdVariable);
  if (!text) return -1;
  const std::string_view s(text);
  int fd = -1;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), fd);
  ::unsetenv(kReadyFdVariable);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || fd < kFirstHandedDownFd) return -1;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return fd;
}

void TellReady(int fd) {
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, "1", 1);
  ::close(fd);
}

bool Reload(const ReloadOptions& options, HandedDown sockets, const logging::FieldLogger& log,
            const ServiceNotifier& notifier, web::Shutdown& shutdown,
            const std::function<void()>& handOver) {
  notifier.Send("RELOADING=1\n" + MonotonicUsecField());
  log.Info("reloading");
  const auto done = [&](bool tookOver) {
    CloseIfOpen(sockets.listenFd);
    CloseIfOpen(sockets.metricsFd);
    if (!tookOver) notifier.Send("READY=1");
    return tookOver;
  };

  const CheckResult check = CheckConfiguration(options.exe, options.args, options.checkLimit);
  if (!check) {
    for (const std::string& problem : check.error()) log.Error("configuration problem: " + problem);
    log.Error("reload refused: the configuration has problems; serving on as before");
    return done(false);
  }

  const StartedSuccessor next =
      StartSuccessor(options.exe, options.args, sockets, options.readyLimit,
                     [&shutdown] { return shutdown.Draining(); });
  if (!next) {
    log.Error("reload failed: " + next.error().text + "; serving on as before");
    return done(false);
  }
  // The service manager hears of the new main process before this one can end: a main process
  // that ends first would stop the service.
  notifier.Send("MAINPID=" + std::to_string(*next) + "\nREADY=1");
  if (handOver) handOver();
  log.LogWith(logging::kInfo, "reloaded", {{"pid", static_cast<int64_t>(*next)}});
  log.LogWith(logging::kInfo, "shutting down", {{"signal", "SIGHUP"}});
  // A stop asked for meanwhile has begun this process's drain; the new one drains as well.
  if (!shutdown.DrainIfServing()) ::kill(*next, SIGTERM);
  return done(true);
}

}  // namespace tarnwell::proxy
