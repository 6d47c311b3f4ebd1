#pragma once

// A completion condition for asio::async_write that hands the socket everything still to be
// written on every call. Asio's own transfer_all stops each call at 64 KiB, which splits a head
// and a 64 KiB body into two system calls even when the socket would take them at once.

#include <cstddef>
#include <limits>

namespace tarnwell::web {

struct WholeWrite {
  template <typename Error>
  std::size_t operator()(const Error& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace tarnwell::web
