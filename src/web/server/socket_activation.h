#pragma once

// Listening sockets handed down by the process that started us (socket activation): LISTEN_PID
// names this process and LISTEN_FDS counts the descriptors from 3 on; LISTEN_FDNAMES, when set,
// names them, separated by ":". The socket then outlives each process that accepts on it, so a
// restart refuses no connection: the new process accepts while the old one drains. The server
// serves on the first descriptor; one named "metrics" after it is the metrics listener's.

#include <optional>
#include <string>

namespace tarnwell::web {

struct InheritedListener {
  int fd = -1;         // the first handed-down descriptor, close-on-exec from now on
  int metricsFd = -1;  // the one named "metrics", when there is one
  std::string error;   // when the variables are set for us but name no usable socket
  int ignored = 0;     // further descriptors handed down, not served on
};

// What the environment hands this process (nothing when LISTEN_PID is unset or names another
// process). The variables are removed, so that no child takes them for its own. Call before any
// other thread runs: it changes the environment.
std::optional<InheritedListener> TakeInheritedListener();

// Whether `fd` is a listening TCP socket; the reason when it is not.
std::string CheckListeningSocket(int fd);

// The local address of socket `fd` as "ip:port" ("[ip]:port" for IPv6).
std::string LocalAddressText(int fd);

}  // namespace tarnwell::web
