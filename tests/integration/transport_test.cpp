// The backend HTTP client against small backends on 127.0.0.1 (scripted peers), each connection
// served by a thread that reads and writes raw bytes. Every backend read gives up after a few
// seconds, and a backend's destructor wakes and joins all its threads.

#include "web/client/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_peer.h"

namespace tarnwell::web {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// One accepted connection of a backend, used by the thread that serves it.
using Peer = testing::PeerConnection;

// A backend on 127.0.0.1 that serves each connection with `serve`, given the connection's number.
struct RawBackend : testing::ScriptedPeer {
  using Serve = std::function<void(Peer&, int index)>;
  explicit RawBackend(Serve serve)
      : ScriptedPeer([serve = std::move(serve)](Peer& p) { serve(p, p.Index()); }) {}
};

// Requests seen by a backend, in arrival order.
struct Recorder {
  void Add(std::string r) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
  }
  // Returns a copy made under the lock, so a test can look through it while connection threads
  // still add requests.
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::mutex mu;
  std::vector<std::string> requests;
};

// Answers every request on every connection with `response`.
RawBackend::Serve Answer(std::string response, Recorder* recorder = nullptr) {
  // The response is moved into the handler, but the recorder is held by pointer and must outlive
  // the backend.
  return [response = std::move(response), recorder](Peer& p, int) {
    while (auto req = p.ReadRequest()) {
      // Recorded before the answer is written: a client that has its response can count on finding
      // its request in the recorder.
      if (recorder != nullptr) recorder->Add(*req);
      if (!p.Write(response)) return;
    }
  };
}

// HTTP/1.1 with a length and no Connection field, so both sides may keep the connection for
// another request.
const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// A request body handed over in the pieces given, one per read.
class ChunkReader final : public BodyReader {
 public:
  explicit ChunkReader(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<std::pair<std::size_t, error_code>> Read(char* data, std::size_t size) override {
    // Counts calls, including the one that reports the end, so zero proves that the body was never
    // asked for.
    ++reads;
    // Zero bytes without an error mean the end of the body. An empty piece in the list would look
    // the same, so pieces must not be empty.
    if (next_ == chunks_.size()) co_return std::pair<std::size_t, error_code>{0, {}};
    const std::string& c = chunks_[next_];
    // A piece longer than the caller's buffer is spread over several reads: "payload" with room
    // for 4 gives "payl", then "oad". Pieces are not joined, so the sizes also show in chunked
    // framing.
    const std::size_t n = std::min(size, c.size() - offset_);
    std::memcpy(data, c.data() + offset_, n);
    offset_ += n;
    if (offset_ == c.size()) {
      ++next_;
      offset_ = 0;
    }
    co_return std::pair<std::size_t, error_code>{n, {}};
  }
  int reads = 0;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0, offset_ = 0;
};

OutgoingRequest Request(const std::string& address, std::string method = "GET",
                        std::string target = "/") {
  OutgoingRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.address = address;
  return r;
}

// The outcome of one exchange, copied out so that it outlives the response. If error is set there
// was no response and the other fields keep their initial values; bodyError is for a response
// whose head came but whose body failed.
struct Fetched {
  std::optional<TransportError> error;
  int status = 0;
  Headers header;
  // -1 is a real result, a length not known in advance, so -2 marks that no response filled this
  // in.
  int64_t contentLength = -2;
  std::vector<std::string> trailerNames;
  std::string body;
  error_code bodyError;
  Headers trailers;
  bool viewed = false;  // the body came through ReadView
};

asio::awaitable<Fetched> Fetch(Transport& t, OutgoingRequest req, CancelSignal* cancel = nullptr) {
  Fetched f;
  RoundTripResult r = co_await t.RoundTrip(req, cancel);
  if (!r) {
    f.error = r.error();
    co_return f;
  }
  BackendResponse& resp = **r;
  f.status = resp.status;
  f.header = resp.header;
  f.contentLength = resp.contentLength;
  f.trailerNames = resp.trailerNames;
  // As the forwarder reads: in place where the response allows it, else through a buffer.
  f.viewed = resp.CanView();
  std::vector<char> buf(32 * 1024);
  for (;;) {
    std::string_view data;
    error_code ec;
    if (f.viewed) {
      std::tie(data, ec) = co_await resp.ReadView();
    } else {
      auto [n, rec] = co_await resp.Read(buf.data(), buf.size());
      data = std::string_view(buf.data(), n);
      ec = rec;
    }
    if (ec) {
      f.bodyError = ec;
      break;
    }
    if (data.empty()) break;
    f.body.append(data);
  }
  f.trailers = resp.Trailers();
  co_return f;
}

class TransportTest : public ::testing::Test {
 protected:
  template <class T>
  T Run(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(asio::make_strand(ioc), std::move(aw), asio::use_future);
    RunUntil([&] { return Ready(f); });
    return f.get();
  }
  template <class T>
  void RunUntilAllReady(std::vector<std::future<T>>& futures) {
    RunUntil([&] { return std::all_of(futures.begin(), futures.end(), Ready<T>); });
  }
  // Runs the loop until `done` (bounded). The loop always has work while idle pooled connections
  // are watched, so it does not run out by itself.
  void RunUntil(const std::function<bool()>& done) {
    ioc.restart();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < end) ioc.run_one_for(50ms);
  }
  template <class T>
  static bool Ready(const std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }
  Fetched Get(const std::string& address, std::string target = "/") {
    return Run(Fetch(*transport, Request(address, "GET", std::move(target))));
  }
  void Use(TransportOptions options) { transport = std::make_unique<Transport>(options); }
  // Sends `n` requests at once; all must succeed.
  void FetchAllAtOnce(const std::string& address, int n) {
    std::vector<std::future<Fetched>> results;
    for (int i = 0; i < n; ++i)
      results.push_back(asio::co_spawn(asio::make_strand(ioc), Fetch(*transport, Request(address)),
                                       asio::use_future));
    RunUntilAllReady(results);
    for (auto& r : results) {
      Fetched f = r.get();
      EXPECT_FALSE(f.error) << f.error->text;
      EXPECT_EQ(f.body, "hello");
    }
  }

  // Declared before the transport and so destroyed after it: pooled connections must not outlive
  // the event loop they belong to.
  asio::io_context ioc;
  std::unique_ptr<Transport> transport = std::make_unique<Transport>();
};

// How the backend frames its answer decides whether the connection serves the next request.
TEST_F(TransportTest, ReusesConnectionOnlyWhenBothSidesKeepIt) {
  struct Case {
    const char* name;
    std::string response;
    std::string body;
    // 1 means the second request went over the first connection, 2 that it needed a new one.
    int connections;  // for two requests
  };
  // HTTP/1.1 keeps a connection unless told to close, HTTP/1.0 closes it unless told to keep it. A
  // length, chunks or a status without a body each let the client know where the answer ends,
  // which reuse depends on.
  const Case cases[] = {
      {"content-length", kHello, "hello", 1},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
       "hello", 1},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", "", 1},
      {"backend closes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       "hello", 2},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", 2},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello", "hello", 1},
      // Bytes nobody asked for behind the body: the connection is not trusted again.
      {"bytes after the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK",
       "hello", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transport for each case, so the idle count is not blurred by connections from the
    // case before.
    Use({});
    RawBackend backend(Answer(c.response));
    for (int i = 0; i < 2; ++i) {
      Fetched f = Get(backend.address);
      // The message is evaluated when the assertion fails, that is, when error holds a value;
      // otherwise the dereference is not reached.
      ASSERT_FALSE(f.error) << f.error->text;
      EXPECT_EQ(f.body, c.body);
      EXPECT_FALSE(f.bodyError) << f.bodyError.message();
    }
    EXPECT_EQ(backend.Accepted(), c.connections);
    EXPECT_EQ(transport->IdleCount(), c.connections == 1 ? 1u : 0u);
    // The pool goes before the backend at the end of this pass. transport is null until Use sets
    // it again for the next case.
    transport.reset();
  }
}

// A body that runs until the backend closes ends the connection with it.
TEST_F(TransportTest, BodyUntilCloseIsReadToItsEnd) {
  // No length and no chunks: the body ends when the handler returns and its thread closes the
  // connection.
  RawBackend backend([](Peer& p, int) {
    if (!p.ReadRequest()) return;
    p.Write("HTTP/1.1 200 OK\r\n\r\nall of it");
  });
  Fetched f = Get(backend.address);
  ASSERT_FALSE(f.error);
  EXPECT_EQ(f.contentLength, -1);
  EXPECT_EQ(f.body, "all of it");
  EXPECT_FALSE(f.bodyError);
  EXPECT_EQ(transport->IdleCount(), 0u);
}

// A backend that holds every answer until `n` requests have arrived, so that none can reuse
// another's connection.
struct HeldAnswers {
  explicit HeldAnswers(int count)
      : n(count), backend([this](Peer& p, int) {
          if (!p.ReadRequest()) return;
          {
            std::unique_lock lock(mu);
            ++arrived;
            cv.notify_all();
            cv.wait_for(lock, 5s, [&] { return arrived == n; });
          }
          p.Write(kHello);
          p.WaitClosed();
        }) {}
  const int n;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  RawBackend backend;
};

// Five requests at once need five connections; only two stay idle afterwards.
TEST_F(TransportTest, KeepsAtMostMaxIdlePerHostAfterConcurrentRequests) {
  TransportOptions options;
  options.maxIdleConnsPerHost = 2;
  Use(options);
  HeldAnswers held(5);
  FetchAllAtOnce(held.backend.address, held.n);
  EXPECT_EQ(held.backend.Accepted(), held.n);
  EXPECT_EQ(transport->IdleCount(), 2u);
}

// Idle connections keep no read buffer: 64 of them hold at most the pool's few spares, not
// 128 KiB each.
TEST_F(TransportTest, IdleConnectionsHoldNoReadBuffer) {
  HeldAnswers held(64);
  TransportOptions options;
  options.maxIdleConnsPerHost = held.n;
  Use(options);
  FetchAllAtOnce(held.backend.address, held.n);
  ASSERT_EQ(transport->IdleCount(), static_cast<std::size_t>(held.n));
  EXPECT_LE(transport->IdleBufferBytes(), 16u * 128 * 1024);
}

// Many coroutines of one event loop share the pool: connections pass from one to the next.
TEST_F(TransportTest, SharedPoolUnderConcurrentUse) {
  TransportOptions options;
  options.maxIdleConnsPerHost = 2;
  Use(options);
  constexpr int kWorkers = 16, kEach = 20;
  RawBackend backend(Answer(kHello));
  auto worker = [](Transport& t, std::string address) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < kEach; ++i) {
      Fetched f = co_await Fetch(t, Request(address));
      if (!f.error && !f.bodyError && f.body == "hello") ++ok;
    }
    co_return ok;
  };
  std::vector<std::future<int>> results;
  for (int i = 0; i < kWorkers; ++i)
    results.push_back(asio::co_spawn(asio::make_strand(ioc), worker(*transport, backend.address),
                                     asio::use_future));
  RunUntilAllReady(results);
  for (auto& r : results) EXPECT_EQ(r.get(), kEach);
  EXPECT_LE(backend.Accepted(), kWorkers);
  EXPECT_LE(transport->IdleCount(), 2u);
}

// Past maxIdleConns in all, the connection idle longest is closed.
TEST_F(TransportTest, EvictsOldestIdleConnectionBeyondTheTotal) {
  TransportOptions options;
  options.maxIdleConns = 1;
  Use(options);
  RawBackend a(Answer(kHello)), b(Answer(kHello));
  // With room for one idle connection in all, each request pushes out the other backend's: a is
  // opened and kept, b replaces a, a must be opened again and replaces b, then b again. Hence two
  // connections for each backend at the end.
  EXPECT_EQ(Get(a.address).body, "hello");
  EXPECT_EQ(Get(b.address).body, "hello");
  EXPECT_EQ(transport->IdleCount(), 1u);
  EXPECT_EQ(Get(a.address).body, "hello");
  EXPECT_EQ(Get(b.address).body, "hello");
  EXPECT_EQ(a.Accepted(), 2);
  EXPECT_EQ(b.Accepted(), 2);
}

// An idle connection older than idleConnTimeout is not used again.
TEST_F(TransportTest, IdleConnectionExpires) {
  TransportOptions options;
  options.idleConnTimeout = 50ms;
  Use(options);
  RawBackend backend(Answer(kHello));
  // The second request follows at once and shares the first connection, which shows that the later
  // reconnect comes from age and not from a missing pool.
  EXPECT_EQ(Get(backend.address).body, "hello");
  EXPECT_EQ(Get(backend.address).body, "hello");
  EXPECT_EQ(backend.Accepted(), 1);
  // The event loop does not run during this sleep, so the next request is what first meets a
  // connection 80 ms old against a limit of 50.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(Get(backend.address).body, "hello");
  EXPECT_EQ(backend.Accepted(), 2);
}

// An idle pooled connection on which anything arrives (a response nobody asked for, the backend
// closing it) is closed by the pool within its sweep interval, without a request taking it.
TEST_F(TransportTest, IdleConnectionThatHearsAnythingIsClosed) {
  for (const bool lateBytes : {true, false}) {
    SCOPED_TRACE(lateBytes ? "late bytes" : "closed by the backend");
    Use({});
    RawBackend backend([&](Peer& p, int) {
      if (!p.ReadRequest()) return;
      p.Write(kHello);
      // Gives the client time to finish the first exchange, so that what follows reaches a
      // connection already idle in the pool.
      std::this_thread::sleep_for(50ms);
      if (lateBytes) {
        p.Write(kHello);
        // Keeps the backend's end open, so in this case the stray bytes alone, and not a close
        // behind them, make the pool drop the connection.
        p.WaitClosed();
      } else {
        p.Close();
      }
    });
    EXPECT_EQ(Get(backend.address).body, "hello");
    EXPECT_EQ(transport->IdleCount(), 1u);
    // The pool's watch makes progress while the loop runs, so the loop has to be driven although
    // no request is under way.
    RunUntil([&] { return transport->IdleCount() == 0; });
    EXPECT_EQ(transport->IdleCount(), 0u);
  }
}

// An address where a connection attempt fails at once. The kernel has just handed out the port, so
// the number is not one that another listener holds.
std::string RefusedAddress() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);  // bound, never listened: connecting is refused
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

// Each way of failing maps to the kind that picks the client's status.
TEST_F(TransportTest, FailuresHaveTheirKinds) {
  struct Case {
    const char* name;
    RawBackend::Serve serve;  // null: nobody listens
    FailureKind kind;
  };
  // An orderly close before a whole head is an end of stream, whether nothing or half a head came.
  // A refused connect and a reset are network failures. Bytes that are no HTTP head fall under
  // kOther.
  const Case cases[] = {
      {"refused", nullptr, FailureKind::kNetwork},
      {"closed without answer", [](Peer& p, int) { p.ReadRequest(); }, FailureKind::kEndOfStream},
      {"closed mid-head",
       [](Peer& p, int) {
         p.ReadRequest();
         // The handler returns right after this, so the stream ends in the middle of a field name.
         p.Write("HTTP/1.1 200 OK\r\nContent-");
       },
       FailureKind::kEndOfStream},
      {"reset",
       [](Peer& p, int) {
         p.ReadRequest();
         p.Close(/*reset=*/true);
       },
       FailureKind::kNetwork},
      {"not HTTP",
       [](Peer& p, int) {
         p.ReadRequest();
         p.Write("SSH-2.0-OpenSSH\r\n\r\n");
         // Staying open makes the client judge the bytes themselves; closing here could be taken
         // for an end of stream instead.
         p.WaitClosed();
       },
       FailureKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Optional, because the refused case needs an address with no backend behind it. The other
    // cases replace the refused address with the backend's.
    std::optional<RawBackend> backend;
    std::string address = RefusedAddress();
    if (c.serve) {
      backend.emplace(c.serve);
      address = backend->address;
    }
    Fetched f = Get(address);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind, c.kind) << f.error->text;
    EXPECT_FALSE(f.error->text.empty());
  }
}

// A connect that gets no answer ends at dialTimeout as a time-out.
TEST_F(TransportTest, ConnectTimeOut) {
  // A listener whose accept queue is full drops further connection attempts unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(listener, 0);
  std::vector<int> fillers;
  // More connections than the queue of this listener holds, as nothing ever accepts them. They
  // stay open until the request is over, since closing them could make room.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the attempts that find the queue full get no answer and would
    // otherwise hold up the test.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);
  TransportOptions options;
  options.dialTimeout = 300ms;
  Use(options);
  const auto start = std::chrono::steady_clock::now();
  Fetched f = Get("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  const auto took = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->kind, FailureKind::kTimeout) << f.error->text;
  EXPECT_NE(f.error->text.find("i/o timeout"), std::string::npos) << f.error->text;
  // Far above the 300 ms limit, so a slow machine passes, and far below the time the kernel itself
  // keeps trying to connect.
  EXPECT_LT(took, 3s);
}

// A backend that drops an idle keep-alive connection costs the client nothing for a GET; a
// POST that may already have reached the backend is not sent twice.
TEST_F(TransportTest, StaleIdleConnectionIsRetriedForReplayableRequests) {
  // What the backend does to the first connection after one good answer: close it while it is
  // idle, or read the next request and then close or reset without answering.
  enum class Drop { kWhileIdle, kOnNextRequest, kResetOnNextRequest };
  struct Case {
    const char* name;
    Drop drop;
    std::string method;
    bool withBody;
    // True if the transport repeats the request on a second connection. That is fine for a GET,
    // and for a POST when the connection was already closed before the request was sent.
    bool succeeds;
  };
  const Case cases[] = {
      {"closed while idle, GET", Drop::kWhileIdle, "GET", false, true},
      {"closed on next request, GET", Drop::kOnNextRequest, "GET", false, true},
      {"reset on next request, GET", Drop::kResetOnNextRequest, "GET", false, true},
      {"closed while idle, POST with body", Drop::kWhileIdle, "POST", true, true},
      {"closed on next request, POST with body", Drop::kOnNextRequest, "POST", true, false},
      // The backend may have acted on a request it did not answer.
      {"closed on next request, POST without body", Drop::kOnNextRequest, "POST", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use({});
    Recorder recorder;
    std::promise<void> idleClosed;
    RawBackend backend([&](Peer& p, int index) {
      // Connections after the first answer normally, so a repeated request succeeds here.
      if (index > 0) return Answer(kHello, &recorder)(p, index);
      if (!p.ReadRequest()) return;
      p.Write(kHello);
      if (c.drop == Drop::kWhileIdle) {
        p.Close();
        idleClosed.set_value();
        return;
      }
      // The request is read in full before the drop, so the backend really has it, and the client
      // cannot know whether it was acted on.
      if (auto req = p.ReadRequest()) recorder.Add(*req);
      p.Close(c.drop == Drop::kResetOnNextRequest);
    });
    EXPECT_EQ(Get(backend.address).body, "hello");
    if (c.drop == Drop::kWhileIdle) {
      // No handler of the client's loop runs during these two waits, so the pool's watch cannot
      // act on the close before the next request drives the loop again.
      idleClosed.get_future().wait();
      std::this_thread::sleep_for(20ms);  // let the FIN arrive
    }
    OutgoingRequest req = Request(backend.address, c.method);
    ChunkReader body({"payload"});
    if (c.withBody) {
      // The length of "payload"; it has to match what the reader delivers.
      req.contentLength = 7;
      req.body = &body;
    }
    Fetched f = Run(Fetch(*transport, req));
    if (c.succeeds) {
      ASSERT_FALSE(f.error) << f.error->text;
      EXPECT_EQ(f.body, "hello");
      EXPECT_EQ(backend.Accepted(), 2);
    } else {
      ASSERT_TRUE(f.error);
      EXPECT_EQ(f.error->kind, FailureKind::kEndOfStream) << f.error->text;
      // Still the first connection: the failed POST was not tried again on another one.
      EXPECT_EQ(backend.Accepted(), 1);
    }
    transport.reset();
  }
}

// The request head and framing as they reach the backend, byte for byte.
TEST_F(TransportTest, WritesExactRequestBytes) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string host;
    std::vector<std::pair<std::string, std::string>> header;
    // 0 means no body, and -1 a body whose length is not known beforehand.
    int64_t contentLength;
    std::vector<std::string> body;
    bool disableCompression;
    std::string expected;  // "{addr}" stands for the backend's address
  };
  // Each expected text fixes the order of the fields as well as their content. In the first case
  // the client's framing and Host are dropped, and the CR and LF inside the X-Bad value become one
  // space each, so "a\r\nInjected: 1" stays a single field, "a  Injected: 1".
  const Case cases[] = {
      {"GET: our Host, default User-Agent, gzip asked, client framing dropped, value cleaned",
       "GET",
       "/a%2Fb?x=1",
       "example.com",
       {{"X-One", "1"},
        {"Content-Length", "99"},
        {"transfer-encoding", "chunked"},
        {"Host", "evil.example"},
        {"X-Bad", "a\r\nInjected: 1"},
        {"x-lower", "kept as written"}},
       0,
       {},
       false,
       "GET /a%2Fb?x=1 HTTP/1.1\r\nHost: example.com\r\nX-One: 1\r\nX-Bad: a  Injected: 1\r\n"
       "x-lower: kept as written\r\nUser-Agent: tarnwell-proxy\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"POST with a length: the client's User-Agent and Accept-Encoding, Host from the address",
       "POST",
       "/upload",
       "",
       {{"User-Agent", "curl/8"}, {"Accept-Encoding", "br"}},
       11,
       {"hello", " world"},
       false,
       "POST /upload HTTP/1.1\r\nHost: {addr}\r\nUser-Agent: curl/8\r\nAccept-Encoding: br\r\n"
       "Content-Length: 11\r\n\r\nhello world"},
      {"PUT of unknown length goes chunked; Range means no gzip; never Connection: close",
       "PUT",
       "/p",
       "h",
       {{"Range", "bytes=0-1"}, {"Connection", "close"}},
       -1,
       {"abc", "defgh"},
       false,
       "PUT /p HTTP/1.1\r\nHost: h\r\nRange: bytes=0-1\r\nUser-Agent: tarnwell-proxy\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n"},
      {"HEAD asks for no gzip",
       "HEAD",
       "/",
       "h",
       {},
       0,
       {},
       false,
       "HEAD / HTTP/1.1\r\nHost: h\r\nUser-Agent: tarnwell-proxy\r\n\r\n"},
      {"compression disabled",
       "GET",
       "/",
       "h",
       {},
       0,
       {},
       true,
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: tarnwell-proxy\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.disableCompression = c.disableCompression;
    Use(options);
    Recorder recorder;
    RawBackend backend(Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", &recorder));
    OutgoingRequest req = Request(backend.address, c.method, c.target);
    req.host = c.host;
    for (const auto& [n, v] : c.header) req.header.Add(n, v);
    ChunkReader body(c.body);
    req.contentLength = c.contentLength;
    // A reader is handed over for a length of -1 too, which is the case that leads to chunked
    // framing.
    if (c.contentLength != 0) req.body = &body;
    Fetched f = Run(Fetch(*transport, req));
    ASSERT_FALSE(f.error) << f.error->text;
    EXPECT_EQ(f.status, 200);
    std::string expected = c.expected;
    // The backend's port is known at run time only, so the placeholder, 6 characters long, is
    // filled in here.
    if (const auto p = expected.find("{addr}"); p != std::string::npos)
      expected.replace(p, 6, backend.address);
    // Exactly one request also shows that none was sent twice.
    ASSERT_EQ(recorder.All().size(), 1u);
    EXPECT_EQ(recorder.All()[0], expected);
    transport.reset();
  }
}

// A body shorter than its declared length is the client's failure, and the connection is not
// kept.
TEST_F(TransportTest, ShortRequestBodyFails) {
  RawBackend backend([](Peer& p, int) {
    p.ReadHead();
    p.WaitClosed();
  });
  OutgoingRequest req = Request(backend.address, "POST");
  ChunkReader body({"abc"});
  req.contentLength = 10;
  req.body = &body;
  Fetched f = Run(Fetch(*transport, req));
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->kind, FailureKind::kClientGone);
  EXPECT_EQ(transport->IdleCount(), 0u);
}

// "Expect: 100-continue": the body waits for the interim answer, for the time limit, or is
// not sent at all when the backend answers first.
TEST_F(TransportTest, ExpectContinue) {
  struct Case {
    const char* name;
    RawBackend::Serve serve;
    int status;
    bool bodySent;
  };
  const std::string body = "0123456789";
  // A failed read gives nullopt, which compares unequal to the body, so the handler then returns
  // without answering.
  auto readBody = [&](Peer& p) { return p.ReadExactly(body.size()) == body; };
  const Case cases[] = {
      {"100 Continue",
       [&](Peer& p, int) {
         if (!p.ReadHead()) return;
         p.Write("HTTP/1.1 100 Continue\r\n\r\n");
         if (readBody(p)) p.Write(kHello);
       },
       200, true},
      {"silence: body after the time limit",
       [&](Peer& p, int) {
         if (!p.ReadHead()) return;
         // ReadExactly waits up to 5 seconds for data, well beyond the 200 ms after which the
         // client sends the body unasked.
         if (readBody(p)) p.Write(kHello);
       },
       200, true},
      {"final answer first",
       [&](Peer& p, int) {
         if (!p.ReadHead()) return;
         p.Write("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 5\r\n\r\nhello");
         // The backend does not close first, so it is the client that gives the connection up.
         p.WaitClosed();
       },
       417, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.expectContinueTimeout = 200ms;
    Use(options);
    RawBackend backend(c.serve);
    OutgoingRequest req = Request(backend.address, "PUT");
    req.header.Add("Expect", "100-continue");
    ChunkReader reader({body});
    req.contentLength = static_cast<int64_t>(body.size());
    req.body = &reader;
    Fetched f = Run(Fetch(*transport, req));
    ASSERT_FALSE(f.error) << f.error->text;
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, "hello");
    // Counts calls to the reader, so it shows that the client did not even ask for the body when
    // the final answer came first.
    EXPECT_EQ(reader.reads > 0, c.bodySent);
    // After a final answer without the body the connection cannot be kept: 10 bytes were announced
    // and not sent, and the backend could take the next request for them.
    EXPECT_EQ(transport->IdleCount(), c.bodySent ? 1u : 0u);
    transport.reset();
  }
}

// Interim answers are passed over; trailers arrive apart from the header; the connection is kept.
TEST_F(TransportTest, ChunkedResponseWithTrailers) {
  // Two chunks of 5 and 6 bytes make "hello world"; the extension behind the second size is not
  // part of the body. The Trailer field announces the names, and the values come after the zero
  // chunk.
  RawBackend backend(Answer(
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nTrailer: X-Sum, x-other\r\nTransfer-Encoding: chunked\r\n"
      "X-Head: 1\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 42\r\nx-other: y\r\n\r\n"));
  Fetched f = Get(backend.address);
  ASSERT_FALSE(f.error) << f.error->text;
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "hello world");
  EXPECT_FALSE(f.bodyError);
  EXPECT_EQ(f.contentLength, -1);
  EXPECT_EQ(f.trailerNames, (std::vector<std::string>{"X-Sum", "x-other"}));
  EXPECT_EQ(f.header.Get("X-Head"), "1");
  EXPECT_FALSE(f.header.Has("X-Sum"));
  // Fields of the 103 answer must not leak into the header of the final one.
  EXPECT_FALSE(f.header.Has("Link"));
  ASSERT_EQ(f.trailers.Size(), 2u);
  EXPECT_EQ(f.trailers.Fields().begin()->name, "X-Sum");
  EXPECT_EQ(f.trailers.Fields().begin()->value, "42");
  // Lookup ignores case, while trailerNames above keeps the spelling the backend used.
  EXPECT_EQ(f.trailers.Get("X-Other"), "y");
  EXPECT_EQ(transport->IdleCount(), 1u);
}

// A head is read whole however it arrives: in pieces with pauses between them, or longer than one
// socket read; the connection then serves the next request.
TEST_F(TransportTest, HeadArrivesInPiecesOrBeyondOneRead) {
  std::string big;  // 300 KiB of fields
  for (int i = 0; i < 10; ++i)
    big += "X-F" + std::to_string(i) + ": " + std::string(30 * 1024, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t headerValue;  // the length of X-A
  };
  const Case cases[] = {
      {"pieces", {"HTTP/1.1 200 OK\r\nContent-", "Length: 5\r\nX-A: 1\r", "\n\r\nhel", "lo"}, 1},
      {"longer than a read",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + big + "X-A: 12\r\n\r\nhello"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_unique<Transport>();
    RawBackend backend([&c](Peer& p, int) {
      while (p.ReadRequest()) {
        for (const auto& piece : c.pieces) {
          if (!p.Write(piece)) return;
          std::this_thread::sleep_for(20ms);
        }
      }
    });
    for (int round = 0; round < 2; ++round) {
      Fetched f = Run(Fetch(*t, Request(backend.address)));
      ASSERT_FALSE(f.error) << f.error->text;
      EXPECT_EQ(f.status, 200);
      EXPECT_EQ(f.header.Get("X-A").size(), c.headerValue);
      EXPECT_EQ(f.body, "hello");
      EXPECT_EQ(t->IdleCount(), 1u);
    }
  }
}

// A field too long for the parser's storage fails the exchange like any malformed head.
TEST_F(TransportTest, FieldOver64KiBIsMalformed) {
  for (const std::string field :
       {"X-Big: " + std::string(70000, 'v'), "X-" + std::string(70000, 'n') + ": 1"}) {
    RawBackend backend(Answer("HTTP/1.1 200 OK\r\n" + field + "\r\nContent-Length: 0\r\n\r\n"));
    Fetched f = Get(backend.address);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind, FailureKind::kOther);
    EXPECT_NE(f.error->text.find("malformed HTTP response"), std::string::npos) << f.error->text;
  }
}

// The status line, header names as sent and the declared length come through unchanged.
TEST_F(TransportTest, ResponseHeadIsKeptAsReceived) {
  RawBackend backend(
      Answer("HTTP/1.1 404 Nothing Here\r\nx-custom: a\r\nSet-Cookie: 1\r\nSet-Cookie: 2\r\n"
             "Content-Length: 3\r\n\r\nabc"));
  Fetched f = Get(backend.address);
  ASSERT_FALSE(f.error);
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.contentLength, 3);
  // Both Set-Cookie fields count: repeated fields are kept apart and in order, not merged.
  ASSERT_EQ(f.header.Size(), 4u);
  EXPECT_EQ(f.header.Fields().begin()->name, "x-custom");
  EXPECT_EQ(f.header.Values("Set-Cookie"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(f.body, "abc");
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits tells zlib to write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst case for the data, so a single deflate call with Z_FINISH
  // completes. The string is then cut to the bytes actually written.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The length is that of the packed body. X-After stands behind the two fields that decoding
// removes, so a test can see that the removal spares the rest.
std::string GzipResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nX-After: 1\r\n\r\n" + body;
}

// gzip is decoded only when we asked for it, and a broken stream is a body error.
TEST_F(TransportTest, GzipDecodedOnlyWhenWeAskedForIt) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string packed = Gzip(text);
  std::string corrupt = packed;
  // Changing two bytes in the middle leaves the gzip header and the length as they were, so the
  // damage shows only while decoding.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  corrupt[corrupt.size() / 2 + 1] ^= 0x5a;
  struct Case {
    const char* name;
    std::string body;            // what the backend sends
    const char* acceptEncoding;  // the client's, or null
    bool decoded;
    std::string expect;  // body read, when no error
    bool bodyError;
  };
  // In the broken cases Content-Length still matches what is sent, so HTTP framing is intact and
  // the error has to come from the decoder. Cutting 10 bytes takes the 8-byte gzip trailer and the
  // last 2 bytes of data. Two members one after the other must decode as one body.
  const Case cases[] = {
      {"asked by us", packed, nullptr, true, text, false},
      {"two members", Gzip("first ") + Gzip("second"), nullptr, true, "first second", false},
      {"asked by the client", packed, "gzip", false, packed, false},
      {"corrupt", corrupt, nullptr, true, "", true},
      {"truncated", packed.substr(0, packed.size() - 10), nullptr, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use({});
    RawBackend backend(Answer(GzipResponse(c.body)));
    OutgoingRequest req = Request(backend.address);
    if (c.acceptEncoding) req.header.Add("Accept-Encoding", c.acceptEncoding);
    Fetched f = Run(Fetch(*transport, req));
    ASSERT_FALSE(f.error) << f.error->text;
    // A decoded body no longer matches these two fields, so both are removed and the length
    // becomes unknown. When the client asked for gzip itself, everything passes through untouched.
    EXPECT_EQ(f.header.Has("Content-Encoding"), !c.decoded);
    EXPECT_EQ(f.header.Has("Content-Length"), !c.decoded);
    EXPECT_TRUE(f.header.Has("X-After"));
    EXPECT_EQ(f.contentLength, c.decoded ? -1 : static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(bool(f.bodyError), c.bodyError) << f.bodyError.message();
    if (!c.bodyError) {
      // Compared as a bool so that a mismatch prints the size and not two bodies of many
      // kilobytes.
      EXPECT_TRUE(f.body == c.expect) << "body of " << f.body.size() << " bytes";
      EXPECT_EQ(transport->IdleCount(), 1u);
    }
    transport.reset();
  }
}

// A response much larger than any buffer streams through in reads of the caller's size.
TEST_F(TransportTest, StreamsLargeResponse) {
  constexpr std::size_t kTotal = 64u << 20;
  RawBackend backend([&](Peer& p, int) {
    while (p.ReadRequest()) {
      if (!p.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n"))
        return;
      std::string block(1 << 16, '\0');
      for (std::size_t sent = 0; sent < kTotal; sent += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i)
          block[i] = static_cast<char>((sent + i) % 251);
        if (!p.Write(block)) return;
      }
    }
  });
  struct Count {
    std::size_t bytes = 0;
    std::size_t largestRead = 0;
    bool patternOk = true;
    error_code ec;
  };
  // Through a copy buffer, and in place from the connection's buffer.
  auto read = [](Transport& t, OutgoingRequest req, bool view) -> asio::awaitable<Count> {
    Count c;
    RoundTripResult r = co_await t.RoundTrip(req, nullptr);
    if (!r) co_return c;
    if (view && !(*r)->CanView()) co_return c;
    std::vector<char> buf(32 * 1024);
    for (;;) {
      std::string_view data;
      if (view) {
        std::tie(data, c.ec) = co_await (*r)->ReadView();
      } else {
        auto [n, ec] = co_await (*r)->Read(buf.data(), buf.size());
        data = std::string_view(buf.data(), n);
        c.ec = ec;
      }
      if (c.ec || data.empty()) break;
      for (std::size_t i = 0; i < data.size(); ++i)
        if (data[i] != static_cast<char>((c.bytes + i) % 251)) c.patternOk = false;
      c.bytes += data.size();
      c.largestRead = std::max(c.largestRead, data.size());
    }
    co_return c;
  };
  for (const bool view : {false, true}) {
    SCOPED_TRACE(view ? "in place" : "copied");
    Count c = Run(read(*transport, Request(backend.address), view));
    EXPECT_FALSE(c.ec) << c.ec.message();
    EXPECT_EQ(c.bytes, kTotal);
    EXPECT_TRUE(c.patternOk);
    EXPECT_LE(c.largestRead, view ? 128u * 1024 : 32u * 1024);  // one socket read at most
    EXPECT_EQ(transport->IdleCount(), 1u);
  }
}

// A body of known length cut short by the backend is an error, wherever it is read from, and
// its connection is not kept.
TEST_F(TransportTest, BodyCutShortIsAnError) {
  RawBackend backend([](Peer& p, int) {
    // Declares 10 bytes, sends 5 and returns, which closes the connection.
    if (!p.ReadRequest()) return;
    p.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
  });
  Fetched f = Get(backend.address);
  ASSERT_FALSE(f.error) << f.error->text;
  EXPECT_TRUE(f.viewed);
  // What arrived before the cut is still delivered; the error comes with the read after it.
  EXPECT_EQ(f.body, "hello");
  EXPECT_EQ(f.bodyError, boost::beast::http::error::partial_message) << f.bodyError.message();
  EXPECT_EQ(transport->IdleCount(), 0u);
}

// Cancelling ends a wait for a backend that never answers, and closes that connection.
TEST_F(TransportTest, CancelEndsTheExchange) {
  // Tells the test whether the backend saw the client close. Declared before the backend, whose
  // thread sets it.
  std::promise<bool> closed;
  RawBackend backend([&](Peer& p, int) {
    p.ReadRequest();
    closed.set_value(p.WaitClosed());
  });
  CancelSignal cancel;
  auto cancelLater = [](CancelSignal& signal) -> asio::awaitable<void> {
    // The timer runs on the executor of the coroutine that started it, so Cancel is called on the
    // strand of the exchange and not beside it. The 100 ms let the request reach the backend
    // first.
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await timer.async_wait(asio::use_awaitable);
    signal.Cancel();
  };
  auto both = [&](CancelSignal& signal) -> asio::awaitable<Fetched> {
    asio::co_spawn(co_await asio::this_coro::executor, cancelLater(signal), asio::detached);
    co_return co_await Fetch(*transport, Request(backend.address), &signal);
  };
  const auto start = std::chrono::steady_clock::now();
  Fetched f = Run(both(cancel));
  // Below the 5 seconds after which the backend would give up by itself, so it must be the cancel
  // that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(f.error);
  // Waits for the backend thread's verdict: true if the client closed the connection, false if the
  // backend's own limit ran out.
  EXPECT_TRUE(closed.get_future().get());
  EXPECT_EQ(transport->IdleCount(), 0u);
  // A signal that fires after the exchange ended touches nothing.
  CancelSignal late;
  RawBackend ok(Answer(kHello));
  EXPECT_EQ(Run(Fetch(*transport, Request(ok.address), &late)).body, "hello");
  late.Cancel();
  EXPECT_EQ(Get(ok.address).body, "hello");
  // The late cancel left the pooled connection alone, so the second request could use it.
  EXPECT_EQ(ok.Accepted(), 1);
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<const char*, const char*>>;
  // Clears all five variables before setting the ones given, so settings of the machine running
  // the tests cannot change a result. setenv copies its arguments, so the pointers need to be
  // valid during construction only.
  explicit ScopedEnv(const Vars& vars) {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [n, v] : vars) ::setenv(n, v, 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again rather than left empty, since the two
    // can mean different things.
    for (const auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Which backend addresses go through the forward proxy that the environment names.
TEST(TransportProxyTest, ProxyForAddress) {
  struct Case {
    ScopedEnv::Vars env;
    const char* address;
    const char* proxyHost;  // null: direct
    // True when the proxy must not be used because REQUEST_METHOD is set, as it is in a CGI
    // process, where HTTP_PROXY could stem from a request's Proxy field. The proxy is still named
    // in the choice.
    bool refused;
  };
  const char* kProxy = "http://proxy.internal:3128";
  const Case cases[] = {
      {{}, "backend.example:80", nullptr, false},
      {{{"HTTP_PROXY", kProxy}}, "backend.example:80", "proxy.internal:3128", false},
      {{{"http_proxy", "proxy.internal:8080"}}, "backend.example:80", "proxy.internal:8080", false},
      {{{"HTTP_PROXY", kProxy}}, "localhost:8080", nullptr, false},
      {{{"HTTP_PROXY", kProxy}}, "127.0.0.5:8080", nullptr, false},
      {{{"HTTP_PROXY", kProxy}}, "[::1]:8080", nullptr, false},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "*"}}, "backend.example:80", nullptr, false},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "other, example.com"}},
       "example.com:80",
       nullptr,
       false},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com"}}, "api.Example.com:80", nullptr, false},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com"}},
       "badexample.com:80",
       "proxy.internal:3128",
       false},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", ".example.com"}},
       "example.com:80",
       "proxy.internal:3128",
       false},
      {{{"HTTP_PROXY", kProxy}, {"no_proxy", ".example.com"}}, "a.example.com:80", nullptr, false},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com:8080"}},
       "example.com:8080",
       nullptr,
       false},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com:8080"}},
       "example.com:80",
       "proxy.internal:3128",
       false},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3"}}, "10.1.2.3:80", nullptr, false},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3"}},
       "10.1.2.4:80",
       "proxy.internal:3128",
       false},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}}, "10.200.0.1:80", nullptr, false},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "[2001:db8::1]:80"}},
       "[2001:db8::1]:80",
       nullptr,
       false},
      {{{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}},
       "backend.example:80",
       "proxy.internal:3128",
       true},
      {{{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}}, "127.0.0.1:80", nullptr, false},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    SCOPED_TRACE(std::string(c.address) +
                 " NO_PROXY=" + (std::getenv("NO_PROXY") ? std::getenv("NO_PROXY") : ""));
    const ProxyChoice choice = ProxyForAddress(c.address);
    if (c.proxyHost == nullptr) {
      // The proxy's host is read for the message only when the check fails, which is when there is
      // a proxy.
      EXPECT_FALSE(choice.proxy) << choice.proxy->host;
    } else {
      ASSERT_TRUE(choice.proxy);
      EXPECT_EQ(choice.proxy->host, c.proxyHost);
      EXPECT_EQ(choice.proxy->scheme, "http");
    }
    EXPECT_EQ(choice.refused, c.refused);
  }
}

// Through a forward proxy the request carries the absolute URL and the proxy's credentials.
TEST_F(TransportTest, SendsThroughForwardProxy) {
  Recorder recorder;
  RawBackend proxy(Answer(kHello, &recorder));
  {
    // The credentials are percent-encoded in the URL: %65 is "e" and %40 is "@", which unencoded
    // would look like the end of the credentials.
    const std::string url = "http://us%65r:p%40ss@" + proxy.address;
    ScopedEnv env(ScopedEnv::Vars{{"HTTP_PROXY", url.c_str()}});
    // The variables are put back before the request is made, so a request that reaches the proxy
    // shows that the transport took its setting when it was built.
    Use({});
  }
  // The backend's name need not resolve, as the client connects to the proxy and leaves the name
  // to it.
  Fetched f = Get("backend.example:8080", "/x?y=1");
  ASSERT_FALSE(f.error) << f.error->text;
  EXPECT_EQ(f.body, "hello");
  ASSERT_EQ(recorder.All().size(), 1u);
  // user:p@ss
  EXPECT_EQ(recorder.All()[0],
            "GET http://backend.example:8080/x?y=1 HTTP/1.1\r\nHost: backend.example:8080\r\n"
            "User-Agent: tarnwell-proxy\r\nAccept-Encoding: gzip\r\n"
            "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");

  {
    ScopedEnv env(
        ScopedEnv::Vars{{"HTTP_PROXY", proxy.address.c_str()}, {"REQUEST_METHOD", "POST"}});
    // REQUEST_METHOD is set this time, so a transport built here has a proxy it must refuse, and
    // the request fails instead of going direct.
    Use({});
  }
  Fetched refused = Get("backend.example:8080");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind, FailureKind::kOther);
  // Still the one connection of the first request: the refused one did not reach the proxy.
  EXPECT_EQ(proxy.Accepted(), 1);
}

}  // namespace
}  // namespace tarnwell::web
