// Stopping and restarting the real tarnwell-proxy: SIGTERM drains it (a download in flight
// completes and is reported, an answer not yet begun says "Connection: close", an idle keep-alive
// connection is closed, a websocket tunnel gets 1001 at the deadline, new connections are refused,
// the exit status is 0), and a listening socket handed down to two proxies in turn lets a restart
// under load go by without a failed request.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxy/websocket_client_handshake.h"
#include "support/proxy_process.h"
#include "support/python_peer.h"
#include "support/raw_http.h"
#include "support/script_backend.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDownloadChunk = 10'000;
constexpr int kDownloadChunks = 20;  // sent 75 ms apart: 1.5 s in all

// Byte i of the download: a pattern that shows a lost, doubled or moved piece.
char DownloadByte(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

// The websocket end of the backend: after the handshake, answers the close frame that comes (the
// proxy's, once it ends the tunnel) with one of its own. Client frames are masked.
bool ServeWebsocket(int fd, const std::string& request, std::atomic<bool>& upgraded) {
  const auto key = HeaderValue(request, "Sec-WebSocket-Key");
  if (!key) return false;
  if (!SendAll(fd,
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                   proxy::ws::AcceptValue(*key) + "\r\n\r\n"))
    return false;
  upgraded = true;
  std::string got;
  ReadUntil(
      fd, got, [](const std::string& b) { return b.size() >= 2; }, 20s);
  if (got.size() >= 2 && (static_cast<unsigned char>(got[0]) & 0x0f) == 0x8)
    SendAll(fd, std::string("\x88\x02\x03\xe9", 4));  // close, 1001
  return false;
}

class ShutdownTest : public ::testing::Test {
 protected:
  ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
  TempHome home;

  std::string Config(int port, int backendPort, int shutdownMs) const {
    return "agent:\n  connect: " + agent.address +
           "\n  pool_initial_connections: 1\nforward:\n  port: " + std::to_string(backendPort) +
           "\nproxy:\n  port: " + std::to_string(port) +
           "\n  threads: 2\n  shutdown_timeout_ms: " + std::to_string(shutdownMs) + "\n";
  }

  // Whether a LOG line for `path` with `status` has reached the agent, waiting up to 3 s.
  bool Reported(const std::string& path, int status) {
    const std::string uri = "\"request_uri\":\"" + path + "\"";
    const std::string code = "\"status_code\":" + std::to_string(status) + ",";
    for (int i = 0; i < 150; ++i) {
      for (const std::string& l : agent.Lines())
        if (l.starts_with("LOG ") && l.find(uri) != std::string::npos &&
            l.find(code) != std::string::npos)
          return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// SIGTERM with a download, an answer not begun, an idle keep-alive connection and a websocket
// tunnel open: each ends as it should, /healthz says 503 meanwhile, and the process exits 0 within
// the drain time.
TEST_F(ShutdownTest, SigtermDrainsInFlightWorkAndExitsZero) {
  std::atomic<bool> upgraded{false}, downloading{false};
  ScriptBackend backend([&](int fd, const std::string& request) {
    if (request.find("Upgrade: websocket") != std::string::npos)
      return ServeWebsocket(fd, request, upgraded);
    if (request.starts_with("GET /slow ")) {
      if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                           std::to_string(kDownloadChunk * kDownloadChunks) + "\r\n\r\n"))
        return false;
      for (int c = 0; c < kDownloadChunks; ++c) {
        std::string piece(kDownloadChunk, '\0');
        for (std::size_t i = 0; i < kDownloadChunk; ++i)
          piece[i] = DownloadByte(c * kDownloadChunk + i);
        if (!SendAll(fd, piece)) return false;
        downloading = true;
        std::this_thread::sleep_for(75ms);
      }
      return true;
    }
    if (request.starts_with("GET /late ")) std::this_thread::sleep_for(700ms);
    return AnswerOk(fd, request);
  });
  const int port = FreePort(), metricsPort = FreePort();
  constexpr int kShutdownMs = 4000;
  home.WriteConfig(Config(port, backend.port, kShutdownMs) +
                   "metrics:\n  listen: 127.0.0.1:" + std::to_string(metricsPort) + "\n");
  ProxyProcess proc(home);
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: m\r\n\r\n";
  EXPECT_EQ(Exchange(metricsPort, health).status, 200);

  PythonPeer ws(
      home.path, "client.py",
      {"wait-close", "ws://127.0.0.1:" + std::to_string(port) + "/tunnel", "--timeout", "20"});
  ASSERT_TRUE(ScriptBackend::WaitFor(backend.heads, 1, 10s));
  for (int i = 0; i < 500 && !upgraded; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(upgraded);

  // An idle keep-alive connection, after one answer.
  const int idle = Connect(port);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(SendAll(idle, "GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(ReadResponse(idle, false, 5s).status, 200);

  Response download, late;
  std::thread downloader([&] {
    const int fd = Connect(port);
    SendAll(fd, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    download = ReadResponse(fd, false, 15s);
    close(fd);
  });
  for (int i = 0; i < 500 && !downloading; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(downloading);
  const int lateFd = Connect(port);
  ASSERT_TRUE(SendAll(lateFd, "GET /late HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::thread lateReader([&] { late = ReadResponse(lateFd, false, 10s); });
  std::this_thread::sleep_for(200ms);  // the backend has the request

  const auto signalled = Clock::now();
  ASSERT_EQ(kill(proc.Pid(), SIGTERM), 0);

  // New connections are refused once the listener is closed.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !CanConnect(port);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // The health check tells a load balancer to look elsewhere while the drain lasts.
  EXPECT_EQ(Exchange(metricsPort, health).status, 503);
  // The idle connection is closed within its grace, with nothing sent on it.
  std::string idleGot;
  EXPECT_TRUE(WaitClosed(idle, 3s, &idleGot)) << "idle keep-alive connection left open";
  EXPECT_EQ(idleGot, "");
  close(idle);

  downloader.join();
  lateReader.join();
  close(lateFd);
  EXPECT_EQ(download.status, 200) << download.head;
  std::string want(kDownloadChunk * kDownloadChunks, '\0');
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = DownloadByte(i);
  EXPECT_TRUE(download.body == want) << "download of " << download.body.size() << " bytes differs";
  EXPECT_EQ(late.status, 200) << late.raw;
  EXPECT_EQ(late.Header("Connection"), "close") << late.head;
  EXPECT_TRUE(late.closed);
  EXPECT_TRUE(Reported("/slow", 200));
  EXPECT_TRUE(Reported("/late", 200));

  // The tunnel lasts until the deadline, then both sides get 1001.
  EXPECT_EQ(ws.Wait(15s), 0) << ws.Stderr();
  const auto closed = ws.WaitEvent(
      [](const boost::json::object& e) { return e.at("event").as_string() == "closed"; }, 1s);
  ASSERT_TRUE(closed) << ws.Stderr();
  EXPECT_EQ(closed->at("code").as_int64(), 1001);

  EXPECT_EQ(proc.Wait(15s), 0) << proc.Stderr();
  const auto took = Clock::now() - signalled;
  EXPECT_GE(took, std::chrono::milliseconds(kShutdownMs) - 200ms);
  EXPECT_LT(took, std::chrono::milliseconds(kShutdownMs) + 3s);
  const std::string log = proc.Stderr();
  EXPECT_NE(log.find("shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("closed_at_deadline=1"), std::string::npos) << log;
}

// Without open connections the drain ends at once; a second signal during a drain closes what is
// left without waiting for the deadline.
TEST_F(ShutdownTest, IdleProxyStopsAtOnceAndSecondSignalCutsTheDrainShort) {
  ScriptBackend backend([](int fd, const std::string& request) {
    if (request.starts_with("GET /hang ")) std::this_thread::sleep_for(4s);
    return AnswerOk(fd, request);
  });
  for (const bool second : {false, true}) {
    const int port = FreePort();
    home.WriteConfig(Config(port, backend.port, 60'000));
    ProxyProcess proc(home);
    ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
    int hung = -1;
    if (second) {
      hung = Connect(port);
      ASSERT_TRUE(SendAll(hung, "GET /hang HTTP/1.1\r\nHost: a\r\n\r\n"));
      ASSERT_TRUE(ScriptBackend::WaitFor(backend.heads, 1, 5s));
    }
    const auto signalled = Clock::now();
    ASSERT_EQ(kill(proc.Pid(), SIGINT), 0);
    if (second) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(proc.Wait(0ms), -1) << "the drain did not wait for the request in flight";
      ASSERT_EQ(kill(proc.Pid(), SIGTERM), 0);
    }
    EXPECT_EQ(proc.Wait(5s), 0) << second << proc.Stderr();
    EXPECT_LT(Clock::now() - signalled, 4s) << second;
    if (hung >= 0) close(hung);
  }
}

// A restart on a socket the test holds, as a service manager holds it: clients keep sending while
// a second proxy starts on it and the first is told to stop. No connection is refused or reset,
// and every answer is a 200.
TEST_F(ShutdownTest, RestartOnHandedDownSocketFailsNoRequest) {
  ScriptBackend backend(AnswerOk);
  int port = 0;
  const int listener = ListenLoopback(1024, port);
  ASSERT_GE(listener, 0);
  home.WriteConfig(Config(port, backend.port, 10'000));
  // The proxy's configured port is the one the socket holds, but it must not bind it itself:
  // the socket already listens there, and a bind would fail.
  auto waitListening = [](const ProxyProcess& p) {
    for (int i = 0; i < 500; ++i) {
      if (p.Stderr().find("listening on 127.0.0.1:") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto first = std::make_unique<ProxyProcess>(home, std::vector<std::string>{},
                                              std::vector<std::string>{}, listener, "-a");
  ASSERT_TRUE(waitListening(*first)) << first->Stderr();

  std::atomic<bool> stop{false}, firstGone{false};
  std::atomic<int> ok{0}, failed{0}, notOk{0}, afterFirstGone{0};
  std::vector<std::string> failures;
  std::mutex failuresMu;
  auto fail = [&](const std::string& what) {
    ++failed;
    std::lock_guard lock(failuresMu);
    if (failures.size() < 5) failures.push_back(what);
  };
  auto client = [&] {
    int fd = -1;
    const auto end = Clock::now() + 30s;
    while (!stop && Clock::now() < end) {
      if (fd < 0 && (fd = Connect(port)) < 0) {
        fail("connect: " + std::string(strerror(errno)));
        continue;
      }
      std::string buf;
      if (!SendAll(fd, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n") ||
          !ReadUntil(
              fd, buf,
              [](const std::string& b) { return MessageEnd(b, false) != std::string::npos; }, 5s)) {
        fail("exchange: " + std::string(strerror(errno)) + " after " + std::to_string(buf.size()) +
             " bytes");
        close(fd);
        fd = -1;
        continue;
      }
      const std::string head = buf.substr(0, buf.find("\r\n\r\n") + 2);
      if (std::atoi(buf.c_str() + 9) == 200) {
        ++ok;
        if (firstGone) ++afterFirstGone;
      } else {
        ++notOk;
      }
      if (HeaderValue(head, "Connection") == "close") {
        close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) close(fd);
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(client);

  std::this_thread::sleep_for(300ms);
  ProxyProcess second(home, {}, {}, listener, "-b");
  ASSERT_TRUE(waitListening(second)) << second.Stderr();
  std::this_thread::sleep_for(300ms);
  const int beforeStop = ok;
  ASSERT_EQ(kill(first->Pid(), SIGTERM), 0);
  const int status = first->Wait(15s);
  firstGone = true;
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& t : clients) t.join();
  close(listener);

  EXPECT_EQ(status, 0) << first->Stderr();
  EXPECT_GT(beforeStop, 0);
  EXPECT_GT(afterFirstGone, 0) << "the second proxy served nothing";
  EXPECT_EQ(failed, 0) << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(notOk, 0);
  std::printf("requests: %d ok, %d after the first proxy ended\n", ok.load(),
              afterFirstGone.load());
}

// With proxy.reuse_port a second proxy binds the address the first one listens on; without it,
// the second fails as any program would on a port in use.
TEST_F(ShutdownTest, ReusePortLetsASecondProxyBindTheAddress) {
  ScriptBackend backend(AnswerOk);
  for (const bool reuse : {true, false}) {
    const int port = FreePort();
    home.WriteConfig(Config(port, backend.port, 1000) +
                     "  reuse_port: " + (reuse ? "true" : "false") + "\n");
    ProxyProcess first(home, {}, {}, -1, "-a");
    ASSERT_TRUE(first.WaitListening(port)) << first.Stderr();
    ProxyProcess second(home, {}, {}, -1, "-b");
    if (reuse) {
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(second.Wait(0ms), -1) << second.Stderr();
      ASSERT_EQ(kill(first.Pid(), SIGTERM), 0);
      EXPECT_EQ(first.Wait(5s), 0);
      EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
    } else {
      EXPECT_EQ(second.Wait(5s), 1);
      EXPECT_NE(second.Stderr().find("address already in use"), std::string::npos)
          << second.Stderr();
    }
  }
}

// Handed-down descriptors that are no listening socket are refused at start, with exit status 1.
TEST_F(ShutdownTest, HandedDownDescriptorMustBeAListeningSocket) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // never listened on
  home.WriteConfig(Config(FreePort(), 1, 1000));
  ProxyProcess proc(home, {}, {}, fd);
  EXPECT_EQ(proc.Wait(10s), 1);
  EXPECT_NE(proc.Stderr().find("cannot serve on the inherited socket: inherited descriptor 3: "
                               "not a listening socket"),
            std::string::npos)
      << proc.Stderr();
  close(fd);
}

}  // namespace
}  // namespace tarnwell::testing
