// One Intercept round trip against an in-process agent on a Unix socket: the request line out,
// the answer line back, on a pooled connection.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/logger.h"
#include "proxy/client/client.h"

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
// Errors come back as values in a tuple, not as exceptions, so the coroutines below can end with a
// plain co_return when a socket closes.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The read can take in bytes past the newline, and n counts only up to and including it. Erasing
// just n bytes keeps the start of a next request for the next turn.
asio::awaitable<void> Answer(local::socket s) {
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\n', kAwait);
    if (ec) co_return;
    buf.erase(0, n);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer("null\n", 5), kAwait);
    if (wec) co_return;
  }
}

asio::awaitable<void> Agent(local::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(kAwait);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), Answer(std::move(s)), asio::detached);
  }
}

void BM_InterceptRoundTrip(benchmark::State& state) {
  char tmpl[] = "/tmp/tarnwell-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/agent.sock";
  asio::io_context ioc;
  local::acceptor acc(ioc, local::endpoint(path));
  // This only queues the coroutine. It first runs when New drives the loop, so it has to be
  // spawned before that call.
  asio::co_spawn(ioc, Agent(acc), asio::detached);

  class NullSink final : public tarnwell::logging::Sink {
   public:
    std::optional<std::string> Write(std::string_view) override { return std::nullopt; }
  } sink;
  tarnwell::logging::FieldLogger log(
      std::make_shared<tarnwell::logging::Logger>(sink, tarnwell::logging::kInfo));
  tarnwell::client::ClientOptions options;
  options.address = path;
  options.initialConnections = 1;
  // The agent answers on the same loop, which New runs until the pool is filled.
  std::unique_ptr<tarnwell::client::Client> client =
      *tarnwell::client::Client::New(log, options, ioc);

  tarnwell::client::RedirectionRequest req;
  req.Host = "www.example.com";
  req.RequestURI = "/products/123?ref=home";
  req.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) bench";
  req.Scheme = "http";
  // Client and agent share this one thread, so each iteration times the work of both. Waiting for
  // done also keeps the locals captured by reference alive until the coroutine has used them.
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto r = co_await client->Intercept(req);
          if (r.error) state.SkipWithError(r.error->c_str());
          done = true;
        },
        asio::detached);
    while (!done) ioc.run_one();
  }
  // Closing the acceptor makes the pending accept fail, and poll then lets Agent see that error
  // and return while acc still exists.
  acc.close();
  client.reset();
  ioc.poll();
  // Closing a Unix socket leaves its file behind, and rmdir needs an empty directory.
  unlink(path.c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_InterceptRoundTrip)->UseRealTime();

}  // namespace
