// Reads into a LineBuffer over a real stream socket pair: what the reads give back, and that the
// receive they are built on is in effect on this build (it reaches into Asio's reactor, so a new
// Boost or another reactor must be looked at again).

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

// After the socket headers, as the files that read agent connections include it.
#include "protocol/line_read.h"

namespace tarnwell::protocol {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(TARNWELL_PLAIN_LINE_READ)
constexpr bool kOwnReceive = true;
// The operation Asio makes for a read is built on the specialised base: when that stops being
// so, the specialisation is dead code and the reads fall back to a recv per read.
struct AnyHandler {
  void operator()(boost::system::error_code, std::size_t) {}
};
static_assert(std::is_base_of_v<asio::detail::reactive_socket_recv_op_base<LineBuffer>,
                                asio::detail::reactive_socket_recv_op<LineBuffer, AnyHandler,
                                                                      asio::any_io_executor>>);
#else
constexpr bool kOwnReceive = false;
#endif

TEST(LineReadTest, OwnReceiveInEffect) {
  // Built for Boost 1.81 on epoll: elsewhere the reads are Asio's own, and the measured saving
  // (protocol/line_read.h) is gone until the receive is checked against the new library.
  EXPECT_TRUE(kOwnReceive) << "BOOST_VERSION " << BOOST_VERSION;
}

class LineReadSocketTest : public ::testing::Test {
 protected:
  LineReadSocketTest() : reader(ioc), writer(ioc) { asio::local::connect_pair(reader, writer); }

  // One read into a buffer of `size`; nullopt when it did not complete in time.
  std::optional<std::pair<boost::system::error_code, std::string>> Read(std::size_t size) {
    std::string buf(size, '\0');
    std::optional<std::pair<boost::system::error_code, std::string>> out;
    reader.async_read_some(
        LineReadBuffer(buf.data(), buf.size()),
        [&](boost::system::error_code ec, std::size_t n) { out.emplace(ec, buf.substr(0, n)); });
    ioc.restart();
    ioc.run_for(std::chrono::seconds(5));
    return out;
  }

  void Send(const std::string& s) { asio::write(writer, asio::buffer(s)); }

  asio::io_context ioc;
  Socket reader, writer;
};

TEST_F(LineReadSocketTest, LinesAndWhatFollowsThem) {
  // A whole line: the next read waits for readiness, and still sees a line sent later.
  Send("GET {}\n");
  auto r = Read(256);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->first);
  EXPECT_EQ(r->second, "GET {}\n");
  Send("LOG {}\n");
  r = Read(256);
  ASSERT_TRUE(r) << "a line sent after a whole line was read is never seen";
  EXPECT_EQ(r->second, "LOG {}\n");

  // More than the buffer less its tail: the bytes the second receive took follow the first's.
  const std::string longLine = std::string(150, 'a') + "\n";
  Send(longLine);
  r = Read(200);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, longLine);

  // Part of a line: the rest comes in a read of its own.
  Send("par");
  r = Read(256);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, "par");
  Send("t\n");
  r = Read(256);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, "t\n");
}

TEST_F(LineReadSocketTest, EndOfStreamBehindALineIsSeen) {
  // The end of stream comes in the same readiness event as the line: only a read that tries at
  // once sees it, as no later event comes.
  Send("GET {}\n");
  writer.shutdown(Socket::shutdown_send);
  auto r = Read(256);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, "GET {}\n");
  r = Read(256);
  ASSERT_TRUE(r) << "the end of stream behind a line is never seen";
  EXPECT_EQ(r->first, asio::error::eof);
  EXPECT_EQ(r->second, "");
}

TEST_F(LineReadSocketTest, EndOfStreamAfterAWholeLineIsSeen) {
  Send("GET {}\n");
  auto r = Read(256);
  ASSERT_TRUE(r);
  writer.close();
  r = Read(256);
  ASSERT_TRUE(r) << "an end of stream after a whole line is never seen";
  EXPECT_EQ(r->first, asio::error::eof);
}

}  // namespace
}  // namespace tarnwell::protocol
