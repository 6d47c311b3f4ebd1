#pragma once

// The connections one worker (or the listener of the proxy's own services) serves, so that a
// drain can reach them: idle ones are given a short grace to send a request and closed, busy ones
// answer with "Connection: close" and end after it, and at the drain's deadline whatever is left
// is closed (a taken-over connection through its new owner's going-away hook). Used on its loop
// only; connections add and remove themselves. Intrusive, so serving a connection allocates
// nothing for it.

#include <chrono>
#include <cstddef>

namespace tarnwell::web {

class Connection;

class ConnectionSet {
 public:
  // A connection's links in the set; the set is the only user.
  struct Links {
    Connection* prev = nullptr;
    Connection* next = nullptr;
  };

  void Add(Connection* c);
  void Remove(Connection* c);
  std::size_t Size() const { return size_; }
  // The connection that has waited longest for a request with nothing of one received; null when
  // every connection is busy with one.
  Connection* LongestIdle() const;
  // Takes `c` out before its end: it is no longer counted, nor reached by a drain.
  void Leave(Connection* c);

  bool Draining() const { return draining_; }
  std::chrono::milliseconds IdleGrace() const { return idleGrace_; }
  // From now on every answer closes its connection; a connection waiting for a request with
  // nothing of it received yet has `idleGrace` left for one to arrive.
  void Drain(std::chrono::milliseconds idleGrace);
  // Ends every connection now; gives how many there were.
  std::size_t CloseAll();

 private:
  Connection* head_ = nullptr;
  std::size_t size_ = 0;
  bool draining_ = false;
  std::chrono::milliseconds idleGrace_{0};
};

}  // namespace tarnwell::web
