#pragma once

// Writing to a socket without a trip through the event loop when the socket takes the bytes at
// once, as it nearly always does for a request line, a head or a small body. An asynchronous write
// that completes at once still hands its completion to the event loop, which polls its
// descriptors (epoll_wait) before it runs it: a system call and a turn of the loop per write.
// Here the bytes are offered to the socket directly first, and only what it did not take waits
// for an asynchronous write. Included only where sockets are written.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <vector>

namespace tarnwell {

// Writes what the socket takes now, without waiting: the socket is made non-blocking for its
// user on the first call (one ioctl in its life; its asynchronous operations are unaffected).
// Gives the bytes written; `ec` is set on a failure other than a full socket.
template <class Socket, class Buffers>
std::size_t WriteNow(Socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  ec.clear();
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) return 0;
  }
  const std::size_t n = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec.clear();
  return ec ? 0 : n;
}

// What is left of `buffers` after the first `taken` bytes, for the write that finishes the job.
template <class Buffers>
std::vector<boost::asio::const_buffer> BuffersAfter(const Buffers& buffers, std::size_t taken) {
  std::vector<boost::asio::const_buffer> rest;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::const_buffer b(*it);
    if (taken >= b.size()) {
      taken -= b.size();
      continue;
    }
    b += taken;
    taken = 0;
    rest.push_back(b);
  }
  return rest;
}

}  // namespace tarnwell
