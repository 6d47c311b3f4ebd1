#pragma once

// Tells the service manager that started this process how it is doing: one datagram of
// "KEY=VALUE" lines ("READY=1", "RELOADING=1", "MAINPID=...", "STOPPING=1") to the Unix socket
// that NOTIFY_SOCKET names, a path or, after "@", an abstract name. Without the variable nothing
// is sent. Built once at start-up, before other threads run; Send is then safe from any thread.
// The variable stays in the environment, for the processes that take over from this one.

#include <string>
#include <string_view>

namespace tarnwell {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET now.
  ServiceNotifier();
  // For a socket named here instead (tests); empty: none.
  explicit ServiceNotifier(std::string_view socketName);

  // Whether a service manager listens (the variable names a socket this process can address).
  bool Enabled() const { return addressLength_ > 0; }

  // Sends `state`; false when nobody listens or the datagram could not be sent. Never blocks for
  // long: the manager's socket takes datagrams without waiting for a reader.
  bool Send(std::string_view state) const;

 private:
  std::string address_;  // the sockaddr_un bytes
  unsigned addressLength_ = 0;
};

// "MONOTONIC_USEC=..." with the monotonic clock now, which a manager wants beside RELOADING=1.
std::string MonotonicUsecField();

}  // namespace tarnwell
