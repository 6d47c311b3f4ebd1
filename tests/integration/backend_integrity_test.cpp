// A backend that answers one request with bytes nobody asked for, or with framing that can be read
// two ways, must never make the proxy hand one client's response to another. Each row sends the
// hostile request, then plain requests on the same client connection and on new ones; every plain
// request must get its own answer (the backend names the target it answers in the body). The same
// rows go through nginx with an upstream keep-alive pool; its answers are printed beside ours for
// comparison only.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/nginx.h"
#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/script_backend.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;

// What the backend answers to the target "/bad": `now` at once, `late` 100 ms later on the same
// connection (after the proxy has had its answer).
struct Hostile {
  std::string now;
  std::string late;
};

// A backend on 127.0.0.1 that answers "/bad" with the current hostile script and anything else
// with a 200 whose body names the target.
class HostileBackend {
 public:
  void Script(Hostile h) {
    std::lock_guard lock(mu_);
    hostile_ = std::move(h);
  }

  static std::string Answer(const std::string& target) {
    const std::string body = "for:" + target;
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  bool Serve(int fd, const std::string& request) {
    const auto sp = request.find(' ');
    const std::string target = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    if (target != "/bad") return SendAll(fd, Answer(target));
    Hostile h;
    {
      std::lock_guard lock(mu_);
      h = hostile_;
    }
    if (!SendAll(fd, h.now)) return false;
    if (!h.late.empty()) {
      std::this_thread::sleep_for(100ms);
      SendAll(fd, h.late);
    }
    return true;
  }

  std::mutex mu_;
  Hostile hostile_;
  ScriptBackend backend_{[this](int fd, const std::string& request) { return Serve(fd, request); }};

 public:
  const int port = backend_.port;
};

struct Row {
  std::string name;
  std::string method;  // of the hostile request
  Hostile script;
  int status;        // what the client of the hostile request gets
  std::string body;  // its body, decoded ("" for none)
};

// What the clients got for one row: the hostile answer and the plain ones.
struct Seen {
  int status = 0;
  std::string head;
  std::string body;
  std::string same;                 // body of the next request on the same client connection
  std::vector<std::string> others;  // bodies of requests on new connections
};

std::string Body(const Response& r) {
  const auto te = r.Header("Transfer-Encoding");
  return te && Lower(*te).find("chunked") != std::string::npos ? Dechunk(r.body) : r.body;
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

Seen RunRow(int port, const Row& row) {
  Seen seen;
  const int fd = Connect(port);
  if (fd < 0) return seen;
  SendAll(fd, row.method + " /bad HTTP/1.1\r\nHost: h\r\n\r\n");
  const Response r = ReadResponse(fd, row.method == "HEAD", 3s);
  seen.status = r.status;
  seen.head = r.head;
  seen.body = Body(r);
  // The late bytes reach the backend connection meanwhile.
  if (!row.script.late.empty()) std::this_thread::sleep_for(300ms);
  if (!r.closed && SendAll(fd, Get("/same"))) {
    const Response s = ReadResponse(fd, false, 3s);
    seen.same = s.status == 0 ? "(closed)" : Body(s);
  } else {
    seen.same = "(closed)";
  }
  close(fd);
  for (int i = 1; i <= 3; ++i) {
    const std::string target = "/victim" + std::to_string(i);
    const Response v = Exchange(port, Get(target));
    seen.others.push_back(v.status == 0 ? "(no answer)" : Body(v));
  }
  return seen;
}

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s.size() > 60 ? s.substr(0, 57) + "..." : s;
}

const std::string kSmuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED";

std::vector<Row> Rows() {
  return {
      {"late body after HEAD",
       "HEAD",
       {"HTTP/1.1 200 OK\r\nContent-Length: 61\r\n\r\n", kSmuggled},
       200,
       ""},
      {"late body after 204", "GET", {"HTTP/1.1 204 No Content\r\n\r\n", kSmuggled}, 204, ""},
      {"late body after 304", "GET", {"HTTP/1.1 304 Not Modified\r\n\r\n", kSmuggled}, 304, ""},
      {"body longer than Content-Length",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + kSmuggled, ""},
       200,
       "ok"},
      {"Content-Length: 5, 5",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", ""},
       200,
       "hello"},
      {"two equal Content-Length",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", ""},
       200,
       "hello"},
      {"differing Content-Length",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", ""},
       502,
       "Bad Gateway"},
      {"Content-Length 2^63",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nhello", ""},
       502,
       "Bad Gateway"},
      {"Content-Length over 2^64",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nhello", ""},
       502,
       "Bad Gateway"},
      {"Content-Length then chunked",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n",
        kSmuggled},
       200,
       "hello"},
      {"chunked then Content-Length",
       "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n" +
            kSmuggled,
        ""},
       200,
       "hello"},
      {"more than 16 interim answers",
       "GET",
       {[] {
          std::string heads;
          for (int i = 0; i < 17; ++i) heads += "HTTP/1.1 100 Continue\r\n\r\n";
          return heads + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        }(),
        ""},
       500,
       "Internal Server Error"},
      {"101 to a plain GET",
       "GET",
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        kSmuggled},
       502,
       "Bad Gateway"},
  };
}

class BackendIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     "forward:\n  port: " + std::to_string(backend.port) + "\n" +
                     "proxy:\n  port: " + std::to_string(port) + "\n  threads: 1\n");
    proc.emplace(home);
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  }

  ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
  HostileBackend backend;
  TempHome home;
  int port = 0;
  std::optional<ProxyProcess> proc;
};

// Every row: the hostile request gets a sound answer (or 502), and every later request, on the
// same connection and on new ones, gets the answer to itself and nothing else.
TEST_F(BackendIntegrityTest, NoResponseCrossesToAnotherRequest) {
  HostileBackend nginxBackend;
  Nginx nginx{
      "    location / {\n      proxy_pass http://up;\n      proxy_http_version 1.1;\n"
      "      proxy_set_header Connection \"\";\n    }\n  }\n  upstream up {\n"
      "    server 127.0.0.1:" +
      std::to_string(nginxBackend.port) +
      ";\n"
      "    keepalive 8;\n"};
  const bool withNginx = nginx.Up();
  std::printf("| row | tarnwell: status, body / same conn / new conns | nginx: same |\n");
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    backend.Script(row.script);
    const Seen ours = RunRow(port, row);
    EXPECT_EQ(ours.status, row.status) << ours.head;
    EXPECT_EQ(ours.body, row.body);
    // One framing only, written by the proxy.
    const std::string head = Lower(ours.head);
    const bool hasLength = head.find("content-length:") != std::string::npos;
    const bool chunked = head.find("transfer-encoding:") != std::string::npos;
    EXPECT_FALSE(hasLength && chunked) << ours.head;
    EXPECT_EQ(head.find("content-length:"), head.rfind("content-length:")) << ours.head;
    if (const auto length = HeaderValue(ours.head, "Content-Length")) {
      EXPECT_EQ(length->find_first_not_of("0123456789"), std::string::npos) << ours.head;
    }
    if (ours.same != "(closed)") {
      EXPECT_EQ(ours.same, "for:/same");
    }
    ASSERT_EQ(ours.others.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ours.others[i], "for:/victim" + std::to_string(i + 1));

    std::string theirs = "(nginx not started)";
    if (withNginx) {
      nginxBackend.Script(row.script);
      const Seen n = RunRow(nginx.port, row);
      theirs = std::to_string(n.status) + " " + OneLine(n.body) + " / " + OneLine(n.same) + " / ";
      for (const auto& o : n.others) theirs += OneLine(o) + "; ";
    }
    std::string mine =
        std::to_string(ours.status) + " " + OneLine(ours.body) + " / " + OneLine(ours.same) + " / ";
    for (const auto& o : ours.others) mine += OneLine(o) + "; ";
    std::printf("| %s | %s | %s |\n", row.name.c_str(), mine.c_str(), theirs.c_str());
  }
}

}  // namespace
}  // namespace tarnwell::testing

namespace tarnwell::testing {
namespace {

// A backend that stops sending, before its head or in the middle of its body, is given up after
// forward.read_timeout_ms: 504 when no head came, a cut connection (reported 502) when the body
// stalled. Its connection and every descriptor come back.
TEST(BackendReadTimeoutTest, StalledBackendIsGivenUpAfterTheLimit) {
  constexpr auto kLimit = 400ms;
  ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
  HostileBackend backend;
  TempHome home;
  const int port = FreePort();
  home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                   "forward:\n  port: " + std::to_string(backend.port) +
                   "\n  read_timeout_ms: " + std::to_string(kLimit.count()) + "\n" +
                   "proxy:\n  port: " + std::to_string(port) + "\n  threads: 1\n");
  ProxyProcess proc(home);
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  const ResourceUse base = AtRest(proc);

  struct Case {
    std::string name, now;
    int status;  // what the client sees in the head (0: none)
    bool cut;    // the connection ends without the rest of the body
    int reported;
  };
  const std::vector<Case> cases = {
      {"no head", "", 504, false, 504},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-", 504, false, 504},
      // Bodies past the size the server holds back, so that the head has gone out.
      {"body stalls", "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(3000, 'x'),
       200, true, 502},
      {"chunked body stalls",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + std::string(3000, 'x') +
           "\r\n",
       200, true, 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.Script({c.now, ""});
    const std::size_t before = agent.Lines().size();
    const auto started = std::chrono::steady_clock::now();
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, Get("/bad"));
    std::string got;
    // Everything the proxy sends until it closes the connection or a complete answer came.
    ReadUntil(
        fd, got,
        [](const std::string& b) { return MessageEnd(b, false, false) != std::string::npos; },
        kLimit + 3s);
    const auto took = std::chrono::steady_clock::now() - started;
    pollfd p{fd, POLLIN, 0};
    char ch;
    const bool closed = poll(&p, 1, 500) > 0 && recv(fd, &ch, 1, MSG_PEEK) == 0;
    close(fd);
    EXPECT_EQ(std::atoi(got.c_str() + 9), c.status) << got;
    EXPECT_GE(took, kLimit - 50ms);
    EXPECT_LT(took, kLimit + 2s);
    if (c.cut) {
      EXPECT_TRUE(closed) << got;
      EXPECT_EQ(MessageEnd(got, false, false), std::string::npos) << "body completed: " << got;
    }
    EXPECT_TRUE(agent.WaitReport(before, c.reported));
  }
  EXPECT_EQ(ResourcesNotBack(proc, base), "");
  // A body copy that failed is a line of the HTTP layer's diagnostic log: the local date and time,
  // then the text; never an entry of the application's log.
  // The lines are queued to the log writer: they may reach standard error a little after the
  // reports reached the agent.
  std::string err;
  int copyLines = 0;
  for (int i = 0; i < 150 && copyLines < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    err = proc.Stderr();
    copyLines = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
      if (line.find("copy response body") != std::string::npos) ++copyLines;
  }
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("copy response body") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                  R"(\[forwarder\] copy response body: read from )"
                                                  R"(backend: .+)")))
        << line;
  }
  EXPECT_EQ(copyLines, 2) << err;  // the two stalled bodies
}

// Uploads `size` bytes to `port` as a client that watches for an answer while it sends (as curl
// does): it stops sending when the answer starts or its writes fail, then reads the answer.
Response Upload(int port, const std::string& method, std::size_t size) {
  Response none;
  const int fd = Connect(port);
  if (fd < 0) return none;
  if (!SendAll(fd, method + " /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n")) {
    close(fd);
    return none;
  }
  const std::string block(64 * 1024, 'u');
  std::size_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (sent < size && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;
    const ssize_t n =
        send(fd, block.data(), std::min(block.size(), size - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  Response r = ReadResponse(fd, false, 5s);
  close(fd);
  return r;
}

// A backend that answers an upload before reading its body (501 to an unknown method, 413 to a
// body too large) and closes: the client gets that answer, not 502, and its connection is then
// closed, since the rest of its body was never read; the answer is reported with its status. A
// backend that resets before any answer still gives 502. nginx in front of the same backends is
// printed for comparison.
TEST(EarlyAnswerTest, AnswerBeforeTheBodyIsRelayed) {
  constexpr std::size_t kBody = 8u << 20;  // far more than the socket buffers on the way
  const struct {
    const char* name;
    std::string method;
    std::string answer;  // empty: the backend resets the connection instead
    int status;
    std::string body;
  } cases[] = {
      {"501 then close", "BREW",
       "HTTP/1.1 501 Not Implemented\r\nContent-Length: 15\r\n\r\nnot implemented", 501,
       "not implemented"},
      {"413 then close", "PUT",
       "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 8\r\n\r\ntoo much",
       413, "too much"},
      {"reset before any answer", "POST", "", 502, "Bad Gateway"},
  };
  std::printf("| backend | tarnwell | nginx |\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = c.answer;
    ScriptBackend backend(
        [answer](int fd, const std::string&) {
          if (answer.empty()) {
            const linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            return true;
          }
          return SendAll(fd, answer);
        },
        /*atHead=*/true);
    ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
    TempHome home;
    const int port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     "forward:\n  port: " + std::to_string(backend.port) + "\n" +
                     "proxy:\n  port: " + std::to_string(port) + "\n  threads: 1\n");
    ProxyProcess proc(home);
    ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();

    const Response r = Upload(port, c.method, kBody);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, c.body);
    if (c.status != 502) {
      EXPECT_EQ(r.Header("Connection"), "close") << r.head;
      EXPECT_TRUE(r.closed) << "the connection stays open with the body unread";
    }
    EXPECT_TRUE(agent.WaitReport(0, c.status));

    // nginx buffering the body first, and streaming it as we do.
    std::string theirs;
    for (const char* buffering : {"on", "off"}) {
      Nginx nginx{
          "    client_max_body_size 0;\n    location / {\n      proxy_pass http://127.0.0.1:" +
          std::to_string(backend.port) +
          ";\n      proxy_http_version 1.1;\n      proxy_request_buffering " + buffering +
          ";\n    }\n"};
      theirs += std::string(theirs.empty() ? "" : "; ") + "buffering " + buffering + ": ";
      if (!nginx.Up()) {
        theirs += "(not started)";
        continue;
      }
      const Response n = Upload(nginx.port, c.method, kBody);
      theirs += std::to_string(n.status) + (n.closed ? " (closed)" : " (kept open)");
    }
    std::printf("| %s | %d %s%s | %s |\n", c.name, r.status, OneLine(r.body).c_str(),
                r.closed ? " (closed)" : " (kept open)", theirs.c_str());
  }
}

}  // namespace
}  // namespace tarnwell::testing
