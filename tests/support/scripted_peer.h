#pragma once

// The one peer that tests listen with: a listener on 127.0.0.1, [::1] or a Unix socket, with a
// port or path picked at run time, that hands every accepted connection to a script on a thread
// of its own. The script plays whatever the test needs (a backend, an agent answering one line per
// question, or raw bytes) through PeerConnection, whose every wait has a time limit and ends at
// once when the peer stops.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwell::testing {

class ScriptedPeer;

// One accepted connection, as its script sees it. Reads (Fill, Take, Read*, WaitClosed, Hold)
// belong to the thread that serves the connection; Write, ShutdownWrite, ShutdownRead and Close
// may also come from the test's thread through ScriptedPeer::Connection. A wait gives up
// at its limit, when the other side ends the stream, or when the peer stops.
class PeerConnection {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultLimit{5000};

  // 0-based, in the order the connections were accepted.
  int Index() const { return index_; }

  // Reads until `done(Pending())`; false at the limit, at the end of the stream or when the peer
  // stops. What was read stays in Pending() for Take.
  bool Fill(const std::function<bool(const std::string&)>& done,
            std::chrono::milliseconds limit = kDefaultLimit);
  // The bytes received and not taken yet.
  const std::string& Pending() const { return pending_; }
  // Takes the first `n` pending bytes (all of them when fewer are there).
  std::string Take(std::size_t n);

  // Up to and including `marker`.
  std::optional<std::string> ReadUntil(std::string_view marker,
                                       std::chrono::milliseconds limit = kDefaultLimit);
  // One line, without its "\n".
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = kDefaultLimit);
  std::optional<std::string> ReadExactly(std::size_t n,
                                         std::chrono::milliseconds limit = kDefaultLimit);
  // Whatever is pending or arrives next, at least one byte.
  std::optional<std::string> ReadSome(std::chrono::milliseconds limit = kDefaultLimit);
  // An HTTP head, up to and including its empty line.
  std::optional<std::string> ReadHead(std::chrono::milliseconds limit = kDefaultLimit);
  // A whole HTTP request: its head and the body its framing announces, as raw bytes.
  std::optional<std::string> ReadRequest(std::chrono::milliseconds limit = kDefaultLimit);
  // Reads and drops bytes until the other side ends the stream; whether it did within `limit`.
  bool WaitClosed(std::chrono::milliseconds limit = kDefaultLimit);
  // Keeps the connection as it is, reading nothing, until the peer stops or `limit` passes.
  void Hold(std::chrono::milliseconds limit);

  // Writes all of `data`; false when the connection fails, the limit passes or the peer stops.
  bool Write(std::string_view data, std::chrono::milliseconds limit = kDefaultLimit);
  void ShutdownWrite();  // half-close: the other side reads the end of the stream
  void ShutdownRead();
  // With `reset`, the other side gets an RST instead of a FIN.
  void Close(bool reset = false);

  // The other side ended the stream (end of stream or a connection error) during a read.
  bool Ended() const { return ended_; }
  bool Stopping() const;
  // The descriptor, for scripts that write with plain socket calls; -1 once closed. Blocking
  // sends on it end when the peer stops, which shuts the connection down.
  int Fd() const { return fd_; }

 private:
  friend class ScriptedPeer;
  PeerConnection(ScriptedPeer& peer, int fd, int index) : peer_(peer), fd_(fd), index_(index) {}
  // Waits for `events` on the connection or for the peer to stop; false at `end` or on stop.
  bool WaitReady(short events, Clock::time_point end) const;
  void CloseLocked();

  ScriptedPeer& peer_;
  std::mutex fdMu_;  // guards closing fd_ against the calls other threads make
  std::atomic<int> fd_;
  const int index_;
  std::string pending_;
  std::atomic<bool> ended_{false};
};

// Listens, accepts on a thread of its own, and runs the script on each connection on a thread of
// its own; the connection is closed when the script returns. Stop (and the destructor) closes the
// listener, ends every wait of every script, shuts every connection down and joins every thread:
// declare the peer after everything its script uses, so that it goes first.
class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConnection&)>;

  // Where to listen: a port of 0 and an empty path are picked at run time (a Unix socket then
  // goes in a temporary directory of the peer's own, removed with it).
  struct Listen {
    enum class Kind { kIpv4, kIpv6, kUnix } kind = Kind::kIpv4;
    int port = 0;
    std::string path;
    static Listen Ipv4(int port = 0) { return {Kind::kIpv4, port, {}}; }
    static Listen Ipv6(int port = 0) { return {Kind::kIpv6, port, {}}; }
    static Listen Unix(std::string path = {}) { return {Kind::kUnix, 0, std::move(path)}; }
  };

  explicit ScriptedPeer(Script script, Listen where = Listen::Ipv4());
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  void Stop();

  // Connections accepted so far, and those of them closed.
  int Accepted() const { return accepted_; }
  int Closed() const { return closed_; }
  // Connection `index` (in accept order), for acting on it from the test's thread; it stays
  // valid, closed or not, as long as the peer.
  PeerConnection& Connection(int index);

  int port = 0;         // TCP only
  std::string address;  // "127.0.0.1:port", "[::1]:port" or the socket's path

 private:
  friend class PeerConnection;
  void AcceptLoop();
  void Serve(PeerConnection& c);

  Script script_;
  std::string dir_;   // made for a Unix socket, removed at the end
  std::string path_;  // the Unix socket's path, unlinked at Stop
  int listener_ = -1;
  int wake_ = -1;  // an eventfd, readable once the peer stops
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0}, closed_{0};
  std::mutex mu_;  // guards conns_ and workers_ (the vectors, not the connections)
  std::vector<std::unique_ptr<PeerConnection>> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tarnwell::testing
