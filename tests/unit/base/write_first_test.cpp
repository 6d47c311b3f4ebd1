// WriteNow and BuffersAfter: what the socket did not take is exactly what is written next, so
// the peer reads every byte once and in order.

#include "base/write_first.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell {
namespace {

namespace asio = boost::asio;

std::string Joined(const std::vector<asio::const_buffer>& buffers) {
  std::string out;
  for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

TEST(BuffersAfter, LeavesExactlyTheBytesNotTaken) {
  const std::string a = "head", b = "", c = "body-bytes", d = "!";
  const std::array<asio::const_buffer, 4> seq{asio::buffer(a), asio::buffer(b), asio::buffer(c),
                                              asio::buffer(d)};
  const std::string whole = a + b + c + d;
  for (std::size_t taken = 0; taken <= whole.size(); ++taken) {
    SCOPED_TRACE(taken);
    const auto rest = BuffersAfter(seq, taken);
    EXPECT_EQ(Joined(rest), whole.substr(taken));
    for (const auto& r : rest) EXPECT_GT(r.size(), 0u);  // no empty pieces handed on
  }
}

// A socket that takes only part of three buffers: the part it took and the rest written after
// it arrive as the three buffers joined.
TEST(WriteNow, PartialWriteAndTheRestArriveInOrder) {
  asio::io_context ioc;
  asio::local::stream_protocol::socket out(ioc), in(ioc);
  asio::local::connect_pair(out, in);
  const int small = 4096;
  ASSERT_EQ(setsockopt(out.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  std::string head = "HTTP/1.1 200 OK\r\n\r\n", body(1 << 20, '\0'), tail = "end";
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 31 + 7) % 251);
  const std::array<asio::const_buffer, 3> seq{asio::buffer(head), asio::buffer(body),
                                              asio::buffer(tail)};
  const std::string whole = head + body + tail;

  boost::system::error_code ec;
  const std::size_t now = WriteNow(out, seq, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(out.non_blocking());
  ASSERT_GT(now, 0u);
  ASSERT_LT(now, whole.size());  // the socket could not take it all: the rest path is exercised

  std::string got(whole.size(), '\0');
  std::thread reader([&] { asio::read(in, asio::buffer(got)); });
  // The socket is non-blocking now: the rest goes out as the reader makes room, a bounded number
  // of passes.
  auto rest = BuffersAfter(seq, now);
  std::size_t left = whole.size() - now;
  for (int i = 0; i < 1'000'000 && left > 0; ++i) {
    const std::size_t n = WriteNow(out, rest, ec);
    ASSERT_FALSE(ec) << ec.message();
    rest = BuffersAfter(rest, n);
    left -= n;
    if (n == 0) std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(got == whole) << "the bytes read differ from the bytes written";
}

TEST(WriteNow, FailureIsAnErrorNotAShortWrite) {
  asio::io_context ioc;
  asio::local::stream_protocol::socket out(ioc), in(ioc);
  asio::local::connect_pair(out, in);
  in.close();
  const std::string line = "GET {}\n";
  boost::system::error_code ec;
  std::size_t n = 0;
  // The first write after the peer closed may still be taken; one after it is refused.
  for (int i = 0; i < 10 && !ec; ++i) n = WriteNow(out, asio::buffer(line), ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace tarnwell
