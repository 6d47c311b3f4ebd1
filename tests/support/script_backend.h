#pragma once

// A raw HTTP backend for tests whose answers are written by a function (large, slow or endless
// bodies), and a wait for a connection that the proxy ends. Every wait is bounded.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/scripted_peer.h"

namespace tarnwell::testing {

// A backend that serves every connection on its own thread: complete requests go to `answer`,
// which writes the response itself on the descriptor it gets (and says whether the connection goes
// on). It counts connections, complete requests, connections the proxy ended, and answers it could
// not finish. With `atHead`, `answer` gets each request's head as soon as it is in, without waiting
// for the body, and the connection is closed once it returns, whatever of the body is left unread
// (a backend that refuses an upload without reading it).
class ScriptBackend {
 public:
  using Answer = std::function<bool(int fd, const std::string& request)>;

  explicit ScriptBackend(Answer answer, bool atHead = false)
      : answer_(std::move(answer)),
        atHead_(atHead),
        peer_([this](PeerConnection& c) { Serve(c); }) {
    port = peer_.port;
  }

  int port = 0;
  // Connections, request heads received (whether or not their bodies came), complete requests,
  // connections the proxy ended, answers that could not be written whole.
  std::atomic<int> accepted{0}, heads{0}, requests{0}, endedByProxy{0}, failedWrites{0};

  // Waits (bounded) until `counter` reaches `n`.
  static bool WaitFor(const std::atomic<int>& counter, int n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (counter < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return counter >= n;
  }

 private:
  void Serve(PeerConnection& c) {
    ++accepted;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
    };
    const auto hasHead = [](const std::string& b) {
      return b.find("\r\n\r\n") != std::string::npos;
    };
    while (std::chrono::steady_clock::now() < end) {
      std::optional<std::string> request;
      if (c.Fill(hasHead, left())) {
        ++heads;
        if (atHead_) {
          answer_(c.Fd(), c.Take(c.Pending().find("\r\n\r\n") + 4));
          return;
        }
        request = c.ReadRequest(left());
      }
      if (!request) {
        if (c.Ended()) ++endedByProxy;
        return;
      }
      ++requests;
      if (!answer_(c.Fd(), *request)) {
        ++failedWrites;
        return;
      }
    }
  }

  Answer answer_;
  bool atHead_ = false;
  ScriptedPeer peer_;  // last: its threads end before the members they use
};

inline bool AnswerOk(int fd, const std::string&) {
  return SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// Waits until the peer ends the connection (end of stream or reset); gives how long that took, or
// nothing after `limit`. What arrives meanwhile is appended to `got`.
inline std::optional<std::chrono::milliseconds> WaitClosed(int fd, std::chrono::milliseconds limit,
                                                           std::string* got = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  char buf[4096];
  while (std::chrono::steady_clock::now() - start < limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    if (got) got->append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace tarnwell::testing
