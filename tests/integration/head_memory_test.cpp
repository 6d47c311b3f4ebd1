// What a request head costs the real tarnwell-proxy while the request is held: clients send heads
// of about 1 MiB, the head goes to the backend, and the body stops coming. The proxy's resident
// memory per held connection must stay within three times the head it received, whatever the
// head is made of (a few large fields, hundreds of thousands of tiny ones, a Connection header
// naming every field).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/script_backend.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;

// The head of a POST whose 1 MB body stops coming, with `fields` between its Host and its
// Content-Length.
std::string StalledHead(const std::string& fields) {
  return "POST /held HTTP/1.1\r\nHost: h\r\n" + fields + "Content-Length: 1000000\r\n\r\n";
}
// What comes of the body: more than one piece of what is forwarded at once, so that the head has
// gone to the backend, and little beside a head.
const std::string kBodyStart(40000, 'x');

std::string KilobyteValues() {
  std::string out;
  for (int i = 0; i < 1000; ++i)
    out += "X-Field-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  return out;
}

std::string EmptyFields() {
  std::string out;
  for (int i = 0; i < 250000; ++i) out += "a:\r\n";
  return out;
}

// 60,000 fields, and Connection fields (each under the 64 KiB a value may have) naming them all.
std::string ConnectionNamingEveryField() {
  constexpr int kFields = 60000;
  std::string out;
  for (int i = 0; i < kFields; ++i) out += "a" + std::to_string(i) + ":\r\n";
  for (int first = 0; first < kFields; first += 5000) {
    out += "Connection: ";
    for (int i = first; i < first + 5000; ++i) out += (i > first ? ",a" : "a") + std::to_string(i);
    out += "\r\n";
  }
  return out;
}

TEST(HeadMemoryTest, HeldHeadsCostAtMostThreeTimesTheirSize) {
#ifdef TARNWELL_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory would be counted as the proxy's";
#endif
  constexpr int kConnections = 8;
  struct Shape {
    std::string name, head;
  };
  const std::vector<Shape> shapes = {
      {"1000 fields of 1 KB", StalledHead(KilobyteValues())},
      {"250,000 empty fields", StalledHead(EmptyFields())},
      {"Connection naming 60,000 fields", StalledHead(ConnectionNamingEveryField())},
  };
  for (const Shape& shape : shapes) {
    ASSERT_LE(shape.head.size(), (1u << 20) + 4096) << shape.name << ": over the head limit";
    ASSERT_GE(shape.head.size(), 900u * 1024) << shape.name;
    ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
    ScriptBackend backend(AnswerOk);
    TempHome home;
    const int port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     "forward:\n  port: " + std::to_string(backend.port) + "\n" +
                     "proxy:\n  port: " + std::to_string(port) +
                     "\n  threads: 1\n  body_timeout_ms: 0\n");
    ProxyProcess proc(home);
    ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
    ASSERT_EQ(Exchange(port, "GET /warm HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
    const long before = proc.RssKiB();

    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
      const int fd = Connect(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, shape.head + kBodyStart)) << shape.name;
      fds.push_back(fd);
    }
    // Every head has reached the backend (so it was parsed, asked about and rewritten) and every
    // request now waits for its body.
    ASSERT_TRUE(ScriptBackend::WaitFor(backend.heads, kConnections + 1, 20s)) << shape.name;
    std::this_thread::sleep_for(500ms);
    const long held = proc.RssKiB();
    const double perConnection = static_cast<double>(held - before) * 1024 / kConnections;
    const double ratio = perConnection / static_cast<double>(shape.head.size());
    std::printf("%s: head %zu bytes, RSS %ld -> %ld KiB, %.0f KiB per connection = %.2f x head\n",
                shape.name.c_str(), shape.head.size(), before, held, perConnection / 1024, ratio);
    EXPECT_LE(ratio, 3.0) << shape.name;
    for (int fd : fds) close(fd);
  }
}

}  // namespace
}  // namespace tarnwell::testing

namespace tarnwell::testing {
namespace {

// A request target is served up to 64 KiB and refused with 414 beyond: its copies (the agent's
// question and report, the forwarded request) would otherwise multiply a long target's memory.
TEST(HeadMemoryTest, TargetsOver64KiBAreRefused) {
  ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
  ScriptBackend backend(AnswerOk);
  TempHome home;
  const int port = FreePort();
  home.WriteConfig("agent:\n  connect: " + agent.address + "\nforward:\n  port: " +
                   std::to_string(backend.port) + "\nproxy:\n  port: " + std::to_string(port) +
                   "\n  threads: 1\n");
  ProxyProcess proc(home);
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  for (const std::size_t size : {std::size_t{64 * 1024}, std::size_t{64 * 1024 + 1}}) {
    const std::string target = "/" + std::string(size - 1, 'a');
    const Response r = Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.status, size <= 64 * 1024 ? 200 : 414) << size;
  }
}

}  // namespace
}  // namespace tarnwell::testing
