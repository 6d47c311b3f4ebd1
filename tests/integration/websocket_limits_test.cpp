// Websocket upgrades through the real tarnwell-proxy against a raw backend written here (exact
// bytes, and behaviour a library peer would not show): a refusal passed on to a HEAD request has no
// body, an idle tunnel is closed with 1001 towards both sides, and a client that stops reading its
// tunnel is dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/script_backend.h"
#include "support/scripted_agent.h"
#include "support/scripted_peer.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace detail = boost::beast::detail;

std::string AcceptOf(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  detail::sha1_context ctx;
  detail::init(ctx);
  detail::update(ctx, key.data(), key.size());
  detail::update(ctx, kGuid.data(), kGuid.size());
  char digest[detail::sha1_context::digest_size];
  detail::finish(ctx, digest);
  std::string out(detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

struct Frame {
  int opcode = 0;
  std::string payload;
};

// Takes one whole frame off the front of `buf`; false while it is incomplete.
bool TakeFrame(std::string& buf, Frame& f) {
  if (buf.size() < 2) return false;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(buf[i]); };
  std::size_t len = b(1) & 0x7F, at = 2;
  if (len == 126) {
    if (buf.size() < 4) return false;
    len = (std::size_t{b(2)} << 8) | b(3);
    at = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return false;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
    at = 10;
  }
  const bool masked = (b(1) & 0x80) != 0;
  const std::size_t maskAt = at;
  if (masked) at += 4;
  if (buf.size() < at + len) return false;
  f.opcode = b(0) & 0x0F;
  f.payload = buf.substr(at, len);
  if (masked)
    for (std::size_t i = 0; i < len; ++i)
      f.payload[i] = static_cast<char>(f.payload[i] ^ buf[maskAt + i % 4]);
  buf.erase(0, at + len);
  return true;
}

// A frame as a client sends it (masked), or as a server does.
std::string MakeFrame(int opcode, const std::string& payload, bool masked) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  EXPECT_LT(payload.size(), 65536u) << "longer frames are not written here";
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(maskBit | static_cast<char>(payload.size())));
  } else {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  if (!masked) return out + payload;
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

int CloseCode(const Frame& f) {
  if (f.opcode != 8 || f.payload.size() < 2) return -1;
  return (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
}

// A websocket backend by path: /refuse-length and /refuse-chunked refuse with 403 and a body;
// /flood accepts and writes 60,000-byte binary frames until that fails; anything else accepts,
// takes frames and answers a close with a close. It notes the close code it got and failed writes.
class RawWebsocketBackend {
 public:
  RawWebsocketBackend() : peer_([this](PeerConnection& c) { Serve(c); }) { port = peer_.port; }

  int port = 0;
  std::atomic<int> closeCodeGot{0}, dataFramesGot{0}, failedWrites{0};

 private:
  void Serve(PeerConnection& c) {
    const auto head = c.ReadHead(5s);
    if (!head) return;
    const std::string path = head->substr(4, head->find(' ', 4) - 4);
    if (path == "/refuse-length") {
      c.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\nX-Why: test\r\n\r\nforbidden\n");
      return;
    }
    if (path == "/refuse-chunked") {
      c.Write(
          "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\nX-Why: test\r\n\r\n"
          "a\r\nforbidden\n\r\n0\r\n\r\n");
      return;
    }
    c.Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptOf(HeaderValue(*head, "Sec-WebSocket-Key").value_or("")) + "\r\n\r\n");
    const auto end = Clock::now() + 20s;
    const auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    };
    if (path == "/flood") {
      const std::string frame = MakeFrame(2, std::string(60000, 'f'), false);
      while (!c.Stopping() && Clock::now() < end) {
        if (!c.Write(frame, left())) {
          ++failedWrites;
          return;
        }
      }
      return;
    }
    std::string buf;
    for (bool closed = false; !closed;) {
      const auto got = c.ReadSome(left());
      if (!got) return;
      buf += *got;
      Frame f;
      while (TakeFrame(buf, f)) {
        if (f.opcode == 8) {
          closeCodeGot = CloseCode(f);
          c.Write(MakeFrame(8, f.payload.substr(0, 2), false));
          closed = true;
        } else if (f.opcode == 1 || f.opcode == 2) {
          ++dataFramesGot;
        }
      }
    }
  }

  ScriptedPeer peer_;  // last: its threads end before the members they use
};

std::string Upgrade(const std::string& method, const std::string& path) {
  return method + " " + path +
         " HTTP/1.1\r\nHost: app.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

class WebsocketLimitsTest : public ::testing::Test {
 protected:
  void Start(const std::string& proxyYaml = "") {
    port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     "forward:\n  port: " + std::to_string(backend.port) + "\n" +
                     "proxy:\n  port: " + std::to_string(port) + "\n  threads: 1\n" + proxyYaml);
    proc.emplace(home);
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
    base = AtRest(*proc);
  }

  // Opens a tunnel to `path`; gives the client socket, the 101 answer read.
  int OpenTunnel(const std::string& path, int receiveBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    SendAll(fd, Upgrade("GET", path));
    std::string head;
    // Byte by byte, so that nothing after the 101 answer is taken.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (poll(&p, 1, 5000) <= 0 || recv(fd, &c, 1, 0) != 1) break;
      head.push_back(c);
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    return fd;
  }

  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    for (auto& l : agent.Lines())
      if (l.starts_with("LOG ")) out.push_back(l);
    return out;
  }

  ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
  RawWebsocketBackend backend;
  TempHome home;
  int port = 0;
  std::optional<ProxyProcess> proc;
  ResourceUse base;
};

// The backend's refusal reaches a HEAD request as a head alone, its framing fields as the backend
// sent them; a GET gets the body as well. Either way the connection is closed after it.
TEST_F(WebsocketLimitsTest, RefusalToHeadRequestHasNoBody) {
  Start();
  struct Case {
    std::string method, path, framing, body;
  };
  const std::vector<Case> cases = {
      {"HEAD", "/refuse-length", "Content-Length: 10", ""},
      {"HEAD", "/refuse-chunked", "Transfer-Encoding: chunked", ""},
      {"GET", "/refuse-length", "Content-Length: 10", "forbidden\n"},
      {"GET", "/refuse-chunked", "Transfer-Encoding: chunked", "a\r\nforbidden\n\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const std::string name = c.method + " " + c.path;
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, Upgrade(c.method, c.path));
    std::string got;
    ASSERT_TRUE(WaitClosed(fd, 5s, &got)) << name << ": not closed";
    close(fd);
    const auto headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << name << ": " << got;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden\r\n")) << name << ": " << got;
    EXPECT_NE(got.find("\r\n" + c.framing + "\r\n"), std::string::npos) << name << ": " << got;
    EXPECT_NE(got.find("\r\nX-Why: test\r\n"), std::string::npos) << name << ": " << got;
    EXPECT_EQ(got.substr(headEnd + 4), c.body) << name;
  }
}

// Frames in either direction keep a tunnel open past the idle limit; once none has gone by for
// the limit, both sides get a close with 1001 (going away), the connections end, and the request is
// reported once, with 200.
TEST_F(WebsocketLimitsTest, IdleTunnelIsClosedTowardsBothSides) {
  constexpr auto kIdle = 600ms;
  Start("  websocket_idle_timeout_ms: 600\n");
  const int fd = OpenTunnel("/quiet");
  for (int i = 0; i < 6; ++i) {  // 1.2 s of traffic, a frame every 200 ms
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(SendAll(fd, MakeFrame(1, "tick", true))) << "closed while frames went by";
  }
  const auto quiet = Clock::now();
  std::string got;
  const auto closed = WaitClosed(fd, kIdle + 3s, &got);
  ASSERT_TRUE(closed) << "an idle tunnel stayed open";
  EXPECT_GE(Clock::now() - quiet, kIdle - 100ms) << "closed before it was idle for the limit";
  Frame f;
  ASSERT_TRUE(TakeFrame(got, f)) << "no close frame";
  EXPECT_EQ(CloseCode(f), 1001);
  close(fd);
  EXPECT_EQ(backend.dataFramesGot, 6);
  for (int i = 0; i < 100 && backend.closeCodeGot == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(backend.closeCodeGot, 1001);
  for (int i = 0; i < 100 && Reports().empty(); ++i) std::this_thread::sleep_for(20ms);
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("\"status_code\":200,"), std::string::npos) << reports[0];
  EXPECT_EQ(ResourcesNotBack(*proc, base), "");
}

// A client that stops reading its tunnel while the backend keeps sending: once writing to it makes
// no progress for the write limit, both connections are closed.
TEST_F(WebsocketLimitsTest, ClientThatStopsReadingTheTunnelIsDropped) {
  Start("  write_timeout_ms: 500\n");
  const int fd = OpenTunnel("/flood", 4096);
  const auto start = Clock::now();
  EXPECT_TRUE(ScriptBackend::WaitFor(backend.failedWrites, 1, 10s))
      << "the backend could write on: the tunnel is still open";
  EXPECT_LT(Clock::now() - start, 10s);
  close(fd);
  EXPECT_EQ(ResourcesNotBack(*proc, base), "");
}

}  // namespace
}  // namespace tarnwell::testing
