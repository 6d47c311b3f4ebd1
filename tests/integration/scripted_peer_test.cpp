// The scripted peer the other tests listen with: each kind of listener carries a script's reads,
// writes and half-close, and a stop ends a script that waits.

#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "support/raw_http.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using Listen = ScriptedPeer::Listen;

// A client connection to where `peer` listens; -1 when it cannot be made.
int Dial(const Listen& where, const ScriptedPeer& peer) {
  int fd = -1;
  int ok = -1;
  if (where.kind == Listen::Kind::kUnix) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", peer.address.c_str());
    ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else if (where.kind == Listen::Kind::kIpv6) {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(static_cast<uint16_t>(peer.port));
    ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    return Connect(peer.port);
  }
  if (ok != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A line, an exact count and a marker, split across writes the script reads as they come; the
// answer ends with a half-close, after which the script still reads what the client sends last.
TEST(ScriptedPeerTest, ScriptTalksOnEveryKindOfListener) {
  const struct {
    const char* name;
    Listen where;
    std::string prefix;  // of the address
  } cases[] = {
      {"127.0.0.1", Listen::Ipv4(), "127.0.0.1:"},
      {"[::1]", Listen::Ipv6(), "[::1]:"},
      {"unix", Listen::Unix(), "/tmp/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line, exact, marked, last;
    std::atomic<bool> ended{false};
    ScriptedPeer peer(
        [&](PeerConnection& conn) {
          line = conn.ReadLine().value_or("?");
          exact = conn.ReadExactly(3).value_or("?");
          marked = conn.ReadUntil("END").value_or("?");
          conn.Write("got " + line + "\n");
          conn.ShutdownWrite();
          last = conn.ReadSome().value_or("?");
          ended = !conn.ReadSome(2s) && conn.Ended();
        },
        c.where);
    EXPECT_TRUE(peer.address.starts_with(c.prefix)) << peer.address;
    const int fd = Dial(c.where, peer);
    ASSERT_GE(fd, 0) << peer.address;
    ASSERT_TRUE(SendAll(fd, "he"));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(SendAll(fd, "llo\nabcxyEND"));
    std::string got;
    ReadUntil(fd, got, [](const std::string& b) { return b.find('\n') != std::string::npos; });
    EXPECT_EQ(got, "got hello\n");
    char c1;
    EXPECT_EQ(recv(fd, &c1, 1, 0), 0) << "the half-close";
    ASSERT_TRUE(SendAll(fd, "bye"));
    close(fd);
    for (int i = 0; i < 200 && peer.Closed() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peer.Accepted(), 1);
    EXPECT_EQ(peer.Closed(), 1);
    EXPECT_EQ(exact, "abc");
    EXPECT_EQ(marked, "xyEND");
    EXPECT_EQ(last, "bye");
    EXPECT_TRUE(ended);
  }
}

// Stop ends a script in the middle of a long read and one in the middle of a write the client
// does not take, and closes their connections; a stop is not taken for the client's end.
TEST(ScriptedPeerTest, StopEndsWaitingScripts) {
  std::atomic<int> readFailed{0}, writeFailed{0}, endedSeen{0};
  ScriptedPeer peer([&](PeerConnection& c) {
    if (c.Index() == 0) {
      if (!c.ReadLine(60s)) ++readFailed;
    } else {
      const std::string block(1 << 20, 'x');
      for (int i = 0; i < 1000; ++i)
        if (!c.Write(block, 60s)) {
          ++writeFailed;
          break;
        }
    }
    if (c.Ended()) ++endedSeen;
  });
  const int reader = Connect(peer.port);
  for (int i = 0; i < 200 && peer.Accepted() < 1; ++i) std::this_thread::sleep_for(10ms);
  const int writer = Connect(peer.port, 4096);
  for (int i = 0; i < 200 && peer.Accepted() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer.Accepted(), 2);
  std::this_thread::sleep_for(100ms);  // both scripts are waiting
  peer.Stop();
  EXPECT_EQ(readFailed, 1);
  EXPECT_EQ(writeFailed, 1);
  EXPECT_EQ(endedSeen, 0);
  EXPECT_EQ(peer.Closed(), 2);
  EXPECT_FALSE(CanConnect(peer.port)) << "the listener is closed";
  close(reader);
  close(writer);
}

}  // namespace
}  // namespace tarnwell::testing
