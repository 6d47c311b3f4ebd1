#pragma once

// Runs the real tarnwell-proxy for a test: a temporary HOME holding .tarnwell/proxy.yaml, stdout
// and stderr captured to files, a free port picked at run time, and the process killed at the end.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::testing {

// A peer that closes early must make a test's write fail with EPIPE, not kill the test process.
inline const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binds `fd` to 127.0.0.1 on a port the kernel picks; gives that port.
inline int BindLoopback(int fd) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A listening TCP socket on 127.0.0.1 with a port picked by the kernel; gives the socket and sets
// `port`.
inline int ListenLoopback(int backlog, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  port = BindLoopback(fd);
  listen(fd, backlog);
  return fd;
}

// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int port = BindLoopback(fd);
  close(fd);
  return port;
}

inline bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// How much a proxy's resident memory may grow over a test before that counts as a leak. Under the
// address sanitizer freed memory waits in its quarantine and has shadow memory of its own, so
// resident memory grows with the traffic until the quarantine is full.
#ifdef TARNWELL_SANITIZED
constexpr long kRssSlackKiB = 512 * 1024;
#else
constexpr long kRssSlackKiB = 16 * 1024;
#endif

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/tarnwell-home-XXXXXX";
    path = mkdtemp(tmpl);
    std::system(("mkdir -p " + path + "/.tarnwell").c_str());
  }
  ~TempHome() { std::system(("rm -rf " + path).c_str()); }
  void WriteConfig(const std::string& yaml) const {
    std::ofstream(path + "/.tarnwell/proxy.yaml") << yaml;
  }
  std::string path;
};

class ProxyProcess {
 public:
  // Starts the proxy with `args` under HOME=home; does not wait for it. With `listenFd`, the
  // proxy gets that listening socket as descriptor 3, named by LISTEN_FDS and LISTEN_PID as a
  // service manager names the sockets it hands down; `logName` tells apart the logs of several
  // proxies in one home.
  ProxyProcess(const TempHome& home, std::vector<std::string> args = {},
               std::vector<std::string> env = {}, int listenFd = -1,
               const std::string& logName = "")
      : out_(home.path + "/stdout" + logName + ".txt"),
        err_(home.path + "/stderr" + logName + ".txt") {
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      if (listenFd >= 0) {
        // dup2 leaves the copy without close-on-exec; a socket already at 3 has it cleared.
        if (listenFd != 3)
          dup2(listenFd, 3);
        else
          fcntl(3, F_SETFD, 0);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
      }
      setenv("HOME", home.path.c_str(), 1);
      for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(TARNWELL_PROXY_BIN));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(TARNWELL_PROXY_BIN, argv.data());
      _exit(127);
    }
  }
  ~ProxyProcess() { Kill(); }

  // Waits until the port accepts connections or the process ends; false on either of the latter.
  bool WaitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (CanConnect(port)) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits for the process to end by itself; gives its exit status, or -1 after the limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

  void Kill() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
    }
  }

  pid_t Pid() const { return pid_; }
  std::string Stdout() const { return ReadWholeFile(out_); }
  std::string Stderr() const { return ReadWholeFile(err_); }

  // Descriptors the process holds open, from /proc.
  int OpenFds() const {
    DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
  }

  // Waits, bounded, until the descriptors are back to at most `fds` (the count once a test's
  // connections have all been closed); gives the count then.
  int SettleFds(int fds, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    int now = OpenFds();
    while (now > fds && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = OpenFds();
    }
    return now;
  }

  // Resident memory in KiB, from /proc.
  long RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// The descriptors and memory a proxy holds at rest, to compare after a test's traffic.
struct ResourceUse {
  int fds = 0;
  long rssKiB = 0;
};

inline ResourceUse AtRest(const ProxyProcess& proc) {
  return {proc.SettleFds(proc.OpenFds()), proc.RssKiB()};
}

// Once the traffic is over: waits (bounded) for the descriptors to come back to `base`, prints the
// figures and gives what did not come back, empty when all did.
inline std::string ResourcesNotBack(const ProxyProcess& proc, const ResourceUse& base) {
  const int fds = proc.SettleFds(base.fds);
  const long rss = proc.RssKiB();
  std::printf("proxy: fds %d -> %d, RSS %ld -> %ld KiB\n", base.fds, fds, base.rssKiB, rss);
  std::string problem;
  if (fds > base.fds + 2)
    problem += "descriptors left open: " + std::to_string(fds - base.fds) + "\n";
  if (rss > base.rssKiB + kRssSlackKiB)
    problem += "resident memory grew by " + std::to_string(rss - base.rssKiB) + " KiB\n";
  return problem;
}

}  // namespace tarnwell::testing
