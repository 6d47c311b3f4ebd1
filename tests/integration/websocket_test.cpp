// Websocket upgrades through the real tarnwell-proxy, with python websockets peers as client and
// backend (tests/integration/ws_peers/), a scripted agent answering "null" to everything, and raw
// sockets where exact bytes matter.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>

#include "support/proxy_process.h"
#include "support/python_peer.h"
#include "support/raw_http.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// RFC 6455's sample key and its accept value.
constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

int64_t Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : -1;
}

// The value of a header in a peer's [[name, value], ...] list; names compared exactly.
std::optional<std::string> Field(const json::object& o, std::string_view name) {
  for (const json::value& kv : o.at("headers").as_array()) {
    if (kv.as_array().at(0).as_string() == name)
      return std::string(kv.as_array().at(1).as_string());
  }
  return std::nullopt;
}

std::function<bool(const json::object&)> Is(std::string event, std::string path = "") {
  return [event, path](const json::object& e) {
    return Str(e, "event") == event && (path.empty() || Str(e, "path") == path);
  };
}

const json::object* Find(const std::vector<json::object>& events, std::string_view event) {
  for (const auto& e : events)
    if (Str(e, "event") == event) return &e;
  return nullptr;
}

// The handshake a browser would send, for raw-socket clients.
std::string Handshake(const std::string& method, const std::string& target,
                      const std::string& extra = "", bool withKey = true,
                      const std::string& version = "13") {
  return method + " " + target +
         " HTTP/1.1\r\nHost: app.example:8080\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: " +
         version + "\r\n" +
         (withKey ? std::string("Sec-WebSocket-Key: ") + kSampleKey + "\r\n" : "") + extra + "\r\n";
}

class WebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.emplace(home.path, "backend.py", std::vector<std::string>{"--lifetime", "300"});
    const auto listening = backend->WaitEvent(Is("listening"));
    ASSERT_TRUE(listening) << backend->Stderr();
    backendPort = static_cast<int>(Int(*listening, "port"));
  }

  // Starts the proxy in front of the backend (or of `forward`, "host:port").
  void Start(const std::string& forward = "", std::vector<std::string> env = {}) {
    std::string host = "127.0.0.1", fport = std::to_string(backendPort);
    if (!forward.empty()) {
      host = forward.substr(0, forward.rfind(':'));
      fport = forward.substr(forward.rfind(':') + 1);
    }
    port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     "forward:\n  host: " + host + "\n  port: " + fport + "\n" +
                     "proxy:\n  port: " + std::to_string(port) + "\n  expose:\n    name: web1\n");
    proc.emplace(home, std::vector<std::string>{}, std::move(env));
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  }

  std::string Url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
  }

  struct ClientRun {
    int status;
    std::vector<json::object> events;
  };
  ClientRun RunClient(std::vector<std::string> args, std::chrono::milliseconds limit = 30s) {
    PythonPeer client(home.path, "client.py", std::move(args));
    const int status = client.Wait(limit);
    return {status, client.Events()};
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (auto& l : agent.Lines())
      if (l.rfind("LOG ", 0) == 0) out.push_back(l);
    return out;
  }
  // Waits until `n` LOG lines came; the tunnel has then ended and logged whatever it logs.
  std::vector<std::string> WaitLogLines(std::size_t n, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (LogLines().size() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return LogLines();
  }

  // The proxy's standard-error lines from the websocket pass-through.
  std::vector<std::string> WebsocketErrors() const {
    std::vector<std::string> out;
    std::istringstream in(proc->Stderr());
    for (std::string line; std::getline(in, line);)
      if (line.find("[websocket]") != std::string::npos) out.push_back(line);
    return out;
  }

  ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
  TempHome home;
  std::optional<PythonPeer> backend;
  int backendPort = 0;
  int port = 0;
  std::optional<ProxyProcess> proc;
};

// Messages keep their type both ways; a fragmented message reaches the backend as one message
// and comes back as one; the client's close reaches the backend with its code; nothing logged.
TEST_F(WebsocketTest, RelaysTextBinaryAndFragmentedMessages) {
  Start();
  const ClientRun run = RunClient({"echo", Url("/echo")});
  ASSERT_EQ(run.status, 0) << proc->Stderr();
  const json::object* echo = Find(run.events, "echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(Str(*echo, "text"), "hello");
  EXPECT_EQ(Str(*echo, "text_type"), "str");
  EXPECT_EQ(Str(*echo, "binary"), "0001feff");
  EXPECT_EQ(Str(*echo, "binary_type"), "bytes");
  EXPECT_EQ(Str(*echo, "fragmented"), "frag-1 frag-2 frag-3");

  ASSERT_TRUE(backend->WaitEvent(Is("closed", "/echo")));
  std::vector<std::pair<std::string, int64_t>> received;
  for (const auto& e : backend->Events()) {
    if (Str(e, "event") == "message") received.emplace_back(Str(e, "type"), Int(e, "size"));
    if (Str(e, "event") == "closed") EXPECT_EQ(Int(e, "code"), 1000);
  }
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"text", 5}, {"binary", 4}, {"text", 20}};
  EXPECT_EQ(received, expected);
  EXPECT_EQ(WaitLogLines(1).size(), 1u);
  EXPECT_TRUE(WebsocketErrors().empty()) << proc->Stderr();
}

// A client ping is answered by the proxy and never reaches the backend, which does see pings
// sent to it directly.
TEST_F(WebsocketTest, PingIsAnsweredByTheProxy) {
  const ClientRun direct =
      RunClient({"ping", "ws://127.0.0.1:" + std::to_string(backendPort) + "/direct"});
  ASSERT_EQ(direct.status, 0);
  ASSERT_TRUE(backend->WaitEvent(Is("ping", "/direct"))) << "the backend must notice pings";

  Start();
  const ClientRun run = RunClient({"ping", Url("/proxied")});
  ASSERT_EQ(run.status, 0) << proc->Stderr();
  EXPECT_NE(Find(run.events, "pong"), nullptr);
  const json::object* echo = Find(run.events, "echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(Str(*echo, "text"), "after-ping");
  ASSERT_TRUE(backend->WaitEvent(Is("closed", "/proxied")));
  for (const auto& e : backend->Events()) EXPECT_FALSE(Is("ping", "/proxied")(e));
}

// The backend's close reaches the client with its code and reason; the backend gets its code back
// without the reason; an orderly close is not logged; the tunnel is reported once, with 200.
TEST_F(WebsocketTest, BackendCloseReachesClientAndIsNotLogged) {
  Start();
  const ClientRun run = RunClient({"wait-close", Url("/close1001")});
  ASSERT_EQ(run.status, 0) << proc->Stderr();
  const json::object* closed = Find(run.events, "closed");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(Int(*closed, "code"), 1001);
  EXPECT_EQ(Str(*closed, "reason"), "bye");

  const auto backendClosed = backend->WaitEvent(Is("closed", "/close1001"));
  ASSERT_TRUE(backendClosed);
  EXPECT_EQ(Int(*backendClosed, "got_code"), 1001);
  EXPECT_EQ(Str(*backendClosed, "got_reason"), "");

  const auto lines = WaitLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"status_code\":200,"), std::string::npos) << lines[0];
  EXPECT_TRUE(WebsocketErrors().empty()) << proc->Stderr();
}

// A backend that drops the connection without a close frame: the client gets 1001 (going away:
// the server end is gone, which is no normal closure) with the text of the abnormal closure as
// reason, and one error is logged for that direction.
TEST_F(WebsocketTest, BackendDropBecomesGoingAwayWithTheFailureText) {
  Start();
  const ClientRun run = RunClient({"wait-close", Url("/drop"), "--send", "hi"});
  ASSERT_EQ(run.status, 0) << proc->Stderr();
  const json::object* closed = Find(run.events, "closed");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(Int(*closed, "code"), 1001);
  EXPECT_EQ(Str(*closed, "reason"), "websocket: close 1006 (abnormal closure): unexpected EOF");

  WaitLogLines(1);
  const auto errors = WebsocketErrors();
  ASSERT_EQ(errors.size(), 1u) << proc->Stderr();
  EXPECT_NE(errors[0].find("backend to client"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("websocket: close 1006 (abnormal closure): unexpected EOF"),
            std::string::npos)
      << errors[0];
}

// A client close frame (masked with a zero key, so the payload stands as it is).
std::string ClientClose(const std::string& payload) {
  std::string f = {'\x88', static_cast<char>(0x80 | payload.size())};
  f.append(4, '\0');
  return f + payload;
}

std::string CloseCode(int code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// The close relay rules for what clients send: code and reason go on as they are; a close without
// code goes on as 1000 with the failure's text; a code not allowed on the wire (reserved, or
// beyond 4999) is the sender's protocol error: 1002 back to it, and 1002 to the backend with a
// reason that blames the client. The sender gets its own code back, without the reason. Nothing
// is logged as an error: a client's broken close is the client's fault.
TEST_F(WebsocketTest, ClientCloseCodesAreRelayed) {
  Start();
  struct Case {
    std::string name, payload;
    std::optional<std::string> answer;  // the payload of the proxy's close frame, when checked
    int64_t backendCode;
    std::string backendReason;  // a prefix
  };
  const std::string longReason(123, 'r');
  const std::vector<Case> cases = {
      {"custom", CloseCode(4000) + longReason, CloseCode(4000), 4000, longReason},
      {"nostatus", "", std::nullopt, 1000, "websocket: close 1005 (no status)"},
      {"forbidden", CloseCode(1006), CloseCode(1002), 1002, "protocol error from the client"},
      {"5000", CloseCode(5000), CloseCode(1002), 1002, "the client sent close code 5000"},
      {"65535", CloseCode(65535) + "x", CloseCode(1002), 1002, "the client sent close code 65535"},
  };
  for (const Case& c : cases) {
    const std::string path = "/echo?close=" + c.name;
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, Handshake("GET", path));
    std::string got;
    ReadUntil(fd, got,
              [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    ASSERT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
    got.erase(0, got.find("\r\n\r\n") + 4);
    SendAll(fd, ClientClose(c.payload));
    ReadUntil(fd, got, [](const std::string& b) {
      return b.size() >= 2 && b.size() >= 2 + static_cast<std::size_t>(b[1] & 0x7f);
    });
    close(fd);
    ASSERT_GE(got.size(), 2u) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x88) << c.name << ": a close frame";
    if (c.answer) EXPECT_EQ(got.substr(2, got[1] & 0x7f), *c.answer) << c.name;
    const auto closed = backend->WaitEvent(Is("closed", path));
    ASSERT_TRUE(closed) << c.name;
    EXPECT_EQ(Int(*closed, "code"), c.backendCode) << c.name;
    EXPECT_TRUE(Str(*closed, "reason").starts_with(c.backendReason)) << Str(*closed, "reason");
  }
  WaitLogLines(cases.size());
  EXPECT_TRUE(WebsocketErrors().empty()) << proc->Stderr();
}

// The request is reported to the agent only once the tunnel has closed, and with status 200.
TEST_F(WebsocketTest, TunnelIsReportedOnceAfterItCloses) {
  Start();
  PythonPeer client(home.path, "client.py", {"hold", Url("/echo?held=1"), "--hold", "1.5"});
  ASSERT_TRUE(client.WaitEvent(Is("open")));
  EXPECT_TRUE(LogLines().empty()) << "reported while the tunnel is open";
  ASSERT_EQ(client.Wait(20s), 0);
  const auto lines = WaitLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"status_code\":200,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"request_uri\":\"/echo?held=1\""), std::string::npos) << lines[0];
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(LogLines().size(), 1u);
}

// Reads everything until the proxy closes the connection.
Response ReadUntilClosed(int fd) {
  Response r;
  ReadUntil(
      fd, r.raw, [](const std::string&) { return false; }, 10s);
  const auto headEnd = r.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  r.head = r.raw.substr(0, headEnd + 2);
  r.body = r.raw.substr(headEnd + 4);
  r.status = std::atoi(r.raw.c_str() + 9);
  char c;
  r.closed = recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  return r;
}

// A client that sends a frame before it has the 101 gets its connection closed without an answer
// once the backend accepted, and the request is reported as the client's error (400), not as the
// tunnel it never became (200).
TEST_F(WebsocketTest, FrameBeforeTheAnswerClosesWithoutOneAndIsReportedAsTheClients) {
  Start();
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  // A masked text frame "hello" right behind the handshake, in the same write.
  SendAll(fd,
          Handshake("GET", "/echo?early=1") + std::string("\x81\x85\x01\x02\x03\x04", 6) + "iganm");
  const Response r = ReadUntilClosed(fd);
  close(fd);
  EXPECT_EQ(r.raw, "");
  EXPECT_TRUE(backend->WaitEvent(Is("closed", "/echo?early=1")))
      << "the backend connection is closed";
  const auto lines = WaitLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"status_code\":400,"), std::string::npos) << lines[0];
}

// A backend refusing the upgrade: its status, headers and at most 1024 bytes of its body reach the
// client, whose connection is then closed; the refusal is logged and reported with its status.
TEST_F(WebsocketTest, BackendRefusalIsPassedOn) {
  Start();
  struct Case {
    std::string path, why, body;
  };
  const std::vector<Case> cases = {
      {"/forbidden", "test", "forbidden\n"},
      {"/forbidden-big", "big", std::string(1024, 'x')},
  };
  for (const Case& c : cases) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, Handshake("GET", c.path));
    const Response r = ReadUntilClosed(fd);
    close(fd);
    EXPECT_EQ(r.status, 403) << c.path << "\n" << r.raw.substr(0, 400);
    EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r.raw.substr(0, 400);
    EXPECT_EQ(r.Header("X-Why"), c.why);
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_TRUE(r.closed) << c.path;
  }
  const auto lines = WaitLogLines(2);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_NE(l.find("\"status_code\":403,"), std::string::npos) << l;
  const auto errors = WebsocketErrors();
  ASSERT_EQ(errors.size(), 2u) << proc->Stderr();
  EXPECT_NE(errors[0].find("\"app.example:8080\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("403"), std::string::npos) << errors[0];
}

// A client handshake the proxy cannot accept is answered only after the backend accepted, with
// the status of the check that failed; the backend's connection is then closed.
TEST_F(WebsocketTest, InvalidClientHandshakeIsRefusedAndBackendClosed) {
  Start();
  struct Case {
    std::string name, request;
    int status;
  };
  const std::vector<Case> cases = {
      {"post", Handshake("POST", "/echo?case=post", "Content-Length: 0\r\n"), 405},
      {"no key", Handshake("GET", "/echo?case=nokey", "", false), 400},
      {"version 8", Handshake("GET", "/echo?case=v8", "", true, "8"), 400},
  };
  for (const Case& c : cases) {
    const Response r = Exchange(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw;
    EXPECT_EQ(r.body, std::string(c.status == 405 ? "Method Not Allowed" : "Bad Request") + "\n");
    EXPECT_EQ(r.Header("Sec-Websocket-Version"), "13") << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;

    const std::string path = c.request.substr(c.request.find(' ') + 1,
                                              c.request.find(" HTTP/") - c.request.find(' ') - 1);
    const auto handshake = backend->WaitEvent(Is("handshake", path));
    ASSERT_TRUE(handshake) << c.name;
    EXPECT_EQ(Field(*handshake, "Sec-WebSocket-Version"), "13") << c.name;
    EXPECT_TRUE(backend->WaitEvent(Is("open", path))) << c.name << ": the backend accepted";
    const auto closed = backend->WaitEvent(Is("closed", path));
    ASSERT_TRUE(closed) << c.name << ": the backend connection must be closed";
    EXPECT_EQ(Int(*closed, "code"), 1006) << c.name;
  }
  const auto lines = WaitLogLines(cases.size());
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(lines[i].find("\"status_code\":" + std::to_string(cases[i].status) + ","),
              std::string::npos)
        << lines[i];
  }
  EXPECT_EQ(WebsocketErrors().size(), cases.size()) << proc->Stderr();
}

// The backend handshake (header order and names, forwarding headers, ws/wss) and the exact 101
// the client gets (our accept value, the backend's subprotocol and headers, no Via).
TEST_F(WebsocketTest, HandshakeHeadersBothWays) {
  Start();
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  SendAll(fd, Handshake("GET", "/echo?q=1",
                        "Sec-WebSocket-Protocol: chat.v1\r\n"
                        "Sec-WebSocket-Extensions: permessage-deflate\r\n"
                        "X-Forwarded-Proto: https\r\nX-Forwarded-For: 10.0.0.1\r\n"));
  std::string head;
  ReadUntil(fd, head, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
  close(fd);
  EXPECT_TRUE(head.starts_with(std::string("HTTP/1.1 101 Switching Protocols\r\n"
                                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                           "Sec-WebSocket-Accept: ") +
                               kSampleAccept + "\r\nSec-Websocket-Protocol: chat.v1\r\n"))
      << head;
  EXPECT_NE(head.find("\r\nX-Backend: yes\r\n"), std::string::npos) << head;
  const std::string lower = Lower(head);
  EXPECT_EQ(lower.find("via:"), std::string::npos) << head;
  EXPECT_EQ(lower.find("tarnwell-status"), std::string::npos) << head;
  EXPECT_EQ(lower.find("sec-websocket-extensions"), std::string::npos) << head;
  EXPECT_EQ(lower.find("sec-websocket-protocol"), lower.rfind("sec-websocket-protocol")) << head;

  const auto h = backend->WaitEvent(Is("handshake", "/echo?q=1"));
  ASSERT_TRUE(h);
  const json::array& fields = h->at("headers").as_array();
  ASSERT_GE(fields.size(), 5u);
  const std::vector<std::string> first = {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version"};
  for (std::size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(fields[i].as_array()[0].as_string(), first[i]);
  EXPECT_EQ(Field(*h, "Host"), "app.example:8080");
  EXPECT_EQ(Field(*h, "Upgrade"), "websocket");
  EXPECT_EQ(Field(*h, "Connection"), "Upgrade");
  EXPECT_NE(Field(*h, "Sec-WebSocket-Key"), kSampleKey) << "the backend gets a key of our own";
  EXPECT_EQ(Field(*h, "Sec-WebSocket-Protocol"), "chat.v1");
  EXPECT_EQ(Field(*h, "Sec-WebSocket-Extensions"), std::nullopt);
  EXPECT_EQ(Field(*h, "X-Forwarded-Proto"), "wss");
  EXPECT_EQ(Field(*h, "X-Forwarded-For"), "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(Field(*h, "X-Forwarded-Host"), "app.example:8080");
  EXPECT_EQ(Field(*h, "X-Forwarded-Port"), "8080");
  EXPECT_EQ(Field(*h, "X-Real-Ip"), "127.0.0.1");
  EXPECT_EQ(Field(*h, "X-Forwarded-Server"), HostName());
  EXPECT_EQ(Field(*h, "Via"), "HTTP/1.1 web1 (tarnwell)");

  // Any other X-Forwarded-Proto, or none, gives "ws".
  for (const std::string sent : {"", "http", "HTTPS"}) {
    const std::string path = "/echo?proto=" + sent;
    std::vector<std::string> args = {"upgraded", Url(path)};
    if (!sent.empty()) args.insert(args.end(), {"--header", "X-Forwarded-Proto: " + sent});
    ASSERT_EQ(RunClient(args).status, 0) << sent;
    const auto e = backend->WaitEvent(Is("handshake", path));
    ASSERT_TRUE(e) << sent;
    EXPECT_EQ(Field(*e, "X-Forwarded-Proto"), "ws") << sent;
  }
}

// A backend that cannot be reached gets the client the error handler's 502.
TEST_F(WebsocketTest, UnreachableBackendIsBadGateway) {
  Start("127.0.0.1:" + std::to_string(FreePort()));
  const Response r = Exchange(port, Handshake("GET", "/echo"));
  EXPECT_EQ(r.status, 502) << r.raw;
  EXPECT_EQ(r.body, "Bad Gateway");
  const auto lines = WaitLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"status_code\":502,"), std::string::npos) << lines[0];
}

// With a forward proxy in the environment, the backend is reached through a CONNECT tunnel that
// carries the proxy address's credentials.
TEST_F(WebsocketTest, DialsThroughTheForwardProxy) {
  PythonPeer forwardProxy(home.path, "connect_proxy.py",
                          {"--target-port", std::to_string(backendPort), "--lifetime", "300"});
  const auto listening = forwardProxy.WaitEvent(Is("listening"));
  ASSERT_TRUE(listening) << forwardProxy.Stderr();
  // Not a loopback name, so the proxy applies; only the forward proxy ever resolves it.
  const std::string backendAddress = "backend.invalid:" + std::to_string(backendPort);
  Start(backendAddress,
        {"HTTP_PROXY=http://user:p%40ss@127.0.0.1:" + std::to_string(Int(*listening, "port")),
         "http_proxy=", "NO_PROXY=", "no_proxy=", "REQUEST_METHOD="});
  const ClientRun run = RunClient({"echo", Url("/echo?via=proxy")});
  ASSERT_EQ(run.status, 0) << proc->Stderr();
  ASSERT_NE(Find(run.events, "echo"), nullptr);
  const auto connect = forwardProxy.WaitEvent(Is("connect"));
  ASSERT_TRUE(connect);
  EXPECT_EQ(Str(*connect, "line"), "CONNECT " + backendAddress + " HTTP/1.1");
  EXPECT_EQ(Field(*connect, "Proxy-Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
}

// One 1 GiB message crosses the proxy intact while the proxy's resident memory stays small,
// because messages are relayed frame by frame.
TEST_F(WebsocketTest, GigabyteMessageKeepsMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__)
  // An instrumented proxy starts above the bound (shadow memory) and keeps freed blocks in
  // quarantine: there its growth is bounded instead, with a small quarantine.
  constexpr bool kInstrumented = true;
  const char* asan = std::getenv("ASAN_OPTIONS");
  Start("", {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=8"});
#else
  constexpr bool kInstrumented = false;
  Start();
#endif
  constexpr long kLimitKiB = 64 * 1024;
  const long before = proc->RssKiB();
  long peak = before;
  PythonPeer client(home.path, "client.py",
                    {"big", Url("/digest"), "--mib", "1024", "--timeout", "240"});
  const int status = client.Wait(300s, [&] { peak = std::max(peak, proc->RssKiB()); });
  ASSERT_EQ(status, 0) << client.Stderr() << proc->Stderr();
  const std::vector<json::object> events = client.Events();
  const json::object* digest = Find(events, "digest");
  ASSERT_NE(digest, nullptr);
  const json::object& answer = digest->at("answer").as_object();
  EXPECT_EQ(Int(answer, "size"), int64_t{1} << 30);
  EXPECT_EQ(Str(answer, "type"), "binary");
  EXPECT_EQ(Str(answer, "sha256"), Str(*digest, "sha256"));
  EXPECT_LT(kInstrumented ? peak - before : peak, kLimitKiB)
      << "KiB resident at the peak; " << before << " KiB before";
  std::printf("1 GiB relayed in %.1f s; proxy resident memory %ld KiB before, %ld KiB at peak\n",
              digest->at("seconds").to_number<double>(), before, peak);
}

}  // namespace
}  // namespace tarnwell::testing
