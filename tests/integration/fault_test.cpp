// Faults and load against the real tarnwell-proxy: the agent killed, stopped and restarted, the
// backend refused, killed in the middle of its responses and stopped, slow-header clients, and
// 10,000 idle keep-alive connections. Every test measures the proxy's open descriptors and
// resident memory after a warm-up and again once the fault has passed and the load has stopped,
// and prints one "[ FIGURES  ]" line with what it sent, what failed and what the proxy held.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "support/nginx.h"
#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/scripted_agent.h"
#include "support/scripted_peer.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kFdSlack = 2;
constexpr int kPool = 4;                 // agent and backend connections kept per worker
constexpr int kLoadClients = 2 * kPool;  // the usual load: as many clients as both workers keep

// nginx answering every path with a small body; keep-alive connections are never recycled, so the
// proxy's idle backend connections only change when the proxy changes them.
constexpr const char* kNginxOk =
    "    keepalive_requests 1000000;\n    location / { return 200 \"ok\\n\"; }\n";

long Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// The process's sockets grouped by kind, state and peer, to say what a descriptor count is made of.
std::string SocketSummary(pid_t pid, int listenPort) {
  std::map<std::string, int> groups;
  std::istringstream in(RunCommand("ss -tanpx 2>/dev/null"));
  const std::string tag = "pid=" + std::to_string(pid) + ",";
  const std::string listenSuffix = ":" + std::to_string(listenPort);
  for (std::string line; std::getline(in, line);) {
    if (line.find(tag) == std::string::npos) continue;
    std::istringstream f(line);
    std::string netid, state, recvQ, sendQ, local, peer;
    f >> netid >> state >> recvQ >> sendQ >> local >> peer;
    std::string key = netid + " " + state;
    if (netid == "tcp" && state != "LISTEN") {
      key += local.ends_with(listenSuffix) ? " client" : " to " + peer.substr(peer.rfind(':'));
    }
    ++groups[key];
  }
  std::string out;
  for (const auto& [key, n] : groups)
    out += (out.empty() ? "" : "; ") + key + " x" + std::to_string(n);
  return out;
}

// Children started from here inherit the raised limit; the proxy sizes max_connections from it.
void RaiseFdLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

void Report(const std::string& line) {
  std::cout << "[ FIGURES  ] " << line << std::endl;
  ::testing::Test::RecordProperty("figures", line);
}

bool UnixConnectable(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Polls `ready` every 10 ms until it holds or `limit` has passed.
bool WaitFor(const std::function<bool()>& ready, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A process started by a test (the agent, nginx again, a load tool) with standard output and
// error in one file and no descriptor of the test process; killed when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, std::string outPath) : out_(std::move(outPath)) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(o, 2);
      close_range(3, ~0U, 0);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int sig) const {
    if (!reaped_) kill(pid_, sig);
  }
  void Kill() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }
  // Waits for the process to end by itself; false when it still runs after `limit`.
  bool Wait(milliseconds limit) {
    return WaitFor(
        [this] { return reaped_ || (reaped_ = waitpid(pid_, nullptr, WNOHANG) == pid_); }, limit);
  }
  std::string Output() const { return ReadWholeFile(out_); }
  pid_t Pid() const { return pid_; }

 private:
  std::string out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// tarnwell-agent on a Unix socket with no rules: every question is answered "no match". Start()
// may be called again after Kill(), on the same socket path.
class Agent {
 public:
  explicit Agent(const std::string& dir) : socket(dir + "/agent.sock"), dir_(dir) {
    std::ofstream(dir_ + "/rules.yaml") << "rules: []\n";
  }
  bool Start() {
    proc_.emplace(std::vector<std::string>{TARNWELL_AGENT_BIN, "--rules", dir_ + "/rules.yaml",
                                           "--listen", socket},
                  dir_ + "/agent." + std::to_string(starts_++) + ".out");
    return WaitFor([this] { return UnixConnectable(socket); }, 10s);
  }
  void Kill() { proc_->Kill(); }
  void Signal(int sig) const { proc_->Signal(sig); }
  std::string Output() const { return proc_ ? proc_->Output() : ""; }

  const std::string socket;

 private:
  std::string dir_;
  int starts_ = 0;
  std::optional<Child> proc_;
};

struct WrkResult {
  long requests = -1;
  long non2xx = 0;
  long socketErrors = 0;
  std::string output;
};

// wrk with 2 threads against `url` for `seconds`, running while the test acts on the peers.
class Wrk {
 public:
  Wrk(const std::string& url, int seconds, int connections, const std::string& outPath)
      : seconds_(seconds),
        proc_({"/usr/bin/wrk", "-t2", "-c" + std::to_string(connections),
               "-d" + std::to_string(seconds) + "s", "--timeout", "5s", url},
              outPath) {}

  WrkResult Finish() {
    WrkResult r;
    if (!proc_.Wait(std::chrono::seconds(seconds_ + 15))) proc_.Kill();
    r.output = proc_.Output();
    std::smatch m;
    if (std::regex_search(r.output, m, std::regex(R"((\d+) requests in )")))
      r.requests = std::stol(m[1]);
    if (std::regex_search(r.output, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))")))
      r.non2xx = std::stol(m[1]);
    if (std::regex_search(
            r.output, m,
            std::regex(
                R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
      for (int i = 1; i <= 4; ++i) r.socketErrors += std::stol(m[i]);
    }
    return r;
  }

 private:
  int seconds_;
  Child proc_;
};

struct Outcome {
  int status = 0;  // 0: no complete response
  Clock::time_point sent;
  milliseconds latency{0};
  std::string decision;  // the Tarnwell-Status header
};

// Sends GET `path` on the keep-alive connection `fd` (opening one when it is -1) and reads the
// whole response. After a failure or "Connection: close" the connection is closed and fd is -1.
Outcome Get(int port, int& fd, const std::string& path, milliseconds limit = 10s) {
  Outcome o;
  o.sent = Clock::now();
  if (fd < 0) fd = Connect(port);
  std::string buf;
  const bool ok =
      fd >= 0 && SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: fault.test\r\n\r\n") &&
      ReadUntil(
          fd, buf, [](const std::string& b) { return MessageEnd(b, false) != std::string::npos; },
          limit);
  o.latency = std::chrono::duration_cast<milliseconds>(Clock::now() - o.sent);
  std::string head;
  if (ok) {
    o.status = std::atoi(buf.c_str() + 9);
    head = buf.substr(0, buf.find("\r\n\r\n") + 2);
    o.decision = HeaderValue(head, "Tarnwell-Status").value_or("");
  }
  if (fd >= 0 && (!ok || Lower(HeaderValue(head, "Connection").value_or("")) == "close")) {
    close(fd);
    fd = -1;
  }
  return o;
}

// `threads` clients sending `perThread` requests each, one after another on a keep-alive
// connection.
std::vector<Outcome> Burst(int port, int threads, int perThread, const std::string& path) {
  std::vector<Outcome> all;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      std::vector<Outcome> mine;
      int fd = -1;
      for (int i = 0; i < perThread; ++i) mine.push_back(Get(port, fd, path));
      if (fd >= 0) close(fd);
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) t.join();
  return all;
}

long CountIf(const std::vector<Outcome>& v, const std::function<bool(const Outcome&)>& pred) {
  return std::count_if(v.begin(), v.end(), pred);
}

// `threads` clients sending GET `path` one after another on keep-alive connections until Stop().
class Load {
 public:
  Load(int port, int threads, std::string path) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, path] {
        int fd = -1;
        while (!stop_) {
          Outcome o = Get(port, fd, path);
          if (o.status == 0) std::this_thread::sleep_for(10ms);
          std::lock_guard lock(mu_);
          outcomes_.push_back(std::move(o));
        }
        if (fd >= 0) close(fd);
      });
    }
  }
  ~Load() { Stop(); }
  std::vector<Outcome> Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
};

// Reads until the peer closes the connection; false when it is still open after `limit`.
bool ReadToClose(int fd, std::string& buf, milliseconds limit) {
  const auto end = Clock::now() + limit;
  char tmp[65536];
  for (;;) {
    const long left = Ms(end - Clock::now());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return true;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

pid_t NginxPid(const Nginx& nginx) {
  return static_cast<pid_t>(std::atol(ReadWholeFile(nginx.dir + "/nginx.pid").c_str()));
}

struct Usage {
  int fds = 0;
  long rssKiB = 0;
};

std::string Figures(const Usage& before, const Usage& after) {
  return "fds " + std::to_string(before.fds) + "->" + std::to_string(after.fds) + ", RSS " +
         std::to_string(before.rssKiB) + "->" + std::to_string(after.rssKiB) + " KiB";
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { RaiseFdLimit(); }

  // Starts the proxy with `agentAddress` and the backend on `backendPort`; `yaml` adds flat keys.
  // Two workers, each with pools of kPool agent and backend connections: the agent pools are full
  // from the start and a load of 2 * kPool clients fills the backend pools, so the descriptors
  // measured after a warm-up at that concurrency are what the proxy holds at rest.
  void StartProxy(const std::string& agentAddress, int backendPort, const std::string& yaml) {
    port = FreePort();
    const std::string pool = std::to_string(kPool);
    home.WriteConfig(
        "agent.connect: " + agentAddress + "\nforward.port: " + std::to_string(backendPort) +
        "\nproxy.port: " + std::to_string(port) +
        "\nproxy.threads: 2\nagent.pool_initial_connections: " + pool +
        "\nagent.pool_max_connections: " + pool +
        "\nforward.max_idle_connections_per_host: " + pool + "\nproxy.expose.debug: true\n" + yaml);
    proc.emplace(home);
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  std::string Path(const std::string& name) const { return home.path + "/" + name; }

  Usage Measure() const { return {proc->OpenFds(), proc->RssKiB()}; }
  // Warms up with four times the usual concurrency, which fills every pool to its limit, then
  // measures the baseline and notes what its sockets are for a later failure message.
  Usage WarmUp(const std::string& path = "/") {
    Burst(port, 4 * kLoadClients, 25, path);
    baseSockets = SocketSummary(proc->Pid(), port);
    return Measure();
  }
  // Once the load has stopped, closed connections are noticed within moments: waits for the
  // descriptors to come back to `base`, bounded.
  Usage Settle(const Usage& base) const {
    if (WaitFor([&] { return proc->OpenFds() <= base.fds + kFdSlack; }, 10s))
      WaitFor([&] { return proc->OpenFds() <= base.fds; }, 1s);
    return Measure();
  }
  void ExpectBackToBase(const Usage& base, const Usage& after) const {
    EXPECT_LE(after.fds, base.fds + kFdSlack)
        << "descriptors leaked: " << Figures(base, after) << "\nbaseline sockets: " << baseSockets
        << "\nsockets now: " << SocketSummary(proc->Pid(), port);
    EXPECT_LE(after.rssKiB, base.rssKiB + kRssSlackKiB)
        << "resident memory grew: " << Figures(base, after);
  }

  void AgentKilledUnderLoad(bool passthrough);

  TempHome home;
  int port = 0;
  std::optional<ProxyProcess> proc;
  std::string baseSockets;
};

// The agent killed (SIGKILL) under wrk load and started again on the same socket: with
// passthrough every request is still answered by the backend, without it the gap is answered 503;
// either way the pool reconnects and every later request is decided by the new agent.
void FaultTest::AgentKilledUnderLoad(bool passthrough) {
  Nginx nginx(kNginxOk);
  ASSERT_TRUE(nginx.Up());
  Agent agent(home.path);
  ASSERT_TRUE(agent.Start()) << agent.Output();
  StartProxy(agent.socket, nginx.port,
             std::string("proxy.passthrough_when_unavailable: ") +
                 (passthrough ? "true" : "false") + "\n");
  const Usage base = WarmUp();

  Wrk wrk(Url("/"), 4, kLoadClients, Path("load.wrk"));
  std::this_thread::sleep_for(1s);
  agent.Kill();
  std::this_thread::sleep_for(300ms);
  int fd = -1;
  const Outcome gap = Get(port, fd, "/");
  if (fd >= 0) close(fd);
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(agent.Start()) << agent.Output();
  const WrkResult w = wrk.Finish();

  const std::vector<Outcome> burst = Burst(port, kLoadClients, 50, "/");
  const long decided =
      CountIf(burst, [](const Outcome& o) { return o.status == 200 && o.decision == "no-match"; });
  const Usage after = Settle(base);
  Report(std::string("agent killed, passthrough ") + (passthrough ? "on" : "off") +
         ": wrk requests " + std::to_string(w.requests) + ", non-2xx " + std::to_string(w.non2xx) +
         ", socket errors " + std::to_string(w.socketErrors) + "; in the gap " +
         std::to_string(gap.status) + " " + gap.decision + "; after restart " +
         std::to_string(decided) + "/" + std::to_string(burst.size()) + " decided by the agent; " +
         Figures(base, after));

  ASSERT_GT(w.requests, 0) << w.output;
  EXPECT_EQ(w.socketErrors, 0) << w.output;
  if (passthrough) {
    EXPECT_EQ(w.non2xx, 0) << w.output;
    EXPECT_EQ(gap.status, 200);
    EXPECT_EQ(gap.decision, "passthrough");
  } else {
    EXPECT_GT(w.non2xx, 0) << "the gap should have been answered 503\n" << w.output;
    EXPECT_LT(w.non2xx, w.requests) << w.output;
    EXPECT_EQ(gap.status, 503);
    EXPECT_EQ(gap.decision, "unavailable");
  }
  EXPECT_EQ(decided, static_cast<long>(burst.size())) << "the pool did not recover";
  ExpectBackToBase(base, after);
}

TEST_F(FaultTest, AgentKilledWithPassthrough) { AgentKilledUnderLoad(true); }
TEST_F(FaultTest, AgentKilledWithoutPassthrough) { AgentKilledUnderLoad(false); }

// The agent stopped (SIGSTOP) under load: its connections stay open and it answers nothing, so
// every question must end at agent.timeout_ms and the request be passed through; after SIGCONT
// the agent decides again.
TEST_F(FaultTest, AgentStoppedCostsOneTimeLimit) {
  constexpr long kTimeoutMs = 300;
  Nginx nginx(kNginxOk);
  ASSERT_TRUE(nginx.Up());
  Agent agent(home.path);
  ASSERT_TRUE(agent.Start()) << agent.Output();
  StartProxy(agent.socket, nginx.port, "agent.timeout_ms: " + std::to_string(kTimeoutMs) + "\n");
  const Usage base = WarmUp();

  Load load(port, kLoadClients, "/");
  std::this_thread::sleep_for(700ms);
  agent.Signal(SIGSTOP);
  const auto stoppedAt = Clock::now();
  std::this_thread::sleep_for(2s);
  agent.Signal(SIGCONT);
  const auto resumedAt = Clock::now();
  std::this_thread::sleep_for(700ms);
  const std::vector<Outcome> all = load.Stop();

  std::vector<Outcome> whileStopped;
  for (const Outcome& o : all)
    if (o.sent >= stoppedAt && o.sent < resumedAt) whileStopped.push_back(o);
  long maxMs = 0;
  for (const Outcome& o : whileStopped) maxMs = std::max<long>(maxMs, o.latency.count());
  const long failed = CountIf(all, [](const Outcome& o) { return o.status != 200; });
  const long passedThrough =
      CountIf(whileStopped, [](const Outcome& o) { return o.decision == "passthrough"; });

  // The agent first works through what queued up while it was stopped.
  int fd = -1;
  const bool answering = WaitFor([&] { return Get(port, fd, "/").decision == "no-match"; }, 10s);
  if (fd >= 0) close(fd);
  const std::vector<Outcome> burst = Burst(port, kLoadClients, 50, "/");
  const long decided = CountIf(burst, [](const Outcome& o) { return o.decision == "no-match"; });
  const Usage after = Settle(base);
  Report("agent stopped: requests " + std::to_string(all.size()) + ", failed " +
         std::to_string(failed) + "; while stopped " + std::to_string(whileStopped.size()) +
         " sent, " + std::to_string(passedThrough) + " passed through, max latency " +
         std::to_string(maxMs) + " ms (limit " + std::to_string(kTimeoutMs) +
         " ms); after SIGCONT " + std::to_string(decided) + "/" + std::to_string(burst.size()) +
         " decided by the agent; " + Figures(base, after));

  EXPECT_EQ(failed, 0);
  ASSERT_FALSE(whileStopped.empty());
  EXPECT_GT(passedThrough, 0) << "the stop had no effect";
  EXPECT_LE(maxMs, kTimeoutMs + 1500) << "a request waited past the agent time limit";
  EXPECT_TRUE(answering) << "the agent never decided again after SIGCONT";
  EXPECT_EQ(decided, static_cast<long>(burst.size()));
  ExpectBackToBase(base, after);
}

// The backend gone (killed, nothing listening) under load: every request is answered 502, no
// socket is left behind by the failed dials, and once nginx is back on its port requests succeed.
TEST_F(FaultTest, BackendRefusedUnderLoadThenBack) {
  Nginx nginx(kNginxOk);
  ASSERT_TRUE(nginx.Up());
  Agent agent(home.path);
  ASSERT_TRUE(agent.Start()) << agent.Output();
  StartProxy(agent.socket, nginx.port, "");
  const Usage base = WarmUp();

  ASSERT_EQ(kill(NginxPid(nginx), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !nginx.Up(); }, 5s));
  const WrkResult down = Wrk(Url("/"), 2, kLoadClients, Path("down.wrk")).Finish();
  int fd = -1;
  const Outcome one = Get(port, fd, "/");
  if (fd >= 0) close(fd);

  Child again({"/usr/sbin/nginx", "-p", nginx.dir, "-c", nginx.dir + "/nginx.conf"},
              Path("nginx-again.out"));
  ASSERT_TRUE(WaitFor([&] { return nginx.Up(); }, 10s)) << again.Output();
  const std::vector<Outcome> burst = Burst(port, kLoadClients, 50, "/");
  const long ok = CountIf(burst, [](const Outcome& o) { return o.status == 200; });
  const Usage after = Settle(base);
  Report("backend refused: wrk requests " + std::to_string(down.requests) + ", non-2xx " +
         std::to_string(down.non2xx) + ", socket errors " + std::to_string(down.socketErrors) +
         "; single request " + std::to_string(one.status) + "; backend back " + std::to_string(ok) +
         "/" + std::to_string(burst.size()) + " ok; " + Figures(base, after));

  ASSERT_GT(down.requests, 0) << down.output;
  EXPECT_EQ(down.non2xx, down.requests) << down.output;
  EXPECT_EQ(down.socketErrors, 0) << down.output;
  EXPECT_EQ(one.status, 502);
  EXPECT_EQ(ok, static_cast<long>(burst.size()));
  ExpectBackToBase(base, after);
}

// A backend that answers every connection with a head announcing 1,000,000 bytes and the first
// 16 KiB of them, then holds the connection: killing it (closing its listener and every
// connection at once, as the end of a process does) cuts every response in flight.
class CuttingBackend {
 public:
  static constexpr std::size_t kAnnounced = 1'000'000;

  CuttingBackend()
      : answer_("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n" +
                std::string(16384, 'x')),
        peer_([this](PeerConnection& c) {
          if (c.ReadSome(20s) && c.Write(answer_, 20s)) c.Hold(60s);
        }) {
    port = peer_.port;
  }
  void Kill() { peer_.Stop(); }

  int port = 0;

 private:
  const std::string answer_;
  ScriptedPeer peer_;  // last: its threads end before the members they use
};

// The backend killed while 32 responses are half sent: every client sees its connection
// closed short of Content-Length, never a complete response, and every request is reported to
// the agent once.
TEST_F(FaultTest, BackendKilledMidResponse) {
  constexpr int kClients = 32;
  // Warm-up requests are redirected by the agent, so that they do not reach the backend.
  ScriptedAgent agent{false, [](const std::string& line, int) {
                        if (line.find(R"("request_uri":"/warm")") != std::string::npos &&
                            line.rfind("GET ", 0) == 0)
                          return AgentAction{"301|/elsewhere\n"};
                        return AgentAction{"null\n"};
                      }};
  CuttingBackend backend;
  StartProxy(agent.address, backend.port, "");
  const Usage base = WarmUp("/warm");

  struct Seen {
    int status = 0;
    std::size_t body = 0;
    bool complete = false, closed = false;
  };
  std::vector<Seen> seen(kClients);
  std::atomic<int> started{0};
  std::atomic<bool> killed{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const int fd = Connect(port);
      if (fd < 0) return;
      SendAll(fd, "GET /cut/" + std::to_string(i) + " HTTP/1.1\r\nHost: fault.test\r\n\r\n");
      std::string buf;
      ReadUntil(fd, buf, [](const std::string& b) {
        const auto end = b.find("\r\n\r\n");
        return end != std::string::npos && b.size() > end + 4;
      });
      ++started;
      WaitFor([&] { return killed.load(); }, 20s);
      seen[i].closed = ReadToClose(fd, buf, 10s);
      close(fd);
      const auto headEnd = buf.find("\r\n\r\n");
      if (buf.size() > 12) seen[i].status = std::atoi(buf.c_str() + 9);
      seen[i].body = headEnd == std::string::npos ? 0 : buf.size() - headEnd - 4;
      seen[i].complete = MessageEnd(buf, false) != std::string::npos;
    });
  }
  const bool allStarted = WaitFor([&] { return started == kClients; }, 20s);
  backend.Kill();
  killed = true;
  for (auto& t : clients) t.join();

  const auto cutLogs = [&] {
    std::vector<std::string> out;
    for (const auto& l : agent.Lines())
      if (l.rfind("LOG ", 0) == 0 && l.find(R"("request_uri":"/cut/)") != std::string::npos)
        out.push_back(l);
    return out;
  };
  WaitFor([&] { return cutLogs().size() >= kClients; }, 5s);
  const std::vector<std::string> logs = cutLogs();
  std::map<std::string, int> reported;
  for (const auto& l : logs) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"("status_code":(-?\d+))"))) ++reported[m[1]];
  }
  std::string reportedText;
  int reportedSuccess = 0;
  for (const auto& [status, n] : reported) {
    reportedText += (reportedText.empty() ? "" : ", ") + std::to_string(n) + "x " + status;
    if (status.size() == 3 && status[0] == '2') reportedSuccess += n;
  }

  int afterKill = -1;
  {
    int fd = -1;
    afterKill = Get(port, fd, "/after").status;
    if (fd >= 0) close(fd);
  }
  const Usage after = Settle(base);
  const long cut = std::count_if(seen.begin(), seen.end(), [](const Seen& s) {
    return s.status == 200 && s.closed && !s.complete && s.body < CuttingBackend::kAnnounced;
  });
  Report("backend killed mid-response: " + std::to_string(kClients) + " requests, " +
         std::to_string(cut) + " cut short and closed, " +
         std::to_string(
             std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.complete; })) +
         " complete; reported to the agent: " + reportedText + "; next request " +
         std::to_string(afterKill) + "; " + Figures(base, after));

  ASSERT_TRUE(allStarted) << "not every response had started when the backend was killed";
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(seen[i].status, 200) << i;
    EXPECT_TRUE(seen[i].closed) << i << ": the connection stayed open after the cut";
    EXPECT_FALSE(seen[i].complete) << i << ": a cut response looked complete";
    EXPECT_LT(seen[i].body, CuttingBackend::kAnnounced) << i;
  }
  EXPECT_EQ(logs.size(), static_cast<std::size_t>(kClients)) << "each request is reported once";
  // The status line went out as 200, but no client got the response: reporting 200 would count
  // every cut response as served in the agent's access log.
  EXPECT_EQ(reportedSuccess, 0) << "cut responses reported to the agent as " << reportedText;
  EXPECT_EQ(afterKill, 502);
  ExpectBackToBase(base, after);
}

// nginx stopped (SIGSTOP) with requests in flight: there is no backend response time limit, so
// they are held; clients that give up meanwhile release their backend connection, and the others
// are answered once nginx resumes.
TEST_F(FaultTest, BackendStoppedHoldsRequestsUntilItResumes) {
  constexpr int kClients = kLoadClients, kGivingUp = kLoadClients / 2;
  Nginx nginx(kNginxOk);
  ASSERT_TRUE(nginx.Up());
  Agent agent(home.path);
  ASSERT_TRUE(agent.Start()) << agent.Output();
  StartProxy(agent.socket, nginx.port, "");
  const Usage base = WarmUp();

  const pid_t nginxPid = NginxPid(nginx);
  ASSERT_EQ(kill(nginxPid, SIGSTOP), 0);
  std::atomic<int> answered{0};
  std::atomic<bool> giveUp{false};
  std::vector<Outcome> outcomes(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      int fd = Connect(port);
      if (fd < 0) return;
      outcomes[i].sent = Clock::now();
      SendAll(fd, "GET /held HTTP/1.1\r\nHost: fault.test\r\n\r\n");
      std::string buf;
      const auto complete = [&](const std::string& b) {
        return MessageEnd(b, false) != std::string::npos;
      };
      if (i < kGivingUp) {
        ReadUntil(
            fd, buf, [&](const std::string& b) { return complete(b) || giveUp; }, 20s);
      } else {
        ReadUntil(fd, buf, complete, 20s);
      }
      outcomes[i].latency =
          std::chrono::duration_cast<milliseconds>(Clock::now() - outcomes[i].sent);
      if (complete(buf)) {
        outcomes[i].status = std::atoi(buf.c_str() + 9);
        ++answered;
      }
      close(fd);
    });
  }
  std::this_thread::sleep_for(1500ms);
  const int answeredWhileStopped = answered;
  giveUp = true;
  std::this_thread::sleep_for(500ms);
  const auto resumedAt = Clock::now();
  kill(nginxPid, SIGCONT);
  for (auto& t : clients) t.join();
  long heldOk = 0;
  long maxAfterResumeMs = 0;
  for (int i = kGivingUp; i < kClients; ++i) {
    if (outcomes[i].status == 200) ++heldOk;
    maxAfterResumeMs =
        std::max(maxAfterResumeMs, Ms(outcomes[i].sent + outcomes[i].latency - resumedAt));
  }

  const std::vector<Outcome> burst = Burst(port, kLoadClients, 50, "/");
  const long ok = CountIf(burst, [](const Outcome& o) { return o.status == 200; });
  const Usage after = Settle(base);
  Report("backend stopped: " + std::to_string(kClients) + " requests, " +
         std::to_string(answeredWhileStopped) + " answered while stopped, " +
         std::to_string(kGivingUp) + " given up, " + std::to_string(heldOk) + "/" +
         std::to_string(kClients - kGivingUp) + " answered 200 after SIGCONT (last after " +
         std::to_string(maxAfterResumeMs) + " ms); then " + std::to_string(ok) + "/" +
         std::to_string(burst.size()) + " ok; " + Figures(base, after));

  EXPECT_EQ(answeredWhileStopped, 0) << "requests were answered while the backend was stopped";
  EXPECT_EQ(heldOk, kClients - kGivingUp);
  EXPECT_LE(maxAfterResumeMs, 5000);
  EXPECT_EQ(ok, static_cast<long>(burst.size()));
  ExpectBackToBase(base, after);
}

// 1,000 slow-header connections (slowhttptest, 200 a second) against a 2 s header time limit
// while two normal clients keep sending requests: the normal requests all succeed, the slow
// connections are closed on time and their descriptors released.
TEST_F(FaultTest, SlowHeaderClientsDoNotStarveOthers) {
  Nginx nginx(kNginxOk);
  ASSERT_TRUE(nginx.Up());
  Agent agent(home.path);
  ASSERT_TRUE(agent.Start()) << agent.Output();
  StartProxy(agent.socket, nginx.port, "proxy.read_header_timeout_ms: 2000\n");
  const Usage base = WarmUp();

  Load load(port, 2, "/");
  Child slow({"/usr/bin/slowhttptest", "-H", "-c", "1000", "-i", "10", "-r", "200", "-l", "8", "-p",
              "3", "-u", Url("/")},
             Path("slowhttptest.out"));
  int peakFds = 0;
  const bool ended = WaitFor(
      [&] {
        peakFds = std::max(peakFds, proc->OpenFds());
        return slow.Wait(0ms);
      },
      25s);
  if (!ended) slow.Kill();
  const std::vector<Outcome> normal = load.Stop();
  const long failed = CountIf(normal, [](const Outcome& o) { return o.status != 200; });
  long maxMs = 0;
  for (const Outcome& o : normal) maxMs = std::max<long>(maxMs, o.latency.count());
  const Usage after = Settle(base);

  const std::string out =
      std::regex_replace(slow.Output(), std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
  // slowhttptest prints its connection counts every second: keep the last figures.
  std::string last;
  const auto lastStatus = out.rfind("slow HTTP test status");
  if (lastStatus != std::string::npos) {
    const std::string tail = out.substr(lastStatus);
    for (const char* key : {"connected", "error", "closed"}) {
      std::smatch m;
      if (std::regex_search(tail, m, std::regex(std::string(key) + R"(:\s+(\d+))")))
        last += (last.empty() ? "" : " ") + std::string(key) + " " + m[1].str();
    }
  }
  Report("slowloris: normal requests " + std::to_string(normal.size()) + ", failed " +
         std::to_string(failed) + ", max latency " + std::to_string(maxMs) +
         " ms; peak proxy fds " + std::to_string(peakFds) + "; slowhttptest " +
         (ended ? "ended" : "killed") + ", last status [" + last + "]; " + Figures(base, after));

  EXPECT_GT(normal.size(), 20u);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(peakFds, base.fds + 200) << "the slow connections never reached the proxy\n" << out;
  // 200 new connections a second, each closed 2 s later: about 400 held at once. Without the
  // header time limit they would pile up to the 1,000 of the test.
  EXPECT_LT(peakFds, base.fds + 700) << "slow connections were not closed in time\n" << out;
  ExpectBackToBase(base, after);
}

// 10,000 keep-alive connections, each served one request and then held idle: the proxy keeps them
// all open, each costs little memory, and closing them gives every descriptor back.
TEST_F(FaultTest, TenThousandIdleKeepAliveConnections) {
  constexpr int kConns = 10'000, kInFlight = kLoadClients;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < kConns + 1000)
    GTEST_SKIP() << "needs " << kConns + 1000 << " descriptors, the limit is " << rl.rlim_cur;
  Nginx nginx(kNginxOk);
  ASSERT_TRUE(nginx.Up());
  Agent agent(home.path);
  ASSERT_TRUE(agent.Start()) << agent.Output();
  StartProxy(agent.socket, nginx.port, "proxy.max_connections: 12000\n");
  const Usage base = WarmUp();

  // One thread and epoll: at most kInFlight connections are being opened and served at once.
  enum class State { kConnecting, kReading, kIdle, kFailed };
  struct Conn {
    int fd = -1;
    State state = State::kConnecting;
    std::string in;
  };
  std::vector<Conn> conns(kConns);
  const std::string request = "GET /idle HTTP/1.1\r\nHost: fault.test\r\n\r\n";
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  int next = 0, active = 0, done = 0, ok = 0;
  const auto startedAt = Clock::now();
  const auto deadline = startedAt + 90s;
  const auto fail = [&](Conn& c) {
    c.state = State::kFailed;
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    --active;
    ++done;
  };
  while (done < kConns && Clock::now() < deadline) {
    while (active < kInFlight && next < kConns) {
      Conn& c = conns[next];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(port));
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u32 = static_cast<uint32_t>(next);
      ++next;
      ++active;
      if (c.fd < 0 ||
          (connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
           errno != EINPROGRESS) ||
          epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
        fail(c);
      }
    }
    epoll_event events[256];
    const int n = epoll_wait(ep, events, 256, 100);
    for (int e = 0; e < n; ++e) {
      Conn& c = conns[events[e].data.u32];
      if (c.state == State::kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // The request is small enough for an empty send buffer.
        if (err != 0 || send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size())) {
          fail(c);
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = events[e].data.u32;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        c.state = State::kReading;
      } else if (c.state == State::kReading) {
        char buf[4096];
        const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          fail(c);
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(got));
        if (MessageEnd(c.in, false) == std::string::npos) continue;
        if (std::atoi(c.in.c_str() + 9) == 200) ++ok;
        c.state = State::kIdle;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        --active;
        ++done;
      }
    }
  }
  close(ep);
  const long openMs = Ms(Clock::now() - startedAt);
  // The report to the agent follows each response: let the last ones finish.
  std::this_thread::sleep_for(1s);
  const Usage held = Measure();
  // A connection the proxy closed reads as end of stream.
  int closedByProxy = 0;
  for (const Conn& c : conns) {
    if (c.state != State::kIdle) continue;
    pollfd p{c.fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0) ++closedByProxy;
  }
  for (Conn& c : conns)
    if (c.fd >= 0) close(c.fd);
  const Usage after = Settle(base);
  const double perConnKiB = static_cast<double>(held.rssKiB - base.rssKiB) / kConns;
  char perConn[32];
  std::snprintf(perConn, sizeof perConn, "%.2f", perConnKiB);
  Report("idle connections: " + std::to_string(kConns) + " opened in " + std::to_string(openMs) +
         " ms, " + std::to_string(ok) + " answered 200, " + std::to_string(closedByProxy) +
         " closed by the proxy while idle; held: fds " + std::to_string(held.fds) + ", RSS " +
         std::to_string(held.rssKiB) + " KiB, " + perConn +
         " KiB per connection; closed: " + Figures(base, after));

  EXPECT_EQ(ok, kConns);
  EXPECT_EQ(closedByProxy, 0);
  EXPECT_GE(held.fds, base.fds + kConns) << "the proxy did not hold every connection";
#ifdef TARNWELL_SANITIZED
  // Redzones around every allocation and their shadow memory.
  EXPECT_LT(perConnKiB, 128.0);
#else
  EXPECT_LT(perConnKiB, 32.0);
#endif
  EXPECT_LE(after.fds, base.fds + kFdSlack)
      << "baseline sockets: " << baseSockets
      << "\nsockets now: " << SocketSummary(proc->Pid(), port);
  // Freed connection memory may stay with the allocator: closing must not add to it.
  EXPECT_LE(after.rssKiB, held.rssKiB + kRssSlackKiB) << Figures(base, after);
}

}  // namespace
}  // namespace tarnwell::testing
