// The real tarnwell-agent: alone, spoken to over a raw socket with a temporary rules file, and
// behind the real tarnwell-proxy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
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

// Runs tarnwell-agent with `args`, standard output and error captured to files; `maxFiles`, when
// not 0, is its descriptor limit.
class AgentProcess {
 public:
  AgentProcess(const AgentDir& dir, std::vector<std::string> args, rlim_t maxFiles = 0)
      : out_(dir.path + "/agent.stdout"), err_(dir.path + "/agent.stderr") {
    pid_ = fork();
    if (pid_ == 0) {
      if (maxFiles != 0) {
        const rlimit limit{maxFiles, maxFiles};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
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
  // Peak resident memory in KiB, from /proc.
  long PeakRssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }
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
  void Start(const std::string& rules = kRules, std::vector<std::string> extra = {},
             rlim_t maxFiles = 0) {
    rulesPath = dir.Write("rules.yaml", rules);
    socketPath = dir.path + "/agent.sock";
    std::vector<std::string> args = {"--rules", rulesPath, "--listen", socketPath};
    args.insert(args.end(), extra.begin(), extra.end());
    agent.emplace(dir, args, maxFiles);
    ASSERT_TRUE(agent->WaitListening(socketPath)) << agent->Stderr();
  }
  // The agent's standard error once it holds `text`, or after 5 s: the agent's log lines go out
  // from its log writer, a moment after what they tell of.
  std::string StderrOnceItHas(const std::string& text) {
    std::string err = agent->Stderr();
    for (int i = 0; i < 250 && err.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      err = agent->Stderr();
    }
    return err;
  }

  AgentDir dir;
  std::string rulesPath, socketPath;
  std::optional<AgentProcess> agent;
};

// Pipelined questions, several in one write, are answered in order behind their identifiers; a
// plain line among them is answered plainly, and one with a malformed identifier as a malformed
// line, without one.
TEST_F(AgentTest, PipelinedQuestionsAreAnsweredBehindTheirIdentifiers) {
  Start();
  AgentConnection conn(socketPath);
  ASSERT_TRUE(conn.Connected());
  ASSERT_TRUE(conn.Send("7 " + Get("/old") + "\n8 " + Get("/nothing") + "\n" + Get("/gone") +
                        "\n18446744073709551615 " + Get("/old", "example.com", "http", false) +
                        "\n07 " + Get("/old") + "\n9 LOG {\"use_json\":true}\n"));
  EXPECT_EQ(conn.ReadLine(), R"(7 {"status_code":301,"location":"/new"})");
  EXPECT_EQ(conn.ReadLine(), "8 null");
  EXPECT_EQ(conn.ReadLine(), R"({"status_code":410,"location":""})");
  EXPECT_EQ(conn.ReadLine(), "18446744073709551615 301|/new");
  EXPECT_EQ(conn.ReadLine(), "null");
  EXPECT_EQ(conn.ReadLine(), "9 null");
  EXPECT_THAT(StderrOnceItHas("leading zero"), HasSubstr("identifier with a leading zero"));
}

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

constexpr const char* kToNew = R"({"status_code":301,"location":"/new"})";

// A peer that opens idle connections as fast as it can does not lock out a new client: the agent
// holds no more connections than its descriptor limit leaves room for, and a new one closes the
// one that has gone longest without a line.
TEST_F(AgentTest, IdlePeersDoNotLockOutANewClient) {
  // 96 descriptors leave room for 56 connections beside the agent's own with two threads.
  Start(kRules, {"--threads", "2"}, 96);
  std::vector<std::unique_ptr<AgentConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<AgentConnection>(socketPath));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  AgentConnection fresh(socketPath);
  EXPECT_EQ(fresh.Ask(Get("/old")), kToNew);
  EXPECT_TRUE(idle.front()->ReadsEnd());
  const std::string err = agent->Stderr();
  EXPECT_THAT(err, HasSubstr("max_connections=56"));
  EXPECT_THAT(err,
              HasSubstr("msg=\"connection limit reached, closed the connection idle longest\""));
  EXPECT_THAT(err, Not(HasSubstr("cannot accept")));
}

// At the limit, the connection that goes is the one whose last line is oldest, whatever the order
// the connections came in.
TEST_F(AgentTest, ConnectionLimitClosesTheConnectionIdleLongest) {
  Start(kRules, {"--threads", "1", "--max-connections", "4"});
  std::vector<std::unique_ptr<AgentConnection>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<AgentConnection>(socketPath));
    ASSERT_EQ(conns.back()->Ask(Get("/old")), kToNew) << i;
  }
  // The first asks again, so the second is now the one idle longest.
  ASSERT_EQ(conns[0]->Ask(Get("/old")), kToNew);
  AgentConnection fifth(socketPath);
  EXPECT_EQ(fifth.Ask(Get("/old")), kToNew);
  EXPECT_TRUE(conns[1]->ReadsEnd());
  for (int i : {0, 2, 3}) EXPECT_EQ(conns[i]->Ask(Get("/old")), kToNew) << i;
  EXPECT_EQ(fifth.Ask(Get("/old")), kToNew);
}

// A connection that sends no line for the idle timeout is closed; one that keeps asking stays.
TEST_F(AgentTest, SilentConnectionsAreClosedAfterTheIdleTimeout) {
  Start(kRules, {"--idle-timeout", "1"});
  AgentConnection silent(socketPath), askedOnce(socketPath), asking(socketPath);
  ASSERT_EQ(askedOnce.Ask(Get("/old")), kToNew);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(asking.Ask(Get("/old")), kToNew) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(silent.ReadsEnd());
  EXPECT_TRUE(askedOnce.ReadsEnd());
  EXPECT_EQ(asking.Ask(Get("/old")), kToNew);
}

// A line begun must end within the line timeout, however steadily its bytes trickle in; a
// connection with no line begun is not held to it, and a line sent in pieces within it is
// answered.
TEST_F(AgentTest, LinesThatDoNotEndInTimeCloseTheConnection) {
  Start(kRules, {"--line-timeout", "0.5"});
  AgentConnection half(socketPath), trickle(socketPath), waiting(socketPath), pieces(socketPath);
  ASSERT_TRUE(half.Send("GET {\"use_json\":true"));
  const std::string line = Get("/old") + "\n";
  ASSERT_TRUE(pieces.Send(line.substr(0, 20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(pieces.Send(line.substr(20)));
  EXPECT_EQ(pieces.ReadLine(), kToNew);
  ASSERT_TRUE(trickle.Send("GET {"));
  for (int i = 0; i < 30 && trickle.Send(" "); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(half.ReadsEnd());
  EXPECT_TRUE(trickle.ReadsEnd());
  EXPECT_EQ(waiting.Ask(Get("/old")), kToNew);
  const std::string late =
      "msg=\"closed a connection whose line or answer did not get through in time\"";
  EXPECT_THAT(StderrOnceItHas(late), HasSubstr(late));
}

// A line longer than any the proxy writes (about 1.9 MiB) ends the connection without an answer;
// other connections go on.
TEST_F(AgentTest, LineLongerThanTheProxySendsClosesTheConnection) {
  Start();
  AgentConnection conn(socketPath);
  const std::string chunk(1 << 20, 'q');
  ASSERT_TRUE(conn.Send("GET {\"use_json\":true,\"request_uri\":\"/old?"));
  for (int i = 0; i < 3 && conn.Send(chunk); ++i) {
  }
  EXPECT_TRUE(conn.ReadsEnd());
  EXPECT_EQ(AgentConnection(socketPath).Ask(Get("/old")), kToNew);
  const std::string tooLong = "msg=\"request line longer than the proxy sends, connection closed\"";
  EXPECT_THAT(StderrOnceItHas(tooLong), HasSubstr(tooLong));
}

// Sixteen peers that each send 15 MiB without a line feed: each is closed at the line bound, and
// the agent's memory stays far below theirs (without the bound it held over 300 MiB).
TEST_F(AgentTest, PeersSendingEndlessLinesAreClosedAndMemoryStaysBounded) {
#ifdef TARNWELL_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory would be counted as the agent's";
#endif
  Start();
  constexpr int kPeers = 16;
  std::vector<std::unique_ptr<AgentConnection>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<AgentConnection>(socketPath));
  std::vector<std::thread> senders;
  const std::string chunk(1 << 20, 'q');
  for (auto& peer : peers) {
    senders.emplace_back([&chunk, &peer] {
      for (int i = 0; i < 15 && peer->Send(chunk); ++i) {
      }
    });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < kPeers; ++i) EXPECT_TRUE(peers[i]->ReadsEnd()) << i;
  const long peakMiB = agent->PeakRssKiB() / 1024;
  EXPECT_GT(peakMiB, 0);
  EXPECT_LT(peakMiB, 64) << "peak resident memory in MiB";
  EXPECT_EQ(AgentConnection(socketPath).Ask(Get("/old")), kToNew);
}

// Many long lines at once, each within the bound: those that find the shared budget for long
// lines spent are closed, the others are answered whole.
TEST_F(AgentTest, LongLinesAtOnceShareOneMemoryBudget) {
#ifdef TARNWELL_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory would be counted as the agent's";
#endif
  Start();
  constexpr int kPeers = 40;
  const std::string query(1500 * 1024, 'q');
  std::vector<std::unique_ptr<AgentConnection>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<AgentConnection>(socketPath));
  // Every peer holds most of its line in the agent before any line ends.
  std::vector<std::thread> senders;
  for (auto& peer : peers) {
    senders.emplace_back(
        [&query, &peer] { peer->Send("GET {\"use_json\":true,\"request_uri\":\"/old?" + query); });
  }
  for (auto& t : senders) t.join();
  int answered = 0, closed = 0;
  for (auto& peer : peers) {
    const std::string answer = peer->Ask("\"}");
    if (answer == R"({"status_code":301,"location":"/new?)" + query + "\"}") {
      ++answered;
    } else if (peer->ReadsEnd()) {
      ++closed;
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(closed, 0);
  EXPECT_EQ(answered + closed, kPeers);
  EXPECT_LT(agent->PeakRssKiB() / 1024, 96) << "peak resident memory in MiB";
  const std::string spent =
      "msg=\"long request lines hold all the memory they may, connection closed\"";
  EXPECT_THAT(StderrOnceItHas(spent), HasSubstr(spent));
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
  EXPECT_THAT(log, ::testing::MatchesRegex(
                       "time=\"?[0-9T:+Z-]+\"? status=301 host=example.com "
                       "uri=\"/a b\\?c=\\\\\"d\\\\\"\" scheme=https user_agent=curl/8.0 referer= "
                       "rule=\n"));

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
  // A report names the rule that gives the request the reported status; the same request with
  // another status (the proxy did not answer by the rule) names none.
  for (const char* status : {"410", "200"}) {
    EXPECT_EQ(
        conn.Ask(
            std::string(R"(LOG {"use_json":true,"status_code":)") + status +
            R"(,"host":"h","request_uri":"//gone?a","user_agent":"","referer":"","scheme":"http"})"),
        "null");
  }
  log = waitFor(logPath, "status=200");
  EXPECT_THAT(log, HasSubstr("status=410 host=h uri=\"//gone?a\" scheme=http user_agent= referer= "
                             "rule=\"" +
                             rulesPath + ":5\"\n"));
  EXPECT_THAT(log, HasSubstr("status=200 host=h uri=\"//gone?a\" scheme=http user_agent= referer= "
                             "rule=\n"));
  EXPECT_THAT(log, HasSubstr("status=404 host=h uri=/x scheme=http user_agent= referer= rule=\n"));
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

// --explain over a small rules file, through the binary: the rules passed over with the reason
// each did not match, the rule that matched and its answer, or no match; the exit status says
// which. A URL the proxy would never take, a bad URL and a bad rules file are refused.
TEST(AgentCommandLineTest, ExplainNamesTheRuleAndThoseItPassedOver) {
  AgentDir dir;
  const std::string rules = dir.Write("rules.yaml", R"(rules:
  - path: /old
    status: 301
    to: /new
  - prefix: /shop
    host: shop.example.com
    status: 308
    to: /store
  - path: /gone
    status: 410
  - regex: '/blog/(\d{4})/(?P<slug>[^/]+)'
    scheme: https
    status: 301
    to: /posts/$1/${slug}
)");
  const std::string bad = dir.Write("bad.yaml", "rules:\n  - path: /a\n    status: 305\n");
  const std::string old = rules + ":2: passed over: path /old: path differs\n";
  const std::string shop = rules + ":5: passed over: prefix /shop: ";
  const std::string gone = rules + ":9: passed over: path /gone: path differs\n";
  const std::string blog = rules + ":11: passed over: regex /blog/(\\d{4})/(?P<slug>[^/]+): ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"--explain", "/shop/cart?id=1", "--host", "SHOP.example.com:8080"},
       0,
       "request: host SHOP.example.com:8080, scheme http, path /shop/cart\n" + old + rules +
           ":5: matched: prefix /shop\nanswer: 308 /store?id=1\n"},
      {{"--explain=/shop/cart"},
       1,
       "request: host (none), scheme http, path /shop/cart\n" + old + shop +
           "rule is for host shop.example.com\n" + gone + blog +
           "regex does not match the path; rule is for scheme https\n"
           "answer: no rule matches; the proxy forwards the request to the backend\n"},
      {{"--explain", "/x/../%67one?a=1", "--host", "www.example.com"},
       0,
       "request: host www.example.com, scheme http, path /gone (sent as /x/../%67one)\n" + old +
           shop + "path does not begin with the prefix; rule is for host shop.example.com\n" +
           rules + ":9: matched: path /gone\nanswer: 410 gone\n"},
      // An absolute URL gives the host and the scheme; its fragment is never sent.
      {{"--explain", "HTTPS://www.example.com/blog/2024/hello?ref=mail#top"},
       0,
       "request: host www.example.com, scheme https, path /blog/2024/hello\n" + old + shop +
           "path does not begin with the prefix; rule is for host shop.example.com\n" + gone +
           rules + ":11: matched: regex /blog/(\\d{4})/(?P<slug>[^/]+)\n" +
           "answer: 301 /posts/2024/hello?ref=mail\n"},
      {{"--explain", "http://www.example.com/blog/2024/hello"},
       1,
       "request: host www.example.com, scheme http, path /blog/2024/hello\n" + old + shop +
           "path does not begin with the prefix; rule is for host shop.example.com\n" + gone +
           blog + "rule is for scheme https\n" +
           "answer: no rule matches; the proxy forwards the request to the backend\n"},
      // Control characters from the command line reach the terminal escaped.
      {{"--explain", "/old\x1b[2J"},
       1,
       "request: host (none), scheme http, path \"/old\\x1b[2J\"\n" + old + shop +
           "path does not begin with the prefix; rule is for host shop.example.com\n" + gone +
           blog + "regex does not match the path; rule is for scheme https\n" +
           "answer: no rule matches; the proxy forwards the request to the backend\n"},
      {{"--explain", "/" + std::string(64 * 1024, 'a')},
       2,
       "",
       "tarnwell-agent: --explain: the URL is 65537 bytes long; the proxy takes request targets "
       "of at most 65536\nTry tarnwell-agent --help.\n"},
      {{"--explain", "www.example.com/old"},
       2,
       "",
       "tarnwell-agent: --explain needs a path (/page) or an absolute URL (https://host/page), "
       "not \"www.example.com/old\"\nTry tarnwell-agent --help.\n"},
      {{"--host", "example.com"},
       2,
       "",
       "tarnwell-agent: --host is only used with --explain\nTry tarnwell-agent --help.\n"},
      {{"--explain", "/old", "--rules", bad}, 2, "", bad + ":3: unknown status 305\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--rules", rules};
    args.insert(args.end(), c.args.begin(), c.args.end());
    AgentProcess p(dir, args);
    const std::string what = c.args.back().substr(0, 60);
    EXPECT_EQ(p.Wait(), c.status) << what;
    EXPECT_EQ(p.Stdout(), c.out) << what;
    EXPECT_EQ(p.Stderr(), c.err) << what;
  }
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

// The real agent behind the real proxy, with a backend that answers 200 "backend". `agentKeys`
// and `proxyKeys` are further lines of the proxy's agent and proxy sections.
class AgentBehindProxy {
 public:
  AgentBehindProxy(const std::string& rulesText, std::vector<std::string> agentArgs = {},
                   const std::string& agentKeys = "  pool_initial_connections: 1\n",
                   const std::string& proxyKeys = "")
      : backend([](const std::string&) {
          return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nbackend");
        }) {
    const std::string socketPath = dir.path + "/agent.sock";
    std::vector<std::string> args = {"--rules", dir.Write("rules.yaml", rulesText), "--listen",
                                     socketPath};
    args.insert(args.end(), agentArgs.begin(), agentArgs.end());
    agent.emplace(dir, args);
    if (!agent->WaitListening(socketPath)) return;
    home.WriteConfig("agent:\n  connect: " + socketPath + "\n" + agentKeys +
                     "forward:\n  port: " + std::to_string(backend.port) + "\n" +
                     "proxy:\n  port: " + std::to_string(port) + "\n" + proxyKeys);
    proxy.emplace(home);
  }
  // Whether both are up; otherwise the output of the one that is not.
  ::testing::AssertionResult Ready() {
    if (!proxy) return ::testing::AssertionFailure() << agent->Stderr();
    if (!proxy->WaitListening(port)) return ::testing::AssertionFailure() << proxy->Stderr();
    return ::testing::AssertionSuccess();
  }

  AgentDir dir;
  RecordingBackend backend;
  TempHome home;
  const int port = FreePort();
  std::optional<AgentProcess> agent;
  std::optional<ProxyProcess> proxy;
};

// The proxy in front of a backend, asking the real agent: a rule redirects with the right
// Location, an unmatched path is forwarded, and both are in the agent's access log.
TEST(AgentWithProxyTest, RedirectsAndForwardsThroughTheRealProxy) {
  AgentBehindProxy peers(kRules);
  ASSERT_TRUE(peers.Ready());
  const int port = peers.port;
  RecordingBackend& backend = peers.backend;
  AgentProcess& agent = *peers.agent;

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
  // Each line names the rule that answered, in the file as the agent was given it.
  const std::string rules = "rule=\"" + peers.dir.path + "/rules.yaml:";
  EXPECT_THAT(log, HasSubstr("status=301 host=example.com uri=\"/blog/2023/launch?ref=x\" "
                             "scheme=http user_agent= referer= " +
                             rules + "16\"\n"));
  EXPECT_THAT(log, HasSubstr("status=410 host=example.com uri=/gone scheme=http user_agent= "
                             "referer= " +
                             rules + "5\"\n"));
  EXPECT_THAT(log, HasSubstr("status=410 host=example.com uri=/x/../gone scheme=http user_agent= "
                             "referer= " +
                             rules + "5\"\n"));
  EXPECT_THAT(log, HasSubstr("status=200 host=example.com uri=\"/page?q=1\" scheme=http "
                             "user_agent= referer= rule=\n"));
}

// The proxy's longest request line: the longest target it takes, in absolute form with a host of
// "<" (six bytes each once escaped, and sent twice: as the host and in the target), and the
// longest User-Agent, Referer and X-Forwarded-Proto values, all "<". The agent answers it, so the
// proxy redirects instead of failing over to the backend.
TEST(AgentWithProxyTest, TheProxysLongestLineIsAnswered) {
  AgentBehindProxy peers("rules:\n  - prefix: /\n    status: 302\n    to: /all\n    query: drop\n",
                         {}, "  timeout_ms: 20000\n");
  ASSERT_TRUE(peers.Ready());

  constexpr std::size_t kTarget = 64 * 1024, kField = 65533;
  const std::string field(kField, '<');
  const std::string target = "http://" + std::string(kTarget - 8, '<') + "/";
  ASSERT_EQ(target.size(), kTarget);
  const Response r = Exchange(
      peers.port, "GET " + target + " HTTP/1.1\r\nHost: h\r\nUser-Agent: " + field +
                      "\r\nReferer: " + field + "\r\nX-Forwarded-Proto: " + field + "\r\n\r\n");
  EXPECT_EQ(r.status, 302) << r.raw.substr(0, 300);
  EXPECT_EQ(r.Header("Location"), "/all");
  EXPECT_TRUE(peers.backend.Requests().empty());
  EXPECT_THAT(peers.agent->Stderr(), Not(HasSubstr("connection closed")));
}

// With agent.pipeline on, 8 clients at once through one worker: every request gets the redirect
// its own path derives, and nothing fails.
TEST(AgentWithProxyTest, PipelinedRequestsGetTheirOwnRedirects) {
  AgentBehindProxy peers(
      "rules:\n  - regex: '/c(\\d+)/r(\\d+)'\n    status: 301\n    to: /to/$1/$2\n", {},
      "  pipeline: true\n  pipeline_max_in_flight: 4\n",
      "  threads: 1\n  passthrough_when_unavailable: false\n");
  ASSERT_TRUE(peers.Ready());
  constexpr int kClients = 8, kPerClient = 50;
  std::atomic<int> own{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        const std::string path = "/c" + std::to_string(c) + "/r" + std::to_string(i);
        const Response r = Exchange(
            peers.port, "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        if (r.status == 301 &&
            r.Header("Location") == "/to/" + std::to_string(c) + "/" + std::to_string(i))
          ++own;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(own, kClients * kPerClient);
  EXPECT_TRUE(peers.backend.Requests().empty());
  EXPECT_THAT(peers.proxy->Stderr(), Not(HasSubstr("[client]")));
  EXPECT_THAT(peers.agent->Stderr(), Not(HasSubstr("malformed")));
}

// The agent closes the proxy's pooled connections that stay idle past its idle timeout; the
// proxy notices and asks on new ones, with no failed question.
TEST(AgentWithProxyTest, PooledConnectionsOutliveTheAgentsIdleTimeout) {
  AgentBehindProxy peers(kRules, {"--idle-timeout", "0.3"}, "  pool_initial_connections: 2\n",
                         "  passthrough_when_unavailable: false\n");
  ASSERT_TRUE(peers.Ready());
  for (int round = 0; round < 3; ++round) {
    const Response r = Exchange(peers.port, "GET /old HTTP/1.1\r\nHost: example.com\r\n\r\n");
    EXPECT_EQ(r.status, 301) << "round " << round << "\n" << r.raw;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  EXPECT_THAT(peers.proxy->Stderr(), Not(HasSubstr("[client]")));
  EXPECT_TRUE(peers.backend.Requests().empty());
}

}  // namespace
}  // namespace tarnwell::testing
