// The real tarnwell-agent: alone, spoken to over a raw socket with a temporary rules file, and
// behind the real tarnwell-proxy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/proxy_process.h"
#include "support/raw_http.h"

namespace tarnwell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A temporary directory holding the rules file, the socket and the outputs of one agent.
class AgentDir {
 public:
  AgentDir() {
    char tmpl[] = "/tmp/tarnwell-agent-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~AgentDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name) << text;
    return path + "/" + name;
  }
  std::string path;
};

// Runs tarnwell-agent with `args`, standard output and error captured to files.
class AgentProcess {
 public:
  AgentProcess(const AgentDir& dir, std::vector<std::string> args)
      : out_(dir.path + "/agent.stdout"), err_(dir.path + "/agent.stderr") {
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(TARNWELL_AGENT_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(TARNWELL_AGENT_BIN, argv.data());
      _exit(127);
    }
  }
  ~AgentProcess() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }

  // Waits until the Unix socket accepts connections; false when the process ends first.
  bool WaitListening(const std::string& socketPath) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socketPath.c_str());
      const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      if (ok) return true;
      if (Exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The exit status once the process has ended by itself, or -1 after the limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Exited() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

  void Signal(int sig) const { kill(pid_, sig); }
  std::string Stdout() const { return ReadWholeFile(out_); }
  std::string Stderr() const { return ReadWholeFile(err_); }

 private:
  bool Exited() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  std::string out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// One long-lived connection to the agent's Unix socket.
class AgentConnection {
 public:
  explicit AgentConnection(const std::string& socketPath) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socketPath.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~AgentConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) { return SendAll(fd_, bytes); }
  // Ends both directions; a Send or ReadLine in progress returns.
  void Shutdown() { shutdown(fd_, SHUT_RDWR); }
  // Ends the sending direction, as a peer does after its last line.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  // Whether the agent ends the connection (within 5 s) with nothing more to read.
  bool ReadsEnd() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char tmp[256];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n == 0) return pending_.empty();
      if (n < 0) return false;
      pending_.append(tmp, static_cast<std::size_t>(n));
    }
    return false;
  }

  // The next answer line without its line feed; "<no answer>" when none arrives in time.
  std::string ReadLine() {
    ReadUntil(fd_, pending_,
              [](const std::string& b) { return b.find('\n') != std::string::npos; });
    const std::size_t nl = pending_.find('\n');
    if (nl == std::string::npos) return "<no answer>";
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return line;
  }

  std::string Ask(const std::string& requestLine) {
    if (!Send(requestLine + "\n")) return "<send failed>";
    return ReadLine();
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A GET line as the proxy writes it.
std::string Get(const std::string& uri, const std::string& host = "example.com",
                const std::string& scheme = "http", bool useJson = true) {
  return std::string("GET {\"use_json\":") + (useJson ? "true" : "false") + R"(,"host":")" + host +
         R"(","request_uri":")" + uri + R"(","user_agent":"ua","referer":"","scheme":")" + scheme +
         "\"}";
}

constexpr const char* kRules = R"(rules:
  - path: /old
    status: 301
    to: /new
  - path: /gone
    status: 410
  - prefix: /docs/
    status: 302
    to: https://docs.example.com/
    query: drop
  - prefix: /shop
    host: shop.example.com
    scheme: https
    status: 308
    to: /store
  - regex: '/blog/(\d{4})/(?P<slug>[^/]+)'
    status: 301
    to: /posts/$1/${slug}?src=blog
)";

class AgentTest : public ::testing::Test {
 protected:
  // Starts the agent on a socket in the temporary directory with `rules` and `extra` arguments.
  void Start(const std::string& rules = kRules, std::vector<std::string> extra = {}) {
    rulesPath = dir.Write("rules.yaml", rules);
    socketPath = dir.path + "/agent.sock";
    std::vector<std::string> args = {"--rules", rulesPath, "--listen", socketPath};
    args.insert(args.end(), extra.begin(), extra.end());
    agent.emplace(dir, args);
    ASSERT_TRUE(agent->WaitListening(socketPath)) << agent->Stderr();
  }

  AgentDir dir;
  std::string rulesPath, socketPath;
  std::optional<AgentProcess> agent;
};

// Every kind of rule, restrictions, captures, query handling, 410 and no match, each exact
// answer line, all on one connection.
TEST_F(AgentTest, AnswersEachRuleKindWithExactLines) {
  Start();
  AgentConnection conn(socketPath);
  ASSERT_TRUE(conn.Connected());
  struct Case {
    std::string request, answer;
  };
  const std::vector<Case> cases = {
      {Get("/old"), R"({"status_code":301,"location":"/new"})"},
      {Get("/old?a=1&b=2"), R"({"status_code":301,"location":"/new?a=1\u0026b=2"})"},
      {Get("http://example.com/old?x=1"), R"({"status_code":301,"location":"/new?x=1"})"},
      {Get("/old/"), "null"},
      {Get("/gone?x=1"), R"({"status_code":410,"location":""})"},
      // Every spelling of the path that the backend would serve as /gone.
      {Get("/%67one"), R"({"status_code":410,"location":""})"},
      {Get("//gone"), R"({"status_code":410,"location":""})"},
      {Get("/./gone"), R"({"status_code":410,"location":""})"},
      {Get("/x/../gone"), R"({"status_code":410,"location":""})"},
      {Get("/%2Fgone"), "null"},
      {Get("/docs/a/b?x=1"), R"({"status_code":302,"location":"https://docs.example.com/"})"},
      {Get("/shop/cart", "Shop.Example.com:8443", "https"),
       R"({"status_code":308,"location":"/store"})"},
      {Get("/shop/cart", "shop.example.com", "http"), "null"},
      {Get("/shop/cart", "other.example.com", "https"), "null"},
      {Get("/blog/2024/hello?p=2"),
       R"({"status_code":301,"location":"/posts/2024/hello?src=blog\u0026p=2"})"},
      {Get("/blog/2024/a<b>"),
       R"({"status_code":301,"location":"/posts/2024/a\u003cb\u003e?src=blog"})"},
      {Get("/blog/24/hello"), "null"},
      {Get("/nothing"), "null"},
      // A peer that does not take JSON answers gets the "code|location" form.
      {Get("/old?a=1", "example.com", "http", false), "301|/new?a=1"},
      {Get("/nothing", "example.com", "http", false), ""},
      {R"(LOG {"use_json":true,"status_code":301,"host":"example.com","request_uri":"/old","user_agent":"ua","referer":"","scheme":"http"})",
       "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(conn.Ask(c.request), c.answer) << c.request;
}

// Lines that are not request lines get "null" each, and the connection goes on; several lines in
// one write get one answer each, in order.
TEST_F(AgentTest, MalformedLinesAreAnsweredAndTheConnectionStays) {
  Start();
  AgentConnection conn(socketPath);
  ASSERT_TRUE(conn.Connected());
  const std::vector<std::string> malformed = {
      "garbage",
      "",
      "GET",
      "GET not json",
      "GET []",
      "GET null",
      R"(GET {"use_json":true,"host":1})",
      R"(GET {"use_json":"yes"})",
      R"(GET {"use_json":true,"request_uri":"/old"} trailing)",
      R"(PUT {"use_json":true,"request_uri":"/old"})",
      "GET {\"use_json\":true,\"request_uri\":\"/old",
  };
  for (const std::string& line : malformed) {
    EXPECT_EQ(conn.Ask(line), "null") << line;
    EXPECT_EQ(conn.Ask(Get("/old")), R"({"status_code":301,"location":"/new"})")
        << "after " << line;
  }
  // Unknown members are skipped whatever they hold; a repeated member's last value counts.
  EXPECT_EQ(
      conn.Ask(
          R"(GET {"use_json":true,"extra":{"a":[1,{"b":null}]},"request_uri":"/x","request_uri":"/old"})"),
      R"({"status_code":301,"location":"/new"})");
  // Pipelined lines, and a line longer than the agent's first buffer.
  ASSERT_TRUE(conn.Send(Get("/old") + "\nnonsense\n" + Get("/nothing") + "\n" +
                        Get("/old?" + std::string(100000, 'q')) + "\n"));
  EXPECT_EQ(conn.ReadLine(), R"({"status_code":301,"location":"/new"})");
  EXPECT_EQ(conn.ReadLine(), "null");
  EXPECT_EQ(conn.ReadLine(), "null");
  EXPECT_EQ(conn.ReadLine(),
            R"({"status_code":301,"location":"/new?)" + std::string(100000, 'q') + "\"}");
  // Logged at most once a second, with the count so far.
  const std::string err = agent->Stderr();
  EXPECT_THAT(err, HasSubstr("msg=\"malformed request line, answered null\""));
  EXPECT_THAT(err, HasSubstr("reason=\"unknown command\""));
  EXPECT_THAT(err, HasSubstr("total=1"));
}

// A peer that shuts its side of the connection right after its last line gets the answer, and
// then the end of the connection: the agent sees the end of stream that came with the line.
TEST_F(AgentTest, PeerThatShutsItsSideGetsTheAnswerThenTheEnd) {
  Start();
  AgentConnection conn(socketPath);
  ASSERT_TRUE(conn.Connected());
  // The agent waits for the line by then: the line and the end of stream come at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(conn.Send(Get("/old") + "\n"));
  conn.ShutdownWrite();
  EXPECT_EQ(conn.ReadLine(), R"({"status_code":301,"location":"/new"})");
  EXPECT_TRUE(conn.ReadsEnd());
}

// A peer that sends many lines before it reads any answer: the answers that the socket does not
// take at once wait for room, and all of them arrive whole and in order.
TEST_F(AgentTest, AnswersThatWaitForRoomArriveWholeAndInOrder) {
  Start();
  AgentConnection conn(socketPath);
  ASSERT_TRUE(conn.Connected());
  // Each answer is longer than the socket takes at once, so that writes end part of the way.
  constexpr int kLines = 12;
  const std::string pad(300000, 'q');
  std::string lines;
  for (int i = 0; i < kLines; ++i) lines += Get("/old?n=" + std::to_string(i) + pad) + "\n";
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = conn.Send(lines); });
  // Nothing is read for a while: the agent's writes fill the socket and wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool inOrder = true;
  for (int i = 0; i < kLines && inOrder; ++i) {
    const std::string want =
        R"({"status_code":301,"location":"/new?n=)" + std::to_string(i) + pad + "\"}";
    inOrder = conn.ReadLine() == want;
    EXPECT_TRUE(inOrder) << "answer " << i << " is not the answer to line " << i;
  }
  // A sender stuck behind an agent that stopped reading is let go.
  if (!inOrder) conn.Shutdown();
  sender.join();
  EXPECT_TRUE(sent);
}

// Many connections at once, each with many exchanges, all answered right.
TEST_F(AgentTest, ServesManyConnectionsAtOnce) {
  Start(kRules, {"--threads", "3"});
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back([&, c] {
      AgentConnection conn(socketPath);
      for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(c * 1000 + i);
        if (conn.Ask(Get("/old?n=" + n)) != R"({"status_code":301,"location":"/new?n=)" + n + "\"}")
          ++wrong;
        if (conn.Ask(Get("/nothing/" + n)) != "null") ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// LOG lines become logfmt access-log lines, in a file that SIGHUP reopens after rotation.
TEST_F(AgentTest, AccessLogToAFileReopenedOnHangup) {
  const std::string logPath = dir.path + "/access.log";
  Start(kRules, {"--access-log", logPath});
  AgentConnection conn(socketPath);
  EXPECT_EQ(
      conn.Ask(
          R"(LOG {"use_json":true,"status_code":301,"host":"example.com","request_uri":"/a b?c=\"d\"","user_agent":"curl/8.0","referer":"","scheme":"https"})"),
      "null");
  auto waitFor = [](const std::string& path, const std::string& text) {
    for (int i = 0; i < 300 && ReadWholeFile(path).find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ReadWholeFile(path);
  };
  std::string log = waitFor(logPath, "\n");
  EXPECT_THAT(log,
              ::testing::MatchesRegex(
                  "time=\"?[0-9T:+Z-]+\"? status=301 host=example.com "
                  "uri=\"/a b\\?c=\\\\\"d\\\\\"\" scheme=https user_agent=curl/8.0 referer=\n"));

  std::filesystem::rename(logPath, logPath + ".1");
  agent->Signal(SIGHUP);
  // The reload is logged once the new file is open; wait for it before the next LOG line.
  for (int i = 0; i < 300 && agent->Stderr().find("rules reloaded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(
      conn.Ask(
          R"(LOG {"use_json":true,"status_code":404,"host":"h","request_uri":"/x","user_agent":"","referer":"","scheme":"http"})"),
      "null");
  log = waitFor(logPath, "status=404");
  EXPECT_THAT(log, HasSubstr("status=404 host=h uri=/x scheme=http user_agent= referer=\n"));
  EXPECT_THAT(log, Not(HasSubstr("status=301")));
  EXPECT_THAT(ReadWholeFile(logPath + ".1"), HasSubstr("status=301"));
}

// SIGHUP loads a changed rules file; one that does not load leaves the old rules answering, and
// the reason is logged with the file and the line.
TEST_F(AgentTest, HangupReloadsAndKeepsTheOldRulesOnError) {
  Start();
  AgentConnection conn(socketPath);
  EXPECT_EQ(conn.Ask(Get("/old")), R"({"status_code":301,"location":"/new"})");

  dir.Write("rules.yaml", "rules:\n  - path: /old\n    status: 302\n    to: /newer\n");
  agent->Signal(SIGHUP);
  std::string answer;
  for (int i = 0; i < 300; ++i) {
    answer = conn.Ask(Get("/old"));
    if (answer != R"({"status_code":301,"location":"/new"})") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answer, R"({"status_code":302,"location":"/newer"})");
  EXPECT_EQ(conn.Ask(Get("/gone")), "null");

  dir.Write("rules.yaml", "rules:\n  - path: /old\n    status: 305\n    to: /broken\n");
  agent->Signal(SIGHUP);
  for (int i = 0; i < 300 && agent->Stderr().find("keeping the old rules") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(agent->Stderr(),
              HasSubstr("msg=\"rules not reloaded, keeping the old rules\" error=\"" + rulesPath +
                        ":3: unknown status 305\""));
  EXPECT_EQ(conn.Ask(Get("/old")), R"({"status_code":302,"location":"/newer"})");
  AgentConnection fresh(socketPath);
  EXPECT_EQ(fresh.Ask(Get("/old")), R"({"status_code":302,"location":"/newer"})");
}

// --check, --help, a bad command line and a rules file refused at start.
TEST(AgentCommandLineTest, CheckHelpAndRefusals) {
  AgentDir dir;
  const std::string good = dir.Write("good.yaml", kRules);
  const std::string bad =
      dir.Write("bad.yaml", "rules:\n  - path: /a\n    status: 305\n    to: /b\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"--check", "--rules", good}, 0, "ok: 5 rules\n", ""},
      {{"--check", "--rules=" + bad}, 1, "", bad + ":3: unknown status 305\n"},
      {{"--rules", bad, "--listen", dir.path + "/s.sock"}, 1, "", bad + ":3: unknown status 305\n"},
      {{"--check", "--rules", dir.path + "/missing.yaml"},
       1,
       "",
       dir.path + "/missing.yaml: cannot open: No such file or directory\n"},
      {{"--frobnicate"},
       2,
       "",
       "tarnwell-agent: unknown option --frobnicate\nTry tarnwell-agent --help.\n"},
      {{"--threads", "0"},
       2,
       "",
       "tarnwell-agent: --threads must be a number from 1 to 256, not 0\nTry tarnwell-agent "
       "--help.\n"},
  };
  for (const Case& c : cases) {
    AgentProcess p(dir, c.args);
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    EXPECT_EQ(p.Stdout(), c.out) << c.args[0];
    EXPECT_EQ(p.Stderr(), c.err) << c.args[0];
  }
  AgentProcess help(dir, {"--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_THAT(help.Stdout(), HasSubstr("usage: tarnwell-agent"));
}

// A socket file left behind by an agent that is gone is replaced, the socket gets its mode, and
// the agent removes it when stopped; a live agent's socket or another file is never taken.
TEST(AgentListenTest, SocketFileHandling) {
  AgentDir dir;
  const std::string rules = dir.Write("rules.yaml", kRules);
  const std::string path = dir.path + "/agent.sock";
  {
    // A stale socket: bound, then closed without removing the file.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(fd);
  }
  {
    AgentProcess agent(dir, {"--rules", rules, "--listen", path, "--socket-mode", "0600"});
    ASSERT_TRUE(agent.WaitListening(path)) << agent.Stderr();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    AgentDir other;
    AgentProcess second(other, {"--rules", rules, "--listen", path});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_THAT(second.Stderr(), HasSubstr("another process is listening on " + path));
    EXPECT_EQ(AgentConnection(path).Ask(Get("/old")), R"({"status_code":301,"location":"/new"})");

    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  const std::string plain = dir.Write("plain-file", "keep me");
  AgentProcess refused(dir, {"--rules", rules, "--listen", plain});
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_THAT(refused.Stderr(), HasSubstr(plain + " exists and is not a socket"));
  EXPECT_EQ(ReadWholeFile(plain), "keep me");
}

// TCP: the same protocol on host:port.
TEST(AgentListenTest, ListensOnTcp) {
  AgentDir dir;
  const std::string rules = dir.Write("rules.yaml", kRules);
  const int port = FreePort();
  AgentProcess agent(dir, {"--rules", rules, "--listen", "127.0.0.1:" + std::to_string(port)});
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = Connect(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << agent.Stderr();
  ASSERT_TRUE(SendAll(fd, Get("/old") + "\n"));
  std::string answer;
  ReadUntil(fd, answer, [](const std::string& b) { return b.find('\n') != std::string::npos; });
  close(fd);
  EXPECT_EQ(answer, "{\"status_code\":301,\"location\":\"/new\"}\n");
}

// The proxy in front of a backend, asking the real agent: a rule redirects with the right
// Location, an unmatched path is forwarded, and both are in the agent's access log.
TEST(AgentWithProxyTest, RedirectsAndForwardsThroughTheRealProxy) {
  AgentDir dir;
  const std::string rules = dir.Write("rules.yaml", kRules);
  const std::string socketPath = dir.path + "/agent.sock";
  AgentProcess agent(dir, {"--rules", rules, "--listen", socketPath});
  ASSERT_TRUE(agent.WaitListening(socketPath)) << agent.Stderr();

  RecordingBackend backend([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nbackend");
  });
  TempHome home;
  const int port = FreePort();
  home.WriteConfig("agent:\n  connect: " + socketPath + "\n  pool_initial_connections: 1\n" +
                   "forward:\n  port: " + std::to_string(backend.port) + "\n" +
                   "proxy:\n  port: " + std::to_string(port) + "\n");
  ProxyProcess proxy(home);
  ASSERT_TRUE(proxy.WaitListening(port)) << proxy.Stderr();

  const Response redirect =
      Exchange(port, "GET /blog/2023/launch?ref=x HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(redirect.status, 301) << redirect.raw;
  EXPECT_EQ(redirect.Header("Location"), "/posts/2023/launch?src=blog&ref=x");
  for (const char* target : {"/gone", "/%67one", "//gone", "/./gone", "/x/../gone"}) {
    const Response gone =
        Exchange(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: example.com\r\n\r\n");
    EXPECT_EQ(gone.status, 410) << target << "\n" << gone.raw;
  }
  EXPECT_TRUE(backend.Requests().empty());

  const Response forwarded = Exchange(port, "GET /page?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(forwarded.status, 200) << forwarded.raw;
  EXPECT_EQ(forwarded.body, "backend");
  const auto requests = backend.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], ::testing::StartsWith("GET /page?q=1 HTTP/1.1\r\n"));

  std::string log;
  for (int i = 0; i < 300 && log.find("status=200") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = agent.Stdout();
  }
  EXPECT_THAT(log, HasSubstr("status=301 host=example.com uri=\"/blog/2023/launch?ref=x\""));
  EXPECT_THAT(log, HasSubstr("status=410 host=example.com uri=/gone"));
  EXPECT_THAT(log, HasSubstr("status=200 host=example.com uri=\"/page?q=1\""));
}

}  // namespace
}  // namespace tarnwell::testing
