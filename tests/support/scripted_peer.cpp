/*
 * Runs a socket server for tests in which a caller's script plays the other end of each
 * connection. An acceptor thread turns each accepted socket into a PeerConnection and starts a
 * worker that runs the script on it and then closes it. Reads gather bytes in pending_ through
 * Fill, and Take hands them out, so what one read leaves over serves the next. Waits poll wake_,
 * an eventfd that becomes readable when the peer stops, so Stop can end them early and join the
 * threads. fdMu_ keeps writes, shutdowns and closes on a descriptor apart.
 */
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support/raw_http.h"

namespace tarnwell::testing {

namespace {

using std::chrono::milliseconds;

// Milliseconds left until `end` for poll, rounded up so that a wait never ends early.
int PollMs(PeerConnection::Clock::time_point end) {
  // With 0.3 ms left this gives 1, not 0, so callers sleep out the rest instead of spinning on
  // zero timeouts.
  const auto left = end - PeerConnection::Clock::now();
  if (left <= PeerConnection::Clock::duration::zero()) return 0;
  return static_cast<int>(
      std::min<long long>(std::chrono::ceil<milliseconds>(left).count(), INT_MAX));
}

}  // namespace

bool PeerConnection::Stopping() const { return peer_.stopping_; }

// False covers a passed deadline, a stop, a closed descriptor and a failed poll alike; callers
// that must tell them apart look at ended_ or Stopping().
bool PeerConnection::WaitReady(short events, Clock::time_point end) const {
  for (;;) {
    const int fd = fd_;
    // The deadline is checked before the poll: a poll of 0 ms would find a peer that never stops
    // sending ready every time.
    if (fd < 0 || peer_.stopping_ || Clock::now() >= end) return false;
    pollfd p[2] = {{fd, events, 0}, {peer_.wake_, POLLIN, 0}};
    const int timeout = PollMs(end);
    const int r = ::poll(p, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    // The stop is looked at before the socket, so a stopping peer gives up even when data is
    // ready.
    if (r < 0 || p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;  // an error or hang-up too: the call made next sees it
  }
}

// The test runs before any read, so bytes already pending can satisfy it even with a zero limit or
// after the other side has ended. On failure the bytes read so far stay in pending_ for a later
// call.
bool PeerConnection::Fill(const std::function<bool(const std::string&)>& done, milliseconds limit) {
  const auto end = Clock::now() + limit;
  char buf[65536];
  while (!done(pending_)) {
    if (ended_ || !WaitReady(POLLIN, end)) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // A receive error such as a reset counts as an end just like an orderly close.
    if (n <= 0) {
      // A stop shuts the connection down: that end of stream is the peer's own, not the other
      // side's.
      if (!Stopping()) ended_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string PeerConnection::Take(std::size_t n) {
  n = std::min(n, pending_.size());
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

// The marker is part of the result and later bytes stay pending: with "a\nb" and the marker "\n",
// it returns "a\n" and leaves "b".
std::optional<std::string> PeerConnection::ReadUntil(std::string_view marker, milliseconds limit) {
  if (!Fill([&](const std::string& b) { return b.find(marker) != std::string::npos; }, limit))
    return std::nullopt;
  return Take(pending_.find(marker) + marker.size());
}

// Only the "\n" is dropped; a "\r" before it stays in the line.
std::optional<std::string> PeerConnection::ReadLine(milliseconds limit) {
  auto line = ReadUntil("\n", limit);
  if (line) line->pop_back();
  return line;
}

std::optional<std::string> PeerConnection::ReadExactly(std::size_t n, milliseconds limit) {
  if (!Fill([n](const std::string& b) { return b.size() >= n; }, limit)) return std::nullopt;
  return Take(n);
}

std::optional<std::string> PeerConnection::ReadSome(milliseconds limit) {
  if (!Fill([](const std::string& b) { return !b.empty(); }, limit)) return std::nullopt;
  return Take(pending_.size());
}

std::optional<std::string> PeerConnection::ReadHead(milliseconds limit) {
  return ReadUntil("\r\n\r\n", limit);
}

// A head with neither chunked coding nor Content-Length counts as a whole request. For "POST /
// HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET" the head's blank line starts at 34, the body at 38
// and the message ends at 40, so "GET" stays pending for the next call.
std::optional<std::string> PeerConnection::ReadRequest(milliseconds limit) {
  const auto complete = [](const std::string& b) {
    return MessageEnd(b, false) != std::string::npos;
  };
  if (!Fill(complete, limit)) return std::nullopt;
  return Take(MessageEnd(pending_, false));
}

// Throws away pending and arriving bytes until the other side ends. A timeout or a stop gives
// false, unless the end had been seen before.
bool PeerConnection::WaitClosed(milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    pending_.clear();
    const auto left =
        std::max(std::chrono::ceil<milliseconds>(end - Clock::now()), milliseconds(0));
    if (!Fill([](const std::string& b) { return !b.empty(); }, left)) return ended_;
  }
}

// Keeps the connection open without reading from it, so incoming data stays in the kernel's
// buffer; returns at the limit or on a stop.
void PeerConnection::Hold(milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!peer_.stopping_) {
    pollfd p{peer_.wake_, POLLIN, 0};
    const int timeout = PollMs(end);
    if (::poll(&p, 1, timeout) > 0 || timeout == 0) return;
  }
}

bool PeerConnection::Write(std::string_view data, milliseconds limit) {
  // Held throughout, so that a close from another thread never lands in the middle; a stop
  // wakes the wait below, so it is never held for long once the peer stops.
  std::lock_guard lock(fdMu_);
  const auto end = Clock::now() + limit;
  while (!data.empty()) {
    if (!WaitReady(POLLOUT, end)) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test process. Part of the data may already be sent when this method returns
    // false.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PeerConnection::ShutdownWrite() {
  std::lock_guard lock(fdMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void PeerConnection::ShutdownRead() {
  std::lock_guard lock(fdMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

void PeerConnection::Close(bool reset) {
  std::lock_guard lock(fdMu_);
  if (fd_ < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close on a TCP socket drop unsent data and send a reset
    // instead of a normal end.
    const linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  CloseLocked();
}

// The caller holds fdMu_. Setting fd_ to -1 keeps later calls off a number the kernel may have
// reused, and counts each connection as closed once.
void PeerConnection::CloseLocked() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ++peer_.closed_;
}

ScriptedPeer::ScriptedPeer(Script script, Listen where) : script_(std::move(script)) {
  const auto fail = [&](const std::string& what) {
    // The text is built first because close and rmdir may change errno. The cleanup is done here
    // since a constructor that throws never gets its destructor run.
    const std::string text = what + ": " + std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    throw std::runtime_error(text);
  };
  const int one = 1;
  switch (where.kind) {
    case Listen::Kind::kIpv4: {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(where.port));
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        fail("bind 127.0.0.1:" + std::to_string(where.port));
      // With port 0 the kernel picks a free one, so the real number is read back.
      socklen_t len = sizeof sa;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
      address = "127.0.0.1:" + std::to_string(port);
      break;
    }
    case Listen::Kind::kIpv6: {
      listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      sa.sin6_port = htons(static_cast<uint16_t>(where.port));
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        fail("bind [::1]:" + std::to_string(where.port));
      socklen_t len = sizeof sa;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin6_port);
      address = "[::1]:" + std::to_string(port);
      break;
    }
    case Listen::Kind::kUnix: {
      path_ = where.path;
      // Without a given path the socket gets a directory of its own, which the destructor removes;
      // for a given path dir_ stays empty and the directory is left alone.
      if (path_.empty()) {
        char tmpl[] = "/tmp/tarnwell-peer-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
        dir_ = tmpl;
        path_ = dir_ + "/peer.sock";
      }
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
      ::unlink(path_.c_str());
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        fail("bind " + path_);
      address = path_;
      break;
    }
  }
  if (::listen(listener_, 512) != 0) fail("listen " + address);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) fail("eventfd");
  // Started last, because the loop uses listener_ and wake_ at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedPeer::~ScriptedPeer() {
  Stop();
  ::close(wake_);
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

// Joining the acceptor first means no connection or worker can be added while the rest are shut
// down. Must not be called from a script, which would then join its own thread.
void ScriptedPeer::Stop() {
  if (stopping_.exchange(true)) return;
  // Nothing here reads the eventfd back, so it stays readable and this one write wakes every
  // thread polling it.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  acceptor_.join();
  ::close(listener_);
  if (!path_.empty()) ::unlink(path_.c_str());
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Wakes a script blocked in a plain send on Fd(); every other wait has seen the stop.
    for (auto& c : conns_) {
      std::lock_guard fdLock(c->fdMu_);
      if (c->fd_ >= 0) ::shutdown(c->fd_, SHUT_RDWR);
    }
    workers.swap(workers_);
  }
  // Joined without mu_, so a script still running can call Connection() and finish.
  for (auto& t : workers) t.join();
}

// Throws std::out_of_range for an index not accepted yet. The reference outlives growth of conns_,
// which moves only the owning pointers.
PeerConnection& ScriptedPeer::Connection(int index) {
  std::lock_guard lock(mu_);
  return *conns_.at(static_cast<std::size_t>(index));
}

void ScriptedPeer::AcceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // A timeout or an interrupted poll goes back to the check of stopping_.
    if (::poll(p, 2, 1000) <= 0) continue;
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    const int index = static_cast<int>(conns_.size());
    conns_.push_back(std::unique_ptr<PeerConnection>(new PeerConnection(*this, fd, index)));
    // Counted once it can be reached through Connection(index), and before its script runs: a
    // test that has had an answer on the connection finds it counted.
    ++accepted_;
    PeerConnection* c = conns_.back().get();
    workers_.emplace_back([this, c] { Serve(*c); });
  }
}

// The close does nothing if the script has already closed the connection, so a script may end it
// either way.
void ScriptedPeer::Serve(PeerConnection& c) {
  script_(c);
  c.Close();
}

}  // namespace tarnwell::testing
