// The HTTP front fed raw bytes: one real loopback TCP connection per input, served by
// ServeConnection with a handler that stands in for the agent and the backend. The client side
// writes the input, half-closes, and reads everything back; all of it runs on one io_context to
// completion, bounded in time.
//
// Properties:
// - every request that reaches the handler re-parses, written out again from what the handler saw,
//   to the same method, target, version, framing and body (so nothing the server lets through can
//   be read two ways further on); its method and header names are tokens, its target holds no
//   control or space, and a body read to its end has exactly the declared Content-Length; its
//   method is not CONNECT, and its target is in origin form, "*" for OPTIONS, or in absolute form
//   with a host;
// - the target sent on to the backend (escaped path and raw query) holds no control or space and
//   parses back to the same path and query; the question for the agent is one line;
// - the output is a sequence of well-framed responses: the handler's answers, in call order, one
//   per call, optionally followed by one answer of the server's own (400, 405, 417, 431, 501),
//   after which nothing follows and nothing more reaches the handler.
//
// The handler's behaviour varies with the length of the target (read the body or not, small or
// streamed answer) so that the server's draining and response framing are exercised as well.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "protocol/agent_request.h"
#include "web/http/http.h"
#include "web/server/server.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using tarnwell::fuzz::Show;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Small enough that inputs of a few KiB reach the 431 answer; the production limit is 1 MiB.
constexpr std::size_t kMaxHeaderBytes = 4096;
// A run that has not ended by then is a hang (a normal one takes a few milliseconds at most).
constexpr auto kRunLimit = std::chrono::seconds(3);
constexpr std::size_t kStreamedBody = 3000;  // past the server's buffering: sent chunked

// What the handler does, chosen by the target's length so that the mutator reaches each.
enum class Mode { kReadAll, kIgnoreBody, kReadSome, kStream };
Mode ModeOf(std::string_view target) { return static_cast<Mode>(target.size() % 4); }

std::string ExpectedBody(Mode mode) {
  switch (mode) {
    case Mode::kReadSome:
      return "ok";
    case Mode::kStream:
      return std::string(kStreamedBody, 'x') + "tail";
    default:
      return "";
  }
}

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// What one handler call saw.
struct Call {
  std::string method;
  std::string target;
  int protoMajor = 0;
  int protoMinor = 0;
  struct Field {
    std::string name, value;
  };
  std::vector<Field> fields;
  int64_t contentLength = 0;
  bool hasBody = false;
  std::string body;
  bool bodyEnded = false;  // read to its end without error
  tarnwell::web::URL url;
  std::string agentLine;  // the question the redirection step would put to the agent
};

class FakeUpstream final : public tarnwell::web::Handler {
 public:
  std::vector<Call> calls;

  asio::awaitable<void> ServeHTTP(tarnwell::web::ResponseWriter& w,
                                  tarnwell::web::Request& r) override {
    const std::size_t index = calls.size();
    Call& call = calls.emplace_back();
    call.method = r.method;
    call.target = r.target;
    call.protoMajor = r.protoMajor;
    call.protoMinor = r.protoMinor;
    for (const auto& f : r.header.Fields())
      call.fields.push_back({std::string(f.name), std::string(f.value)});
    call.contentLength = r.contentLength;
    call.hasBody = r.body != nullptr;
    call.url = r.url;

    // The fake agent's side: the question is built from what the server delivered, as the
    // redirection step builds it.
    tarnwell::protocol::RedirectionRequest question;
    question.Host = r.host;
    question.RequestURI = r.target;
    question.UserAgent = std::string(r.header.Get("User-Agent"));
    question.Referer = std::string(r.header.Get("Referer"));
    question.Scheme = "http";
    call.agentLine = tarnwell::protocol::EncodeRequestLine(question);

    const Mode mode = ModeOf(r.target);
    if (r.body != nullptr && mode != Mode::kIgnoreBody) {
      const std::size_t limit =
          mode == Mode::kReadSome ? 10 : std::numeric_limits<std::size_t>::max();
      char buf[1024];
      for (;;) {
        const std::size_t want = std::min(sizeof buf, limit - call.body.size());
        if (want == 0) break;
        auto [n, ec] = co_await r.body->Read(buf, want);
        call.body.append(buf, n);
        if (ec) break;
        if (n == 0) {
          call.bodyEnded = true;
          break;
        }
      }
    }

    w.Header().Set("X-Fuzz-Call", std::to_string(index));
    w.WriteHeader(200);
    if (mode == Mode::kReadSome) co_await w.Write("ok");
    if (mode == Mode::kStream) {
      co_await w.Write(std::string(kStreamedBody, 'x'));
      co_await w.Flush();
      co_await w.Write("tail");
    }
  }
};

// Writes the request out again from what the handler saw and parses it with a strict parser.
void CheckReparses(const Call& call, const std::string& context) {
  std::string wire = call.method + " " + call.target + " HTTP/" + std::to_string(call.protoMajor) +
                     "." + std::to_string(call.protoMinor) + "\r\n";
  for (const auto& f : call.fields) wire += f.name + ": " + f.value + "\r\n";
  wire += "\r\n";
  const bool wholeBody = !call.hasBody || call.bodyEnded;
  if (wholeBody && call.contentLength == -1) {
    if (!call.body.empty()) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", call.body.size());
      wire += size + call.body + "\r\n";
    }
    wire += "0\r\n\r\n";
  } else if (wholeBody) {
    wire += call.body;
  }

  http::request_parser<http::string_body> p;
  p.header_limit(std::numeric_limits<std::uint32_t>::max());
  p.body_limit(boost::none);
  p.eager(true);
  error_code ec;
  const std::size_t used = p.put(asio::buffer(wire), ec);
  const std::string where = context + "\nre-serialised request " + Show(wire);
  FUZZ_CHECK(!ec || (ec == http::error::need_more && !wholeBody), where + ": " + ec.message());
  FUZZ_CHECK(p.is_header_done(), where);
  const auto& m = p.get();
  FUZZ_CHECK(m.method_string() == call.method, where);
  FUZZ_CHECK(m.target() == call.target, where);
  FUZZ_CHECK(static_cast<int>(m.version()) == call.protoMajor * 10 + call.protoMinor, where);
  FUZZ_CHECK(p.chunked() == (call.contentLength == -1), where + ": framing differs");
  if (call.contentLength >= 0) {
    FUZZ_CHECK(p.content_length().value_or(0) == static_cast<uint64_t>(call.contentLength),
               where + ": length differs");
  }
  if (wholeBody) {
    FUZZ_CHECK(p.is_done() && used == wire.size(), where + ": not one whole message");
    FUZZ_CHECK(m.body() == call.body, where + ": body differs");
  }
}

// The target the backend receives is the escaped path and the raw query of the parsed target: it
// must be sendable (no control or space) and mean the same path and query.
void CheckForwardedTarget(const Call& call, const std::string& context) {
  const tarnwell::web::URL& url = call.url;
  std::string forwarded = url.EscapedPath();
  if (forwarded.empty()) forwarded = "/";
  if (!url.rawQuery.empty()) forwarded += "?" + url.rawQuery;
  const std::string where =
      context + ": target " + Show(call.target) + " forwarded as " + Show(forwarded);
  for (const char ch : forwarded) {
    const auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(c > 0x20 && c != 0x7F, where);
  }
  if (!url.opaque.empty()) return;
  const auto again = tarnwell::web::ParseRequestTarget(forwarded);
  FUZZ_CHECK(again.has_value(), where + " does not parse");
  FUZZ_CHECK(again->path == (url.path.empty() ? "/" : url.path),
             where + ": path " + Show(url.path) + " became " + Show(again->path));
  FUZZ_CHECK(again->rawQuery == url.rawQuery, where);
}

void CheckCall(const Call& call, const std::string& context) {
  FUZZ_CHECK(IsToken(call.method), context + ": method " + Show(call.method));
  FUZZ_CHECK(!call.target.empty(), context);
  for (const char ch : call.target) {
    const auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(c > 0x20 && c != 0x7F, context + ": target " + Show(call.target));
  }
  std::size_t lengths = 0, encodings = 0, hosts = 0;
  for (const auto& f : call.fields) {
    FUZZ_CHECK(IsToken(f.name), context + ": header name " + Show(f.name));
    for (const char c : f.value) {
      FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0', context + ": header value " + Show(f.value));
    }
    lengths += tarnwell::EqualsIgnoreCase(f.name, "Content-Length");
    encodings += tarnwell::EqualsIgnoreCase(f.name, "Transfer-Encoding");
    hosts += tarnwell::EqualsIgnoreCase(f.name, "Host");
  }
  // The framing is unambiguous: at most one of the two, once.
  FUZZ_CHECK(lengths + encodings <= 1, context + ": ambiguous framing reached the handler");
  FUZZ_CHECK(hosts <= 1, context + ": several Host headers reached the handler");
  if (call.contentLength == -1) {
    FUZZ_CHECK(encodings == 1 && call.hasBody, context);
  } else if (encodings == 0 && lengths == 0) {
    FUZZ_CHECK(call.contentLength == 0 && !call.hasBody, context);
  }
  if (call.bodyEnded && call.contentLength >= 0) {
    FUZZ_CHECK(call.body.size() == static_cast<uint64_t>(call.contentLength),
               context + ": read " + std::to_string(call.body.size()) + " body bytes of " +
                   std::to_string(call.contentLength));
  }
  if (call.hasBody && call.contentLength >= 0) {
    FUZZ_CHECK(call.body.size() <= static_cast<uint64_t>(call.contentLength),
               context + ": body longer than declared");
  }
  FUZZ_CHECK(call.agentLine.find('\n') == call.agentLine.size() - 1,
             context + ": agent line " + Show(call.agentLine));
  FUZZ_CHECK(call.method != "CONNECT", context + ": CONNECT reached the handler");
  const bool formAllowed = call.target.starts_with('/') ||
                           (call.target == "*" && call.method == "OPTIONS") ||
                           (!call.url.scheme.empty() && !call.url.host.empty());
  FUZZ_CHECK(formAllowed, context + ": target " + Show(call.target) + " for " + call.method);
  CheckForwardedTarget(call, context);
  CheckReparses(call, context);
}

// Splits the output into responses and checks their order and framing.
void CheckOutput(std::string_view output, const std::vector<Call>& calls,
                 const std::string& context) {
  std::size_t nextCall = 0;
  bool serverAnswered = false;
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::string where = context + "\noutput " + Show(output) + "\nat " +
                              std::to_string(output.size() - rest.size());
    FUZZ_CHECK(!serverAnswered, where + ": bytes after the server's own answer");
    http::response_parser<http::string_body> p;
    p.header_limit(std::numeric_limits<std::uint32_t>::max());
    p.body_limit(boost::none);
    p.eager(true);
    const bool head = nextCall < calls.size() && calls[nextCall].method == "HEAD";
    if (head) p.skip(true);
    std::size_t used = 0;
    error_code ec;
    while (!p.is_done()) {
      if (used == rest.size()) {
        p.put_eof(ec);  // a body that ends with the connection, or a truncated response
        break;
      }
      const std::size_t n = p.put(asio::buffer(rest.data() + used, rest.size() - used), ec);
      used += n;
      if (ec == http::error::need_more) {
        ec = {};
        if (n == 0) {
          p.put_eof(ec);  // an incomplete head
          break;
        }
        continue;
      }
      if (ec) break;
    }
    FUZZ_CHECK(!ec && p.is_done(), where + ": malformed response: " + ec.message());
    rest.remove_prefix(used);
    const auto& res = p.get();
    const unsigned status = res.result_int();
    if (status == 100) continue;  // the interim answer to "Expect: 100-continue"
    const auto it = res.find("X-Fuzz-Call");
    if (it == res.end()) {
      FUZZ_CHECK(status == 400 || status == 405 || status == 417 || status == 431 || status == 501,
                 where + ": unexpected answer of the server's own " + std::to_string(status));
      serverAnswered = true;
      continue;
    }
    FUZZ_CHECK(nextCall < calls.size() && it->value() == std::to_string(nextCall),
               where + ": answer out of order, " + std::to_string(calls.size()) + " calls");
    FUZZ_CHECK(status == 200, where);
    if (!head) {
      FUZZ_CHECK(res.body() == ExpectedBody(ModeOf(calls[nextCall].target)),
                 where + ": body " + Show(res.body()));
    }
    ++nextCall;
  }
  FUZZ_CHECK(nextCall == calls.size(), context + "\noutput " + Show(output) + "\n" +
                                           std::to_string(calls.size()) + " calls, " +
                                           std::to_string(nextCall) + " answers");
}

asio::awaitable<void> WriteInput(tcp::socket& client, std::string_view input) {
  if (!input.empty()) co_await asio::async_write(client, asio::buffer(input), kAwait);
  error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> ReadOutput(tcp::socket& client, std::string& output) {
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kAwait);
    output.append(buf, n);
    // The server may reset the connection when it closes with unread input; what it sent before
    // is still delivered first.
    if (ec) break;
  }
}

struct Loopback {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
};

Loopback& Net() {
  static Loopback* net = new Loopback;  // lives as long as the process
  return *net;
}

void NoDelay(tcp::socket& s) {
  const int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Loopback& net = Net();
  tcp::socket client(net.ioc);
  tcp::socket server(net.ioc);
  error_code ec;
  client.connect(net.acceptor.local_endpoint(), ec);
  FUZZ_CHECK(!ec, "connect: " + ec.message());
  net.acceptor.accept(server, ec);
  FUZZ_CHECK(!ec, "accept: " + ec.message());
  NoDelay(client);
  NoDelay(server);

  FakeUpstream upstream;
  tarnwell::web::ServerOptions options;
  options.handler = &upstream;
  options.maxHeaderBytes = kMaxHeaderBytes;

  std::string output;
  bool served = false;
  std::string serverFailure;
  asio::co_spawn(net.ioc, tarnwell::web::ServeConnection(std::move(server), options),
                 [&](std::exception_ptr e) {
                   served = true;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     serverFailure = x.what();
                   } catch (...) {
                     serverFailure = "unknown exception";
                   }
                 });
  asio::co_spawn(net.ioc, WriteInput(client, input), asio::detached);
  asio::co_spawn(net.ioc, ReadOutput(client, output), asio::detached);
  net.ioc.restart();
  net.ioc.run_for(kRunLimit);

  const std::string context = "input " + Show(input);
  if (std::getenv("TARNWELL_FUZZ_VERBOSE") != nullptr) {
    // For triage: what reached the handler and what came back.
    for (const Call& call : upstream.calls) {
      std::fprintf(stderr, "call: %s %s HTTP/%d.%d length %lld body %s\n",
                   Show(call.method).c_str(), Show(call.target).c_str(), call.protoMajor,
                   call.protoMinor, static_cast<long long>(call.contentLength),
                   Show(call.body).c_str());
    }
    std::fprintf(stderr, "output: %s\n", Show(output).c_str());
  }
  FUZZ_CHECK(served && net.ioc.stopped(), context + ": the connection did not end in time");
  FUZZ_CHECK(serverFailure.empty(), context + ": the server threw " + serverFailure);
  for (const Call& call : upstream.calls) CheckCall(call, context);
  CheckOutput(output, upstream.calls, context);
  return 0;
}
