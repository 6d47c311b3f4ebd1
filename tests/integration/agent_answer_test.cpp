// The real tarnwell-proxy and an agent that does not keep to one answer line per request line: a
// second answer (at once or late), an answer line of unbounded length, and bytes or an end of
// stream on an idle connection. Whatever the agent sends, each request gets its own decision, and
// the proxy's memory does not grow with the agent's bytes.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/scripted_peer.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;

// One write of the agent: `fill` bytes of 'x', then `bytes`, after a pause of `delay`.
struct AgentWrite {
  std::string bytes;
  std::chrono::microseconds delay{0};
  std::size_t fill = 0;
};

// An agent on a Unix socket (a scripted peer) whose answers are timed writes, and which can write
// on, or end, a connection by itself while the proxy holds it idle. It notes which connection each
// request line came on and which connections the proxy closed. Every wait is bounded: a
// connection is served for at most 30 s, and the destructor ends every thread.
class TimedAgent {
 public:
  using Script = std::function<std::vector<AgentWrite>(const std::string& line)>;

  explicit TimedAgent(Script script)
      : script_(std::move(script)),
        peer_([this](PeerConnection& c) { Serve(c); }, ScriptedPeer::Listen::Unix()) {
    address = peer_.address;
  }

  // Request lines, each with the number of the connection it came on.
  std::vector<std::pair<std::string, int>> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The number of lines received once there are at least `atLeast` (waiting up to 3 s, because
  // reports follow the responses), or after the wait.
  std::size_t WaitLineCount(std::size_t atLeast) {
    for (int i = 0; i < 150 && Lines().size() < atLeast; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Lines().size();
  }
  int Accepted() { return peer_.Accepted(); }
  // Writes on connection `n` outside any exchange; `bytes` empty: ends the agent's side.
  void Unprompted(int n, const std::string& bytes) {
    PeerConnection& c = peer_.Connection(n);
    if (bytes.empty()) {
      c.ShutdownWrite();
    } else {
      ASSERT_TRUE(c.Write(bytes));
    }
  }
  // Waits up to `limit` for the proxy to close connection `n`; whether it did.
  bool WaitClosedByProxy(int n, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    if (n < 0 || n >= Accepted()) return false;
    return WaitFor([&] { return ClosedByProxy(n); }, limit);
  }
  // Waits up to `limit` until every write that the request lines so far asked for is done.
  bool WaitWritesDone(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    return WaitFor([&] { return pendingWrites_ == 0; }, limit);
  }

  std::string address;

 private:
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool ClosedByProxy(int n) {
    std::lock_guard lock(mu_);
    return std::find(closedByProxy_.begin(), closedByProxy_.end(), n) != closedByProxy_.end();
  }

  void Serve(PeerConnection& c) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      const auto line = c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) break;
      const std::vector<AgentWrite> writes = script_(*line);
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(*line, c.Index());
      }
      pendingWrites_ += static_cast<int>(writes.size());
      for (const AgentWrite& w : writes) {
        if (w.delay.count() > 0) std::this_thread::sleep_for(w.delay);
        WriteOut(c, w, end);
        --pendingWrites_;
      }
    }
    if (c.Ended()) {
      std::lock_guard lock(mu_);
      closedByProxy_.push_back(c.Index());
    }
  }

  // Stops at the first failed write: a proxy that closes the connection ends a long fill.
  static void WriteOut(PeerConnection& c, const AgentWrite& w,
                       std::chrono::steady_clock::time_point end) {
    const auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
    };
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t rest = w.fill; rest > 0;) {
      const std::size_t n = std::min(rest, chunk.size());
      if (!c.Write(std::string_view(chunk).substr(0, n), left())) return;
      rest -= n;
    }
    if (!w.bytes.empty()) c.Write(w.bytes, left());
  }

  Script script_;
  std::atomic<int> pendingWrites_{0};
  std::mutex mu_;  // guards lines_ and closedByProxy_
  std::vector<std::pair<std::string, int>> lines_;
  std::vector<int> closedByProxy_;
  ScriptedPeer peer_;  // last: its threads end before the members they use
};

bool ForUri(const std::string& line, const std::string& uri) {
  return line.find("\"request_uri\":\"" + uri + "\"") != std::string::npos;
}

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Peak resident memory of a process in KiB, from /proc.
long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

constexpr char kToANew[] = R"({"status_code":301,"location":"/a-new"})";

class AgentAnswerTest : public ::testing::Test {
 protected:
  // One worker, so that every request goes through the one pool whose connections the test
  // follows.
  void Start(const std::string& yaml = "") {
    port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  timeout_ms: 10000\nforward:\n" +
                     "  port: " + std::to_string(backend.port) +
                     "\nproxy:\n  threads: 1\n  port: " + std::to_string(port) + "\n" + yaml);
    proc.emplace(home);
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  }
  // GET `path`: "301 <location>" for a redirect, "200 <body>" when forwarded.
  std::string Get(const std::string& path) {
    const Response r = Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    if (r.status == 200) return "200 " + r.body;
    return std::to_string(r.status) + " " + r.Header("Location").value_or("");
  }
  // The connection that carried the latest GET line for `uri`, -1 when none did.
  int ConnOf(const std::string& uri) {
    int found = -1;
    for (const auto& [line, conn] : agent.Lines())
      if (line.starts_with("GET ") && ForUri(line, uri)) found = conn;
    return found;
  }

  std::mutex mu;  // guards `script` and `logAnswer`; first so that it outlives the agent's threads
  // The agent's writes for a GET line, and for every LOG line.
  std::function<std::vector<AgentWrite>(const std::string&)> script;
  std::vector<AgentWrite> logAnswer = {{"null\n"}};
  TimedAgent agent{[this](const std::string& line) -> std::vector<AgentWrite> {
    std::lock_guard lock(mu);
    if (line.starts_with("LOG ")) return logAnswer;
    return script(line);
  }};
  RecordingBackend backend{[](const std::string&) { return Ok("hello"); }};
  TempHome home;
  int port = 0;
  std::optional<ProxyProcess> proc;
};

// An agent that answers GET /a twice: the second answer, whether in the same write or 100 ms
// later, goes to nobody. The connection that carried it is closed, and the requests that follow
// get their own decisions: /b is forwarded, not sent to /a-new.
TEST_F(AgentAnswerTest, ASecondAnswerGoesToNobody) {
  struct Case {
    std::string name;
    std::vector<AgentWrite> answerA;
  };
  const std::string a = std::string(kToANew) + "\n";
  const std::vector<Case> cases = {{"same write", {{a + a}}},
                                   {"100 ms later", {{a}, {a, 100ms}}},
                                   {"half a line more", {{a + "{\"status_co"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      script = [&c](const std::string& line) -> std::vector<AgentWrite> {
        if (ForUri(line, "/a")) return c.answerA;
        return {{"null\n"}};
      };
    }
    Start();
    const std::size_t linesBefore = agent.Lines().size();
    EXPECT_EQ(Get("/a"), "301 /a-new");
    ASSERT_TRUE(agent.WaitWritesDone());
    EXPECT_TRUE(agent.WaitClosedByProxy(ConnOf("/a")));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/b"), "200 hello") << i;
    EXPECT_EQ(Get("/a"), "301 /a-new");
    // Each request asked once (GET and LOG), nothing asked again. The last report follows its
    // response, so it is waited for.
    EXPECT_EQ(agent.WaitLineCount(linesBefore + 10) - linesBefore, 10u);
    EXPECT_EQ(proc->Stderr().find("ERRO"), std::string::npos) << proc->Stderr();
    proc.reset();
  }
}

// An agent that follows every answer, LOG lines' included, with a lone line feed written 0.3 ms
// after it, while 8 clients at once send their requests through one worker, with passthrough
// off; each GET is answered with a redirect to its own request target. A line feed that has come
// by the time the next request line is about to be written closes that connection, and the
// question goes to another one: no request fails for it. One that comes after the next request
// line went out is read as that line's answer (an empty line: no redirect, the request is
// forwarded), and the answer behind it may then be read as the answer to the line after that,
// another request's: the line protocol cannot tell those apart from answers, so their numbers
// are printed, not asserted.
TEST_F(AgentAnswerTest, LateLineFeedsUnderLoadFailNoRequest) {
  constexpr int kClients = 8;
  constexpr int kPerClient = 60;
  {
    std::lock_guard lock(mu);
    script = [](const std::string& line) -> std::vector<AgentWrite> {
      const std::string key = "\"request_uri\":\"";
      const auto from = line.find(key) + key.size();
      const std::string uri = line.substr(from, line.find('"', from) - from);
      return {{R"({"status_code":302,"location":")" + uri + "\"}\n"}, {"\n", 300us}};
    };
    logAnswer = {{"null\n"}, {"\n", 300us}};
  }
  Start("proxy.passthrough_when_unavailable: false\n");
  std::atomic<int> own{0}, crossed{0}, forwarded{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        const std::string path = "/c" + std::to_string(c) + "/r" + std::to_string(i);
        const Response r =
            Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        if (r.status == 302) {
          ++(r.Header("Location") == path ? own : crossed);
        } else if (r.status == 200 && r.body == "hello") {
          ++forwarded;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const std::string err = proc->Stderr();
  int refused = 0;
  for (auto at = err.find("before the request line"); at != std::string::npos;
       at = err.find("before the request line", at + 1))
    ++refused;
  std::printf(
      "%d requests: %d own redirect, %d another's, %d forwarded, %d failed; %d connections "
      "refused before a request line\n",
      kClients * kPerClient, own.load(), crossed.load(), forwarded.load(), failed.load(), refused);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(own + crossed + forwarded, kClients * kPerClient);
}

// An answer line far over the limit: the exchange fails at the limit, the request is forwarded
// (passthrough), the connection is closed and the question is not asked again; the proxy's peak
// memory does not grow by the line.
TEST_F(AgentAnswerTest, AnswerLineOverTheLimit) {
  constexpr std::size_t kLine = 64u << 20;
  {
    std::lock_guard lock(mu);
    script = [](const std::string& line) -> std::vector<AgentWrite> {
      if (ForUri(line, "/big")) return {{"\n", {}, kLine}};
      if (ForUri(line, "/a")) return {{std::string(kToANew) + "\n"}};
      return {{"null\n"}};
    };
  }
  Start();
  EXPECT_EQ(Get("/a"), "301 /a-new");
  const long peakBefore = PeakRssKiB(proc->Pid());
  EXPECT_EQ(Get("/big"), "200 hello");
  EXPECT_TRUE(agent.WaitClosedByProxy(ConnOf("/big")));
  const long peakAfter = PeakRssKiB(proc->Pid());
  std::printf("proxy peak RSS %ld -> %ld KiB\n", peakBefore, peakAfter);
  EXPECT_LT(peakAfter - peakBefore, 16 * 1024);
  EXPECT_NE(proc->Stderr().find("[client] could not read from agent: answer line too long"),
            std::string::npos)
      << proc->Stderr();
  int asked = 0;
  for (const auto& [line, conn] : agent.Lines())
    asked += line.starts_with("GET ") && ForUri(line, "/big");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Get("/a"), "301 /a-new");
}

// Bytes or an end of stream on an idle connection close it at once and give back its place under
// agent.max_connections: with a cap of one, the next request dials a new connection without
// waiting, and gets its own decision.
TEST_F(AgentAnswerTest, InputOnAnIdleConnectionClosesIt) {
  struct Case {
    std::string name;
    std::string unprompted;  // empty: the agent ends its side
  };
  const std::vector<Case> cases = {{"an answer nobody asked for", std::string(kToANew) + "\n"},
                                   {"end of stream", ""}};
  {
    std::lock_guard lock(mu);
    script = [](const std::string&) -> std::vector<AgentWrite> { return {{"null\n"}}; };
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("agent.max_connections: 1\nagent.pool_initial_connections: 1\n");
    EXPECT_EQ(Get("/b"), "200 hello");
    const int conn = ConnOf("/b");
    ASSERT_GE(conn, 0);
    agent.Unprompted(conn, c.unprompted);
    EXPECT_TRUE(agent.WaitClosedByProxy(conn));
    const int accepted = agent.Accepted();
    EXPECT_EQ(Get("/b"), "200 hello");
    EXPECT_EQ(agent.Accepted(), accepted + 1);
    EXPECT_EQ(proc->Stderr().find("ERRO"), std::string::npos) << proc->Stderr();
    proc.reset();
  }
}

}  // namespace
}  // namespace tarnwell::testing
