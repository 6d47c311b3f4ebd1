// Websocket frames that break the protocol, sent through the real tarnwell-proxy from either side:
// from a raw-socket client here, and from ws_peers/hostile_backend.py, a raw-socket backend that
// echoes or writes the frame it is given. The tunnel that carries such a frame must end on both
// sides within a bound, while another tunnel opened before it goes on working.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>

#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kPeers = (std::filesystem::path(__FILE__).parent_path() / "ws_peers").string();
// Time for a tunnel to end on both sides once a hostile frame crossed it: the closing handshake
// with a peer that never answers is bounded by one second in the proxy.
constexpr auto kEndBound = 5s;

// The backend peer: its standard output, one JSON object per line, goes to a file that WaitEvent
// reads; the process is killed when the object goes away.
class BackendPeer {
 public:
  explicit BackendPeer(const std::string& dir) : out_(dir + "/hostile_backend.out") {
    pid_ = fork();
    if (pid_ == 0) {
      dup2(open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      dup2(open((out_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      const std::string script = kPeers + "/hostile_backend.py";
      execl("/usr/bin/python3", "python3", script.c_str(), "--lifetime", "300", nullptr);
      _exit(127);
    }
  }
  ~BackendPeer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // The first event named `event` for `path` (any path when empty), waiting up to `limit`.
  std::optional<json::object> WaitEvent(const std::string& event, const std::string& path = "",
                                        std::chrono::milliseconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::istringstream in(ReadWholeFile(out_));
      for (std::string line; std::getline(in, line);) {
        boost::system::error_code ec;
        json::value v = json::parse(line, ec);
        if (ec || !v.is_object()) continue;
        const json::object& o = v.as_object();
        if (Str(o, "event") == event && (path.empty() || Str(o, "path") == path)) return o;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string Stderr() const { return ReadWholeFile(out_ + ".err"); }

  static std::string Str(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  static int64_t Int(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_int64() ? v->as_int64() : -1;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// One frame; `masked` with a fixed non-zero key, as a client must.
std::string Frame(uint8_t first, const std::string& payload, bool masked) {
  std::string f(1, static_cast<char>(first));
  const char maskBit = masked ? '\x80' : '\0';
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(maskBit | static_cast<char>(payload.size())));
  } else {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  if (!masked) return f + payload;
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ key[i % 4]);
  return f;
}

std::string CloseCode(int code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// An unmasked frame from the proxy at the start of `buf`: its first byte and payload, or nothing
// when it is not all there (or masked, which the proxy must never send a client).
struct ServerFrame {
  uint8_t first = 0;
  std::string payload;
  std::size_t size = 0;
};
std::optional<ServerFrame> ParseFrame(const std::string& buf) {
  if (buf.size() < 2 || (buf[1] & 0x80)) return std::nullopt;
  std::size_t len = buf[1] & 0x7f, at = 2;
  if (len == 126) {
    if (buf.size() < 4) return std::nullopt;
    len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
    at = 4;
  } else if (len == 127) {
    return std::nullopt;
  }
  if (buf.size() < at + len) return std::nullopt;
  return ServerFrame{static_cast<uint8_t>(buf[0]), buf.substr(at, len), at + len};
}

// A client connection through the proxy, on a raw socket.
class Client {
 public:
  Client(int port, const std::string& path) : fd_(Connect(port)) {
    SendAll(fd_,
            "GET " + path +
                " HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ReadUntil(fd_, buf_,
              [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    upgraded_ = buf_.starts_with("HTTP/1.1 101 ");
    statusLine_ = buf_.substr(0, buf_.find("\r\n"));
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  ~Client() { close(fd_); }

  bool Upgraded() const { return upgraded_; }
  const std::string& StatusLine() const { return statusLine_; }
  void Send(const std::string& bytes) { SendAll(fd_, bytes); }

  // The next frame from the proxy, waiting up to `limit`.
  std::optional<ServerFrame> Next(std::chrono::milliseconds limit = 5s) {
    ReadUntil(
        fd_, buf_, [](const std::string& b) { return ParseFrame(b).has_value(); }, limit);
    auto f = ParseFrame(buf_);
    if (f) buf_.erase(0, f->size);
    return f;
  }

  // A text message sent and its echo read back.
  bool Echo(const std::string& text) {
    Send(Frame(0x81, text, true));
    const auto f = Next();
    return f && f->first == 0x81 && f->payload == text;
  }

  // Reads until the proxy closes the connection; gives how long that took (the limit when it did
  // not), and keeps what came meanwhile.
  std::chrono::milliseconds WaitClosed(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    ReadUntil(
        fd_, buf_,
        [&](const std::string&) {
          char c;
          const ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
          closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
          return closed;
        },
        limit);
    if (!closed) return limit;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  // The code (1005 when it has none; -1 without a close frame) and the reason of the first close
  // frame among the unread bytes.
  std::pair<int, std::string> CloseReceived() const {
    std::string rest = buf_;
    while (auto f = ParseFrame(rest)) {
      if ((f->first & 0x0f) == 0x8) {
        if (f->payload.size() < 2) return {1005, ""};
        return {(static_cast<unsigned char>(f->payload[0]) << 8) |
                    static_cast<unsigned char>(f->payload[1]),
                f->payload.substr(2)};
      }
      rest.erase(0, f->size);
    }
    return {-1, ""};
  }

 private:
  int fd_;
  std::string buf_;
  bool upgraded_ = false;
  std::string statusLine_;
};

class WebsocketHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto listening = backend.WaitEvent("listening");
    ASSERT_TRUE(listening) << backend.Stderr();
    port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     "forward:\n  port: " + std::to_string(BackendPeer::Int(*listening, "port")) +
                     "\nproxy:\n  port: " + std::to_string(port) + "\n  threads: 1\n");
    proc.emplace(home);
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  }

  bool ProxyAlive() { return proc->Wait(50ms) == -1; }

  ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
  TempHome home;
  BackendPeer backend{home.path};
  int port = 0;
  std::optional<ProxyProcess> proc;
};

// Each frame, from the client and then from the backend: the tunnel that carried it ends on both
// sides within the bound, and a tunnel opened earlier still echoes. A protocol violation gets its
// sender the close code that names it (1002, or 1007 for text that is not UTF-8), and the other
// side the same code with a reason that says whose fault it was; a close code no close frame may
// carry is such a violation, and a valid one goes on with its reason. A client's violation is not
// logged as an error; a backend's is, once per tunnel.
TEST_F(WebsocketHostileTest, HostileFrameEndsOnlyItsOwnTunnel) {
  struct Case {
    std::string name;
    uint8_t first;
    std::string payload;
    int code = 1002;  // the sender's answer, and the code the other side gets
    // The other side's reason; "@" stands for the sender, "client" or "backend".
    std::string otherReason = "protocol error from the @";
    bool wrongMasking = false;  // unmasked from the client, masked from the backend
  };
  const std::vector<Case> cases = {
      {"reserved opcode 3", 0x83, "x"},
      {"wrong masking", 0x81, "hi", 1002, "protocol error from the @", true},
      {"text not UTF-8", 0x81, "ok \xff", 1007, "invalid UTF-8 from the @"},
      {"close 1005 on the wire", 0x88, CloseCode(1005)},
      {"close 999", 0x88, CloseCode(999)},
      {"close 5000", 0x88, CloseCode(5000), 1002, "the @ sent close code 5000"},
      {"close 65535", 0x88, CloseCode(65535) + "x", 1002, "the @ sent close code 65535"},
      {"close reason not UTF-8", 0x88, CloseCode(1000) + "\xff\xfe"},
      {"ping of 126 bytes", 0x89, std::string(126, 'p')},
      {"fragmented ping", 0x09, "p"},
      {"close 4999", 0x88, CloseCode(4999) + "fine", 4999, "fine"},
  };
  Client steady(port, "/echo?steady");
  ASSERT_TRUE(steady.Upgraded()) << proc->Stderr();
  ASSERT_TRUE(steady.Echo("before"));
  // At rest with one tunnel open: every hostile tunnel must give back what it took.
  const ResourceUse base = AtRest(*proc);

  std::printf("%-8s %-24s %-11s %-11s %s\n", "from", "frame", "client got", "backend got",
              "ended after (client, backend)");
  int backendViolations = 0;
  for (const bool fromClient : {true, false}) {
    for (const Case& c : cases) {
      const std::string name = (fromClient ? "client: " : "backend: ") + c.name;
      const std::string frame = Frame(c.first, c.payload, fromClient != c.wrongMasking);
      const std::string path = fromClient ? "/echo?case=" + Hex(c.name)
                                          : "/hostile?send=" + Hex(frame) + "&case=" + Hex(c.name);
      Client hostile(port, path);
      ASSERT_TRUE(hostile.Upgraded()) << name;
      if (fromClient) {
        ASSERT_TRUE(hostile.Echo("go")) << name;
        hostile.Send(frame);
      } else {
        hostile.Send(Frame(0x81, "go", true));
        ASSERT_TRUE(backend.WaitEvent("sent", path)) << name;
        if (c.code == 1002 || c.code == 1007) ++backendViolations;
      }
      const auto clientEnded = hostile.WaitClosed(kEndBound);
      const auto backendClosed = backend.WaitEvent("closed", path, kEndBound);
      const auto [clientCode, clientReason] = hostile.CloseReceived();
      const int backendCode =
          backendClosed ? static_cast<int>(BackendPeer::Int(*backendClosed, "code")) : -2;
      const std::string backendReason =
          backendClosed ? BackendPeer::Str(*backendClosed, "reason") : "";
      std::printf("%-8s %-24s %-11d %-11d %lld ms, %.0f ms\n", fromClient ? "client" : "backend",
                  c.name.c_str(), clientCode, backendCode,
                  static_cast<long long>(clientEnded.count()),
                  backendClosed ? backendClosed->at("seconds").to_number<double>() * 1000 : -1.0);

      EXPECT_LT(clientEnded, kEndBound) << name << ": the client's connection stayed open";
      EXPECT_TRUE(backendClosed) << name << ": the backend's connection stayed open";
      EXPECT_EQ(fromClient ? clientCode : backendCode, c.code) << name;
      EXPECT_EQ(fromClient ? backendCode : clientCode, c.code) << name;
      std::string reason = c.otherReason;
      if (const auto at = reason.find('@'); at != std::string::npos)
        reason.replace(at, 1, fromClient ? "client" : "backend");
      EXPECT_EQ(fromClient ? backendReason : clientReason, reason) << name;
      EXPECT_TRUE(steady.Echo("after " + name)) << name << ": the other tunnel broke";
      ASSERT_TRUE(ProxyAlive()) << name << "\n" << proc->Stderr();
    }
  }
  EXPECT_EQ(ResourcesNotBack(*proc, base), "");

  const std::string log = proc->Stderr();
  std::size_t backendErrors = 0;
  for (std::size_t at = 0;
       (at = log.find("error relaying backend to client", at)) != std::string::npos; ++at)
    ++backendErrors;
  EXPECT_EQ(backendErrors, static_cast<std::size_t>(backendViolations)) << log;
  EXPECT_EQ(log.find("client to backend"), std::string::npos) << log;
}

// What a peer sent before the tunnel ends reaches the other side before its close: the echo of a
// message the client sent just ahead of a bad frame or of its close, as a direct connection to
// the backend would give it; and the rest of a message the client was sending when the backend
// broke the protocol, which the backend gets before its own close.
TEST_F(WebsocketHostileTest, MessagesAheadOfTheEndArriveFirst) {
  // The frames a client reads next, up to `n`: "text PAYLOAD", "close CODE" or "frame HEX".
  const auto nextFrames = [](Client& client, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      const auto f = client.Next();
      if (!f) break;
      if (!out.empty()) out += ", ";
      if (f->first == 0x81) {
        out += "text " + f->payload;
      } else if (f->first == 0x88 && f->payload.size() >= 2) {
        out += "close " + std::to_string((static_cast<unsigned char>(f->payload[0]) << 8) |
                                         static_cast<unsigned char>(f->payload[1]));
      } else {
        out += "frame " + Hex(std::string(1, static_cast<char>(f->first)) + f->payload);
      }
    }
    return out;
  };
  struct Case {
    std::string name, after;  // sent with the message, in the same write
    std::string got;          // what the client reads back
  };
  const std::vector<Case> cases = {
      {"bad frame", Frame(0x83, "x", true), "text m1, close 1002"},
      {"text not UTF-8", Frame(0x81, "\xc3", true), "text m1, close 1007"},
      {"close", Frame(0x88, CloseCode(1000) + "done", true), "text m1, close 1000"},
  };
  for (const Case& c : cases) {
    Client client(port, "/echo?ahead=" + Hex(c.name));
    ASSERT_TRUE(client.Upgraded());
    client.Send(Frame(0x81, "m1", true) + c.after);
    EXPECT_EQ(nextFrames(client, 2), c.got) << c.name;
  }

  const std::string path = "/hostile?send=" + Hex(Frame(0x83, "x", false)) + "&case=rest";
  Client client(port, path);
  ASSERT_TRUE(client.Upgraded());
  client.Send(Frame(0x01, "part-1 ", true));  // a text message's first fragment
  EXPECT_EQ(nextFrames(client, 1), "close 1002");
  client.Send(Frame(0x80, "part-2", true) + Frame(0x88, CloseCode(1002), true));
  const auto closed = backend.WaitEvent("closed", path, kEndBound);
  ASSERT_TRUE(closed);
  EXPECT_EQ(BackendPeer::Int(*closed, "code"), 1002);
  EXPECT_EQ(json::serialize(closed->at("frames")), R"(["part-1 ","part-2"])");
}

// A backend whose handshake answer holds a field too long for the parser fails that handshake
// alone: the client gets 500, as for any malformed backend answer, and the proxy goes on serving.
TEST_F(WebsocketHostileTest, HandshakeAnswerWithFieldOver64KiB) {
  Client big(port, "/bighead");
  EXPECT_FALSE(big.Upgraded());
  EXPECT_TRUE(big.StatusLine().starts_with("HTTP/1.1 500 ")) << big.StatusLine();
  ASSERT_TRUE(ProxyAlive()) << proc->Stderr();
  Client after(port, "/echo?after");
  ASSERT_TRUE(after.Upgraded()) << proc->Stderr();
  EXPECT_TRUE(after.Echo("still here"));
}

}  // namespace
}  // namespace tarnwell::testing

namespace tarnwell::testing {
namespace {

// A close is answered on the connection it came on with the same code and no reason, and a close
// without a code with a close without a payload: towards the client and towards the backend.
TEST_F(WebsocketHostileTest, CloseIsAnsweredWithItsOwnCode) {
  struct Case {
    std::string name, payload;
    int answer;  // the code of the answer; 1005 for none
  };
  const std::vector<Case> cases = {
      {"no code", "", 1005},
      {"1000 with a reason", CloseCode(1000) + "bye", 1000},
      {"4000", CloseCode(4000), 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From the client: the answer is the first frame it reads back.
    Client client(port, "/echo");
    ASSERT_TRUE(client.Upgraded()) << client.StatusLine();
    ASSERT_TRUE(client.Echo("hello"));
    client.Send(Frame(0x88, c.payload, true));
    const auto answer = client.Next();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first, 0x88);
    EXPECT_EQ(Hex(answer->payload), c.answer == 1005 ? "" : Hex(CloseCode(c.answer)));
    // From the backend: the peer reports the code of the first close it got.
    const std::string path =
        "/hostile?send=" + Hex(Frame(0x88, c.payload, false)) + "&case=close-" + Hex(c.name);
    Client other(port, path);
    ASSERT_TRUE(other.Upgraded());
    other.Send(Frame(0x81, "go", true));
    const auto closed = backend.WaitEvent("closed", path, 5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(BackendPeer::Int(*closed, "code"), c.answer);
    EXPECT_EQ(BackendPeer::Str(*closed, "reason"), "");
  }
}

}  // namespace
}  // namespace tarnwell::testing
