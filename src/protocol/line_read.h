#pragma once

// A buffer for the reads of agent lines from a stream socket, on both ends of the agent protocol,
// that spares the failed read that otherwise follows every complete line. Included only by the few
// files that read agent connections: it brings in Asio's reactor.
//
// Asio's epoll reactor (edge-triggered) tries every read it starts at once, before it waits for
// readiness, unless the read before it reported the socket empty; Boost 1.81 reports that only
// for a read of nothing. On a connection that carries one line at a time, every read after a
// complete line therefore costs a recv that fails with EAGAIN. That recv cannot simply be left
// out: an end of stream or an error that came in the same readiness event as the line raises no
// later event, and only a read sees it.
//
// A read into a LineBuffer asks for two receives in one system call (recvmmsg): the first into the
// buffer, less a small tail, the second into that tail's room. When the second finds nothing and
// the bytes end with a line feed, the socket held nothing more, no end of stream was pending, and
// the next read waits for readiness without trying first: every byte, end of stream or error that
// comes later raises a new event. An end of stream or bytes found by the second receive leave the
// next read to try at once, as Asio does. (A receive error that the second one meets is kept by
// the kernel for the next call and raises no event: after a whole line, the side that read it
// writes next, and that write meets the error.) Reads that peek or take other flags, and buffers
// too small for the tail, are read as Asio reads them.
//
// Asio's public API has no form of this: a read always tries first, and a wait for readiness
// before every read would cost an epoll turn instead. Measured with bench/request_profile
// --tool strace (2000 forwarded requests, one keep-alive client connection, a GET and a LOG
// exchange each): 14.1 system calls per request with the receive below (recvmmsg 2.0), 16.1
// without it (recvmsg 4.0: one failed receive per agent exchange). TARNWELL_PLAIN_LINE_READ
// builds without it, to measure again. tests/unit/protocol/line_read_test.cpp fails when the
// specialisation is not in effect (another Boost, another reactor) and checks what reads give.
//
// Elsewhere than Boost 1.81 on epoll a LineBuffer is an ordinary one-buffer sequence.

#include <boost/asio/buffer.hpp>
#include <boost/version.hpp>
#include <cstddef>

namespace tarnwell::protocol {

struct LineBuffer {
  boost::asio::mutable_buffer buffer;

  // A sequence of the one buffer, as Asio's operations take it.
  const boost::asio::mutable_buffer* begin() const { return &buffer; }
  const boost::asio::mutable_buffer* end() const { return &buffer + 1; }
};

inline LineBuffer LineReadBuffer(void* data, std::size_t size) {
  return LineBuffer{boost::asio::mutable_buffer(data, size)};
}

}  // namespace tarnwell::protocol

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(TARNWELL_PLAIN_LINE_READ)
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/socket_base.hpp>
#include <cerrno>
#include <cstring>
// After socket_base.hpp, which it needs and does not include.
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

// The read operation of a LineBuffer (see above); the rest of the operation is Asio's own.
template <>
class reactive_socket_recv_op_base<tarnwell::protocol::LineBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state,
                               const tarnwell::protocol::LineBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffers.buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    auto* data = static_cast<char*>(o->buffer_.data());
    const std::size_t size = o->buffer_.size();
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!stream || o->flags_ != 0 || size <= kTail) {
      return socket_ops::non_blocking_recv1(o->socket_, data, size, o->flags_, stream, o->ec_,
                                            o->bytes_transferred_)
                 ? done
                 : not_done;
    }
    char tail[kTail];
    iovec iov[2] = {{data, size - kTail}, {tail, kTail}};
    mmsghdr msgs[2] = {};
    msgs[0].msg_hdr.msg_iov = &iov[0];
    msgs[0].msg_hdr.msg_iovlen = 1;
    msgs[1].msg_hdr.msg_iov = &iov[1];
    msgs[1].msg_hdr.msg_iovlen = 1;
    int got;
    do {
      got = ::recvmmsg(o->socket_, msgs, 2, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done;
    }
    const std::size_t first = msgs[0].msg_len;
    if (first == 0) {
      o->ec_ = boost::asio::error::eof;
      o->bytes_transferred_ = 0;
      return done_and_exhausted;  // as Asio reports an end of stream
    }
    o->bytes_transferred_ = first;
    if (got == 2) {
      // Bytes that came after the first receive belong after its own; an end of stream is seen
      // by the next read, which tries at once.
      std::memcpy(data + first, tail, msgs[1].msg_len);
      o->bytes_transferred_ += msgs[1].msg_len;
      return done;
    }
    return data[first - 1] == '\n' ? done_and_exhausted : done;
  }

 private:
  static constexpr std::size_t kTail = 64;

  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
