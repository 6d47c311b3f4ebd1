// The HTTP front and the forwarder in front of a scripted backend, all over loopback TCP. One input
// is a client script (requests on one or more client connections, one connection after another,
// one request at a time) and the raw bytes the backend answers with. ServeConnection, a Forwarder
// and one Transport serve every client connection of the input, so a pooled backend connection
// passes from one client to the next as it would between users.
//
// Input: the client script, a lone backslash, then the backend's answers, each ended by a lone
// backslash (a doubled one stands for one backslash). The backend hands the answers out in order,
// one per request it reads, on whichever connection it reads it; when they run out it closes the
// connection instead of answering.
//
// Client script, one character at a time (others are ignored):
//   G H P   a GET, HEAD or POST request to /r<N>, N counting the requests of the input from 0
//   0-9     the next request carries a body of that many bytes (POST: 4 unless given)
//   t       the next request's body is sent chunked
//   z       the next request lets the proxy ask for gzip (no Accept-Encoding of its own)
//   c       the next request asks for the connection to close after it
//   |       the next request opens a new client connection
// Backend answer bytes:
//   $       becomes the marker of the request being answered: the byte 0xF0 + N, with N read from
//           the target the backend received (bytes 0xF0-0xFF of the input are dropped, so an input
//           cannot forge a marker)
//   ~       the backend writes what came before and pauses briefly
//   ^       the same with a pause longer than the proxy's backend read time limit
//   #       the backend writes what came before and closes the connection; the rest is dropped
//   &       (anywhere) once the answer is written, the backend pauses briefly and writes it again
//           (without its control characters): a late second answer, as from a backend that
//           answers twice or whose framing the proxy reads differently
//
// Properties:
// - every request gets exactly one response: a complete, unambiguously framed one (Beast's strict
//   parser, HEAD-aware; one Content-Length of digits or chunked, never both; no 1xx, as no request
//   asks for one), or one cut short by the end of the connection (the proxy's way of saying that
//   the backend failed after the head went out), after which nothing more is sent on it;
// - every marker inside the response to request N names N: nothing of what the backend sent for
//   another request reaches that client, whether crossed on a pooled connection or sent after the
//   end of a response; the proxy's own 500/502/504 answers carry no marker at all;
// - a response other than those error answers comes after the backend began to write its answer
//   to that request (it cannot be made of that answer otherwise): this catches a crossed response
//   that carries no marker. The backend waits a moment before each answer, so that a response
//   taken from elsewhere reaches the client first;
// - nothing follows the last response of a client connection;
// - a backend that stops sending is answered within the backend read time limit;
// - the backend receives every request as the client sent it (method, target, body), never a
//   malformed one;
// - once both peers are gone, the server and the transport end: the run stops by itself, without
//   exceptions.
//
// Time: between two requests the client waits until the backend has written all it was scripted
// to, so that bytes written late lie on the backend connection before the next request can take it
// from the pool. An input takes a few milliseconds, up to a second or two with pauses and stalls.
// TARNWELL_FUZZ_TOLERATE (see Tolerated) lets known stalls and missing responses pass.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "log/logger.h"
#include "proxy/forwarder.h"
#include "web/client/transport.h"
#include "web/http/http.h"
#include "web/http/status_text.h"
#include "web/server/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using tarnwell::fuzz::Show;
using tarnwell::web::StatusText;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxRequests = 16;  // markers 0xF0..0xFF
constexpr std::size_t kMaxAnswers = 32;   // scripted answers used, retries included
// Far below the socket buffers, so that a late write never blocks on a connection nobody reads.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
constexpr unsigned char kMarkerBase = 0xF0;
constexpr char kMarker = '$';
constexpr char kPause = '~';
constexpr char kLongPause = '^';
constexpr char kClose = '#';
constexpr char kRepeat = '&';

constexpr auto kReadTimeout = 200ms;  // the transport's backend read time limit
constexpr auto kShortPause = 10ms;
constexpr auto kThinkTime = 2ms;  // before each answer
constexpr auto kLongPauseTime = kReadTimeout + 100ms;
// Pauses of one input add up to this at most; later ones are left out.
constexpr auto kPauseBudget = 600ms;
// How often a waiting client looks at the backend.
constexpr auto kPoll = 10ms;
// A run that has not ended by then is a hang.
constexpr auto kRunLimit = 30s;

bool Tolerated(std::string_view kind);

// When the current input started, for the times in the transcript.
Clock::time_point inputStarted;

std::string Stamp() {
  return "[" +
         std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - inputStarted)
                 .count()) +
         " ms] ";
}

// How long a client waits for the proxy once the backend has stopped writing: the read limit and a
// generous margin (a loaded or sanitized replay must not see a stall that is none; a proxy that
// answers costs no wait), or, where stalls are tolerated and waiting longer shows nothing, a
// short while.
std::chrono::milliseconds StallLimit() {
  return Tolerated("stall") ? std::chrono::milliseconds(30) : kReadTimeout + 800ms;
}

bool Verbose() {
  static const bool verbose = std::getenv("TARNWELL_FUZZ_VERBOSE") != nullptr;
  return verbose;
}

// Kinds of finding listed in TARNWELL_FUZZ_TOLERATE ("stall", "no-response", comma-separated) end
// the input or the connection quietly instead of failing: for fuzzing code with a known finding
// of that kind open, so that the run can look for others.
bool Tolerated(std::string_view kind) {
  static const std::string list = [] {
    const char* v = std::getenv("TARNWELL_FUZZ_TOLERATE");
    return "," + std::string(v == nullptr ? "" : v) + ",";
  }();
  return list.find("," + std::string(kind) + ",") != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// The input

struct PlannedRequest {
  std::size_t number = 0;
  std::size_t connection = 0;
  std::string method;
  std::size_t bodySize = 0;
  bool chunked = false;
  bool gzipAllowed = false;
  bool close = false;

  std::string Target() const { return "/r" + std::to_string(number); }
  std::string Body() const { return std::string(bodySize, static_cast<char>('a' + number)); }

  std::string Wire() const {
    std::string out = method + " " + Target() + " HTTP/1.1\r\nHost: fuzz.test\r\n";
    if (!gzipAllowed) out += "Accept-Encoding: identity\r\n";
    if (close) out += "Connection: close\r\n";
    const std::string body = Body();
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      if (!body.empty()) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        out += size + body + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      if (!body.empty() || method == "POST") {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      }
      out += "\r\n" + body;
    }
    return out;
  }
};

std::vector<PlannedRequest> ParsePlan(std::string_view plan) {
  std::vector<PlannedRequest> out;
  PlannedRequest next;
  bool sized = false;
  std::size_t connection = 0;
  for (const char c : plan) {
    if (out.size() == kMaxRequests) break;
    if (c == 'G' || c == 'H' || c == 'P') {
      next.method = c == 'G' ? "GET" : c == 'H' ? "HEAD" : "POST";
      if (!sized && c == 'P') next.bodySize = 4;
      next.number = out.size();
      next.connection = connection;
      out.push_back(next);
      next = PlannedRequest{};
      sized = false;
    } else if (c >= '0' && c <= '9') {
      next.bodySize = static_cast<std::size_t>(c - '0');
      sized = true;
    } else if (c == 't') {
      next.chunked = true;
    } else if (c == 'z') {
      next.gzipAllowed = true;
    } else if (c == 'c') {
      next.close = true;
    } else if (c == '|') {
      if (!out.empty() && out.back().connection == connection) ++connection;
    }
  }
  if (out.empty()) out.push_back(PlannedRequest{0, 0, "GET"});
  return out;
}

// The answer as the backend may send it: marker bytes of the input dropped.
std::string CleanAnswer(std::string_view raw) {
  std::string out;
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < kMarkerBase) out += c;
  }
  if (out.size() > kMaxAnswerBytes) out.resize(kMaxAnswerBytes);
  return out;
}

std::string Marker(std::size_t number) {
  return std::string(1, static_cast<char>(kMarkerBase + number));
}

// ---------------------------------------------------------------------------------------------
// The backend

class Backend {
 public:
  Backend(asio::io_context& ioc, std::vector<std::string> answers,
          const std::vector<PlannedRequest>& requests)
      : acceptor_(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        answers_(std::move(answers)),
        requests_(requests) {}

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Connections in the middle of writing an answer.
  int Busy() const { return busy_; }
  // Whether the backend has begun to write an answer to the request.
  bool Answered(std::size_t number) const { return answered_[number]; }
  // What went wrong on the backend's side (checked after the run).
  const std::vector<std::string>& Failures() const { return failures_; }
  const std::string& Log() const { return log_; }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec || stopping_) break;
      socket.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Conn>(std::move(socket));
      conns_.push_back(conn);
      asio::co_spawn(acceptor_.get_executor(), Serve(conn), asio::detached);
    }
  }

  // Closes every connection and the listener; pending pauses end at once.
  void Stop() {
    stopping_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    for (auto& conn : conns_) {
      conn->socket.close(ignored);
      conn->timer.cancel();
    }
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::size_t id = 0;
  };

  // Counts a connection as busy while it writes an answer.
  struct BusyScope {
    explicit BusyScope(int& n) : n_(n) { ++n_; }
    ~BusyScope() { --n_; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    int& n_;
  };

  void Note(const std::string& line) {
    if (log_.size() < 16 * 1024) log_ += Stamp() + line + "\n";
  }

  asio::awaitable<void> Serve(std::shared_ptr<Conn> conn) {
    conn->id = nextConnId_++;
    beast::flat_buffer buffer(128 * 1024);
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(64 * 1024);
      auto [ec, n] = co_await http::async_read(conn->socket, buffer, parser, kAwait);
      if (stopping_) break;
      if (ec) {
        // The proxy may close a connection at any point (a failed exchange, a client gone, an
        // idle connection dropped); anything else is a request the backend cannot read.
        const bool ended = ec == http::error::end_of_stream || ec == http::error::partial_message ||
                           ec == asio::error::eof || ec == asio::error::connection_reset ||
                           ec == asio::error::operation_aborted;
        if (!ended) failures_.push_back("backend: unreadable request: " + ec.message());
        break;
      }
      const auto& req = parser.get();
      const std::string target(req.target());
      Note("backend conn " + std::to_string(conn->id) + " read " +
           std::string(req.method_string()) + " " + Show(target));
      std::size_t number = kMaxRequests;
      if (target.size() > 2 && target.rfind("/r", 0) == 0 && target.size() <= 4 &&
          std::all_of(target.begin() + 2, target.end(),
                      [](char c) { return c >= '0' && c <= '9'; }))
        number = std::stoul(target.substr(2));
      if (number >= requests_.size()) {
        failures_.push_back("backend: a request for " + Show(target) + " that no client sent");
        break;
      }
      const PlannedRequest& planned = requests_[number];
      if (req.method_string() != planned.method || req.body() != planned.Body()) {
        failures_.push_back("backend: request " + std::to_string(number) + " arrived as " +
                            std::string(req.method_string()) + " with body " + Show(req.body()) +
                            ", sent as " + planned.method + " with body " + Show(planned.Body()));
      }
      if (nextAnswer_ >= answers_.size() || nextAnswer_ >= kMaxAnswers) {
        Note("backend conn " + std::to_string(conn->id) + ": no answer left, closing");
        break;
      }
      const std::string& answer = answers_[nextAnswer_++];
      bool open = false;
      {
        BusyScope busy(busy_);
        // A moment's thought before answering, so that a response the proxy takes from
        // elsewhere reaches the client before this answer exists.
        conn->timer.expires_after(kThinkTime);
        co_await conn->timer.async_wait(kAwait);
        open = !stopping_ && co_await Answer(*conn, answer, number);
      }
      if (!open || stopping_) break;
    }
    error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
  }

  // Writes one scripted answer; gives whether the connection stays open.
  asio::awaitable<bool> Answer(Conn& conn, const std::string& answer, std::size_t number) {
    std::string segment;
    auto flush = [&]() -> asio::awaitable<bool> {
      if (segment.empty()) co_return true;
      answered_[number] = true;
      Note("backend conn " + std::to_string(conn.id) + " writes " + Show(segment));
      auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(segment), kAwait);
      segment.clear();
      co_return !ec && !stopping_;
    };
    auto pause = [&](std::chrono::milliseconds time) -> asio::awaitable<bool> {
      if (pauseSpent_ + time > kPauseBudget) co_return true;
      pauseSpent_ += time;
      conn.timer.expires_after(time);
      co_await conn.timer.async_wait(kAwait);
      co_return !stopping_;
    };
    for (const char c : answer) {
      if (c == kMarker) {
        segment += Marker(number);
      } else if (c == kPause || c == kLongPause) {
        if (!co_await flush()) co_return false;
        if (!co_await pause(c == kPause ? kShortPause : kLongPauseTime)) co_return false;
      } else if (c == kRepeat) {
        continue;
      } else if (c == kClose) {
        co_await flush();
        Note("backend conn " + std::to_string(conn.id) + " closes");
        co_return false;
      } else {
        segment += c;
      }
    }
    if (!co_await flush()) co_return false;
    if (answer.find(kRepeat) == std::string::npos) co_return true;
    if (!co_await pause(kShortPause)) co_return false;
    for (const char c : answer) {
      if (c == kMarker) {
        segment += Marker(number);
      } else if (c != kPause && c != kLongPause && c != kRepeat && c != kClose) {
        segment += c;
      }
    }
    co_return co_await flush();
  }

  tcp::acceptor acceptor_;
  std::vector<std::string> answers_;
  const std::vector<PlannedRequest>& requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::array<bool, kMaxRequests> answered_{};
  std::size_t nextAnswer_ = 0;
  std::size_t nextConnId_ = 0;
  std::chrono::milliseconds pauseSpent_{0};
  int busy_ = 0;
  bool stopping_ = false;
  std::vector<std::string> failures_;
  std::string log_;
};

// ---------------------------------------------------------------------------------------------
// The proxy: what the decision step does before the forwarder (point the request at the backend).

class ToBackend final : public tarnwell::web::Handler {
 public:
  ToBackend(tarnwell::web::Handler& next, std::string address)
      : next_(next), address_(std::move(address)) {}

  asio::awaitable<void> ServeHTTP(tarnwell::web::ResponseWriter& w,
                                  tarnwell::web::Request& r) override {
    r.url = tarnwell::web::URL{};
    r.url.scheme = "http";
    r.url.host = address_;
    co_await next_.ServeHTTP(w, r);
  }

 private:
  tarnwell::web::Handler& next_;
  std::string address_;
};

// ---------------------------------------------------------------------------------------------
// The client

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

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (tarnwell::EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

class Client {
 public:
  Client(Backend& backend, const std::vector<PlannedRequest>& requests,
         const tarnwell::web::ServerOptions& options, std::string context)
      : backend_(backend), requests_(requests), options_(options), context_(std::move(context)) {}

  int ServersRunning() const { return serversRunning_; }
  const std::string& ServerFailure() const { return serverFailure_; }
  const std::string& Transcript() const { return transcript_; }

  asio::awaitable<void> Run() {
    std::size_t i = 0;
    while (i < requests_.size() && !stalled_) {
      const std::size_t connection = requests_[i].connection;
      std::size_t end = i;
      while (end < requests_.size() && requests_[end].connection == connection) ++end;
      co_await RunConnection(i, end);
      i = end;
    }
    co_await WaitForBackend();
    backend_.Stop();
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& ioc) : socket(ioc) {}
    tcp::socket socket;
    std::string inbox;  // received and not yet parsed
    bool eof = false;
  };

  enum class Outcome { kComplete, kCut, kNone, kStalled };

  [[noreturn]] void Fail(const std::string& what) {
    ::tarnwell::fuzz::Fail(__FILE__, __LINE__, what.c_str(),
                           context_ + "\n" + transcript_ + backend_.Log());
  }

  void Note(const std::string& line) {
    if (transcript_.size() < 32 * 1024) transcript_ += Stamp() + line + "\n";
  }

  // Waits until the backend has written everything it was scripted to write so far, and at least
  // one turn of the event loop. Its pauses add up to the budget at most; the bound only keeps a
  // backend write that never completes from holding the run.
  asio::awaitable<void> WaitForBackend() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = Clock::now() + kPauseBudget + 2s;
    do {
      timer.expires_after(1ms);
      co_await timer.async_wait(kAwait);
    } while (backend_.Busy() > 0 && Clock::now() < until);
  }

  // Reads more bytes. Gives false when none have come for the stall limit while the backend was
  // not writing either (the proxy then holds the client with nothing to wait for).
  asio::awaitable<bool> ReadMore(Conn& c) {
    auto quietSince = Clock::now();
    char buf[8192];
    for (;;) {
      asio::steady_timer timer(c.socket.get_executor(), kPoll);
      auto result = co_await (c.socket.async_read_some(asio::buffer(buf), kAwait) ||
                              timer.async_wait(kAwait));
      if (result.index() == 0) {
        auto [ec, n] = std::get<0>(result);
        c.inbox.append(buf, n);
        // A reset may follow what the server sent before it closed; that is delivered first.
        if (ec) c.eof = true;
        co_return true;
      }
      if (backend_.Busy() > 0) {
        quietSince = Clock::now();
      } else if (Clock::now() - quietSince > StallLimit()) {
        co_return false;
      }
    }
  }

  asio::awaitable<void> RunConnection(std::size_t first, std::size_t end) {
    Loopback& net = Net();
    Conn c(net.ioc);
    tcp::socket server(net.ioc);
    error_code ec;
    c.socket.connect(net.acceptor.local_endpoint(), ec);
    if (ec) Fail("connect: " + ec.message());
    net.acceptor.accept(server, ec);
    if (ec) Fail("accept: " + ec.message());
    NoDelay(c.socket);
    NoDelay(server);
    ++serversRunning_;
    asio::co_spawn(net.ioc, tarnwell::web::ServeConnection(std::move(server), options_),
                   [this](std::exception_ptr e) {
                     --serversRunning_;
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       serverFailure_ = x.what();
                     } catch (...) {
                       serverFailure_ = "unknown exception";
                     }
                   });
    Note("client connection " + std::to_string(requests_[first].connection));

    bool open = true;
    for (std::size_t i = first; i < end && open; ++i) {
      const PlannedRequest& req = requests_[i];
      co_await WaitForBackend();
      const std::string wire = req.Wire();
      Note("> " + Show(wire));
      auto [wec, written] = co_await asio::async_write(c.socket, asio::buffer(wire), kAwait);
      (void)written;
      const Outcome outcome = co_await ReadResponse(c, req, open);
      if (outcome == Outcome::kNone && !Tolerated("no-response")) {
        // The connection ended without a byte of an answer: the request got no response.
        Fail("request " + std::to_string(req.number) + " got no response" +
             (wec ? " (write: " + wec.message() + ")" : ""));
      }
      if (outcome == Outcome::kStalled) {
        if (!Tolerated("stall")) {
          Fail("request " + std::to_string(req.number) + " got no complete response " +
               std::to_string(StallLimit().count()) + " ms after the backend went quiet");
        }
        Note("stalled: the input ends here");
        stalled_ = true;
        break;
      }
      if (outcome == Outcome::kCut || outcome == Outcome::kNone) open = false;
    }

    // Nothing may follow the last response: the client says it is done and reads to the end.
    if (!stalled_) {
      co_await WaitForBackend();
      c.socket.shutdown(tcp::socket::shutdown_send, ec);
      while (!c.eof) {
        if (!co_await ReadMore(c)) {
          if (!Tolerated("stall"))
            Fail("the server kept the connection open after the client's end");
          stalled_ = true;
          break;
        }
      }
      if (!c.inbox.empty()) {
        Note("< after the last response: " + Show(c.inbox));
        Fail("bytes after the last response on a connection");
      }
    }
    c.socket.close(ec);
  }

  // Reads and checks the response to `req`. `open` becomes false when the connection ends or is
  // to end after it.
  asio::awaitable<Outcome> ReadResponse(Conn& c, const PlannedRequest& req, bool& open) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.body_limit(boost::none);
    parser.eager(true);
    if (req.method == "HEAD") parser.skip(true);
    std::size_t used = 0;
    bool needMore = c.inbox.empty();
    bool endedByClose = false;
    const std::string who = "response to request " + std::to_string(req.number);
    while (!parser.is_done()) {
      if (needMore) {
        if (c.eof) {
          if (c.inbox.empty()) {
            open = false;
            co_return Outcome::kNone;
          }
          error_code ec;
          parser.put_eof(ec);
          if (!ec && parser.is_done()) {
            endedByClose = true;
            break;
          }
          Note("< (cut) " + Show(c.inbox));
          CheckMarkers(c.inbox, req, who + " (cut short)");
          if (parser.is_header_done())
            CheckOrigin(parser.get().result_int(), req, who + " (cut short)", true);
          open = false;
          c.inbox.clear();
          co_return Outcome::kCut;
        }
        if (!co_await ReadMore(c)) {
          Note("< (stalled) " + Show(c.inbox));
          CheckMarkers(c.inbox, req, who + " (stalled)");
          open = false;
          co_return Outcome::kStalled;
        }
        needMore = false;
        continue;
      }
      error_code ec;
      const std::size_t n =
          parser.put(asio::buffer(c.inbox.data() + used, c.inbox.size() - used), ec);
      used += n;
      if (ec == http::error::need_more) {
        needMore = true;
        continue;
      }
      if (ec) {
        Note("< (malformed) " + Show(c.inbox));
        Fail(who + " is malformed: " + ec.message());
      }
      if (used == c.inbox.size() && !parser.is_done()) needMore = true;
    }
    const std::string raw = c.inbox.substr(0, used);
    c.inbox.erase(0, used);
    Note("< " + Show(raw));
    const auto& res = parser.get();
    const unsigned status = res.result_int();
    if (status < 200) Fail(who + ": status " + std::to_string(status) + " for a plain request");
    CheckFraming(res, who);
    CheckMarkers(raw, req, who, res.find(http::field::content_encoding) != res.end());
    CheckOrigin(status, req, who, req.method == "HEAD" || res.body() == StatusText(status));
    if (endedByClose || c.eof) {
      open = false;
    } else if (const auto it = res.find(http::field::connection);
               it != res.end() && HasToken(it->value(), "close")) {
      open = false;
    }
    co_return Outcome::kComplete;
  }

  // A response that is not one of the proxy's own error answers is made of the backend's answer to
  // the request, so it cannot have come before the backend began to write that answer.
  void CheckOrigin(unsigned status, const PlannedRequest& req, const std::string& who,
                   bool errorBody) {
    const bool proxyError = (status == 500 || status == 502 || status == 504) && errorBody;
    if (!proxyError && !backend_.Answered(req.number)) {
      Fail(who + ": status " + std::to_string(status) +
           " before the backend had begun to answer that request");
    }
  }

  // One Content-Length of digits or chunked, never both, and no other transfer coding.
  void CheckFraming(const http::response_parser<http::string_body>::value_type& res,
                    const std::string& who) {
    std::size_t lengths = 0, encodings = 0;
    for (const auto& f : res) {
      if (f.name() == http::field::content_length) {
        ++lengths;
        const auto v = f.value();
        if (v.empty() ||
            !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
          Fail(who + ": Content-Length " + Show(v));
      } else if (f.name() == http::field::transfer_encoding) {
        ++encodings;
        if (!tarnwell::EqualsIgnoreCase(f.value(), "chunked"))
          Fail(who + ": Transfer-Encoding " + Show(f.value()));
      }
    }
    if (lengths > 1 || encodings > 1 || (lengths == 1 && encodings == 1))
      Fail(who + ": ambiguous framing");
  }

  // Every marker byte names the request answered. A body the proxy may have decoded from gzip (it
  // asked for gzip and relays no Content-Encoding) can hold any byte: only the head is checked
  // then.
  void CheckMarkers(std::string_view bytes, const PlannedRequest& req, const std::string& who,
                    bool relaysEncoding = false) {
    if (req.gzipAllowed && !relaysEncoding) bytes = bytes.substr(0, bytes.find("\r\n\r\n"));
    for (const char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < kMarkerBase) continue;
      if (c != kMarkerBase + req.number) {
        Fail(who + " holds bytes the backend sent for request " + std::to_string(c - kMarkerBase));
      }
    }
  }

  Backend& backend_;
  const std::vector<PlannedRequest>& requests_;
  const tarnwell::web::ServerOptions& options_;
  std::string context_;
  std::string transcript_;
  std::string serverFailure_;
  int serversRunning_ = 0;
  bool stalled_ = false;
};

// ---------------------------------------------------------------------------------------------
// Mutation. Byte-level mutation of the whole input rarely keeps an answer well formed while
// changing how it is framed or when it is written, which is where the faults lie; this mutator
// knows the fields: it edits one answer or the script, inserts control characters, swaps in whole
// well-formed answers, and changes numbers, besides handing the input to libFuzzer's own mutator.

std::vector<std::string> SplitFields(const uint8_t* data, std::size_t size) {
  tarnwell::fuzz::InputSplitter in(data, size);
  std::vector<std::string> fields;
  while (!in.Empty()) fields.push_back(in.String());
  if (fields.empty()) fields.emplace_back();
  return fields;
}

std::string JoinFields(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& field : fields) {
    for (const char c : field) {
      out += c;
      if (c == '\\') out += c;
    }
    out += '\\';
  }
  return out;
}

constexpr std::string_view kTemplates[] = {
    "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n$"sv,
    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n$ab"sv,
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n$\r\n0\r\n\r\n"sv,
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n1\r\n$\r\n0\r\nX-T: $\r\n\r\n"sv,
    "HTTP/1.1 204 No Content\r\n\r\n"sv,
    "HTTP/1.1 304 Not Modified\r\nETag: \"$\"\r\n\r\n"sv,
    "HTTP/1.1 200 OK\r\n\r\n$"sv,
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n$"sv,
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n$"sv,
    "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n$"sv,
    "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n$"sv,
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 1\r\n\r\n$"sv,
    "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\n\r\n"
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00"
    "\x00\x00"sv,
};
constexpr std::string_view kControls = "$~^#&";
constexpr std::string_view kScriptChars = "GGGHHPP||ztc0123456789";
constexpr std::string_view kNumbers[] = {"0", "1", "2", "5", "61", "5, 5", "1, 2", "-1", "99"};

}  // namespace

// libFuzzer's own mutator; absent in the replay build, which never mutates.
extern "C" __attribute__((weak)) size_t LLVMFuzzerMutate(uint8_t* data, size_t size,
                                                         size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  std::minstd_rand rng(seed);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const std::size_t op = pick(8);
  if (op == 0 || LLVMFuzzerMutate == nullptr) {
    return LLVMFuzzerMutate == nullptr ? size : LLVMFuzzerMutate(data, size, maxSize);
  }
  std::vector<std::string> fields = SplitFields(data, size);
  const std::size_t answers = fields.size() - 1;
  auto anAnswer = [&]() -> std::string& { return fields[1 + pick(answers)]; };
  switch (op) {
    case 1: {  // one field through libFuzzer's mutator
      std::string& field = fields[pick(fields.size())];
      if (field.empty()) field = "G";
      const std::size_t used = field.size();
      field.resize(used + 64);
      field.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(field.data()), used, field.size()));
      break;
    }
    case 2:  // a control character into an answer
      if (answers == 0) {
        fields.emplace_back(kTemplates[pick(std::size(kTemplates))]);
      } else {
        std::string& a = anAnswer();
        a.insert(a.begin() + static_cast<std::ptrdiff_t>(pick(a.size() + 1)),
                 kControls[pick(kControls.size())]);
      }
      break;
    case 3: {  // a whole well-formed answer, added or in place of one
      const std::string_view t = kTemplates[pick(std::size(kTemplates))];
      if (answers == 0 || pick(2) == 0) {
        fields.insert(fields.begin() + 1 + static_cast<std::ptrdiff_t>(pick(answers + 1)),
                      std::string(t));
      } else {
        anAnswer() = std::string(t);
      }
      break;
    }
    case 4: {  // the client script
      std::string& plan = fields[0];
      if (!plan.empty() && pick(3) == 0) {
        plan.erase(pick(plan.size()), 1);
      } else {
        plan.insert(plan.begin() + static_cast<std::ptrdiff_t>(pick(plan.size() + 1)),
                    kScriptChars[pick(kScriptChars.size())]);
      }
      break;
    }
    case 5:  // answers duplicated, dropped or swapped
      if (answers > 0) {
        const std::size_t i = 1 + pick(answers), j = 1 + pick(answers);
        switch (pick(3)) {
          case 0:
            fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(i), fields[j]);
            break;
          case 1:
            fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          default:
            std::swap(fields[i], fields[j]);
        }
      }
      break;
    case 6: {  // a number in an answer (a length, a status, a chunk size)
      if (answers == 0) break;
      std::string& a = anAnswer();
      std::vector<std::size_t> starts;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] >= '0' && a[i] <= '9' && (i == 0 || a[i - 1] < '0' || a[i - 1] > '9'))
          starts.push_back(i);
      if (starts.empty()) break;
      const std::size_t at = starts[pick(starts.size())];
      std::size_t end = at;
      while (end < a.size() && a[end] >= '0' && a[end] <= '9') ++end;
      a.replace(at, end - at, kNumbers[pick(std::size(kNumbers))]);
      break;
    }
    default: {  // a header line into an answer's head
      if (answers == 0) break;
      static constexpr std::string_view kLines[] = {"Content-Length: 1\r\n",
                                                    "Content-Length: 0\r\n",
                                                    "Transfer-Encoding: chunked\r\n",
                                                    "Connection: close\r\n",
                                                    "Connection: keep-alive\r\n",
                                                    "Content-Encoding: gzip\r\n",
                                                    "Transfer-Encoding: gzip\r\n",
                                                    "Trailer: X-T\r\n",
                                                    "Upgrade: x\r\n"};
      std::string& a = anAnswer();
      const std::size_t eol = a.find("\r\n");
      if (eol == std::string::npos) break;
      a.insert(eol + 2, kLines[pick(std::size(kLines))]);
    }
  }
  std::string out = JoinFields(fields);
  if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::copy(out.begin(), out.end(), data);
  return out.size();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  // The forwarder logs every failed exchange; the fuzzer makes thousands.
  if (!Verbose()) tarnwell::logging::DefaultLogger().SetLevel(tarnwell::logging::kPanic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnwell::fuzz::InputSplitter in(data, size);
  const std::vector<PlannedRequest> requests = ParsePlan(in.String());
  std::vector<std::string> answers;
  while (!in.Empty() && answers.size() < kMaxAnswers) answers.push_back(CleanAnswer(in.String()));

  std::string context =
      "input " + Show(std::string_view(reinterpret_cast<const char*>(data), size));
  Loopback& net = Net();
  const auto started = Clock::now();
  inputStarted = started;
  Backend backend(net.ioc, answers, requests);

  tarnwell::web::TransportOptions transportOptions;
  transportOptions.readTimeout = kReadTimeout;
  tarnwell::web::Transport transport(transportOptions);
  tarnwell::proxy::Forwarder forwarder(transport, "fuzz", tarnwell::logging::Default());
  ToBackend front(forwarder, backend.Address());
  tarnwell::web::ServerOptions options;
  options.handler = &front;

  Client client(backend, requests, options, context);
  bool done = false;
  std::string clientFailure;
  asio::co_spawn(net.ioc, backend.Accept(), asio::detached);
  asio::co_spawn(net.ioc, client.Run(), [&](std::exception_ptr e) {
    done = true;
    transport.CloseIdle();  // the pool would look after its idle connections for ever
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      clientFailure = x.what();
    }
  });
  net.ioc.restart();
  net.ioc.run_for(kRunLimit);

  if (Verbose()) {
    std::fprintf(
        stderr, "%s%s%lld ms\n", client.Transcript().c_str(), backend.Log().c_str(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
  }
  const std::string where = context + "\n" + client.Transcript() + backend.Log();
  FUZZ_CHECK(done && net.ioc.stopped() && client.ServersRunning() == 0,
             where + "\nthe proxy did not end after both peers had gone");
  FUZZ_CHECK(clientFailure.empty(), where + "\nthe client threw " + clientFailure);
  FUZZ_CHECK(client.ServerFailure().empty(),
             where + "\nthe server threw " + client.ServerFailure());
  for (const std::string& failure : backend.Failures()) FUZZ_CHECK(false, where + "\n" + failure);
  return 0;
}
