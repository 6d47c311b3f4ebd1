#pragma once

// Raw HTTP/1.1 for tests: a client that sends exact bytes and parses what comes back, and a
// backend on 127.0.0.1 (a scripted peer) that records the exact bytes of every request and answers
// as a function says. Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/proxy_process.h"
#include "support/scripted_peer.h"

namespace tarnwell::testing {

inline std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Bytes as lower-case hex digits, two per byte.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Reads from fd into `buf` until `done(buf)` or the peer closes or the time is up.
inline bool ReadUntil(int fd, std::string& buf, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char tmp[65536];
  while (!done(buf)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return done(buf);
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

inline std::optional<std::string> HeaderValue(const std::string& head, const std::string& name) {
  const std::string lower = Lower(head);
  const std::string key = "\r\n" + Lower(name) + ":";
  const auto pos = lower.find(key);
  if (pos == std::string::npos) return std::nullopt;
  auto start = pos + key.size();
  while (start < head.size() && head[start] == ' ') ++start;
  const auto end = head.find("\r\n", start);
  return head.substr(start, end - start);
}

// Where one HTTP message (head and body) ends in `buf`, or npos when it is not complete yet.
// `noBody`: the message has no body whatever its headers say (a response to HEAD, 1xx, 204, 304).
inline std::size_t MessageEnd(const std::string& buf, bool noBody, bool closeDelimited = false) {
  const auto headEnd = buf.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::string::npos;
  const std::string head = buf.substr(0, headEnd + 2);
  const std::size_t bodyStart = headEnd + 4;
  if (noBody) return bodyStart;
  if (auto te = HeaderValue(head, "Transfer-Encoding");
      te && Lower(*te).find("chunked") != std::string::npos) {
    std::size_t pos = bodyStart;
    for (;;) {
      const auto lineEnd = buf.find("\r\n", pos);
      if (lineEnd == std::string::npos) return std::string::npos;
      const std::size_t size = std::stoul(buf.substr(pos, lineEnd - pos), nullptr, 16);
      pos = lineEnd + 2;
      if (size == 0) {
        const auto end = buf.find("\r\n\r\n", pos - 2);
        return end == std::string::npos ? std::string::npos : end + 4;
      }
      if (buf.size() < pos + size + 2) return std::string::npos;
      pos += size + 2;
    }
  }
  if (auto cl = HeaderValue(head, "Content-Length")) {
    const std::size_t end = bodyStart + std::stoul(*cl);
    return buf.size() >= end ? end : std::string::npos;
  }
  return closeDelimited ? std::string::npos : bodyStart;
}

// Decodes a chunked body.
inline std::string Dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const auto lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string::npos) break;
    const std::size_t size = std::stoul(body.substr(pos, lineEnd - pos), nullptr, 16);
    if (size == 0) break;
    out.append(body, lineEnd + 2, size);
    pos = lineEnd + 2 + size + 2;
  }
  return out;
}

struct Response {
  std::string raw;   // every byte received
  std::string head;  // status line and headers, ending with one CRLF
  std::string body;  // as on the wire (chunked framing kept)
  int status = 0;
  bool closed = false;  // the proxy closed the connection afterwards
  std::optional<std::string> Header(const std::string& name) const {
    return HeaderValue(head, name);
  }
};

// Connects to 127.0.0.1:port; `receiveBuffer`, when not 0, is the socket's SO_RCVBUF, set before
// the connection is made so that the window it advertises stays that small.
inline int Connect(int port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one response from fd.
inline Response ReadResponse(int fd, bool headRequest = false,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Response r;
  std::string buf;
  ReadUntil(
      fd, buf,
      [&](const std::string& b) {
        const auto headEnd = b.find("\r\n\r\n");
        if (headEnd == std::string::npos) return false;
        const int status = std::atoi(b.c_str() + 9);
        const bool noBody = headRequest || status < 200 || status == 204 || status == 304;
        return MessageEnd(b, noBody, true) != std::string::npos;
      },
      limit);
  r.raw = buf;
  const auto headEnd = buf.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  r.head = buf.substr(0, headEnd + 2);
  r.body = buf.substr(headEnd + 4);
  if (buf.size() > 12) r.status = std::atoi(buf.c_str() + 9);
  // Was the connection closed after the response?
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 200) > 0) {
    char c;
    r.closed = recv(fd, &c, 1, MSG_PEEK) == 0;
  }
  return r;
}

// Sends `request` on a new connection and reads one response.
inline Response Exchange(int port, const std::string& request, bool headRequest = false) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, request);
  Response r = ReadResponse(fd, headRequest);
  close(fd);
  return r;
}

// A backend on 127.0.0.1 that records each request's exact bytes and answers with `respond`; an
// empty answer, or one that says "Connection: close", ends the connection.
class RecordingBackend {
 public:
  using Respond = std::function<std::string(const std::string& request)>;

  explicit RecordingBackend(Respond respond)
      : respond_(std::move(respond)), peer_([this](PeerConnection& c) { Serve(c); }) {
    port = peer_.port;
  }

  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() const { return peer_.Accepted(); }

  int port = 0;

 private:
  void Serve(PeerConnection& c) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      const auto request = c.ReadRequest(left);
      if (!request) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
      }
      const std::string answer = respond_(*request);
      if (answer.empty() || !c.Write(answer, left)) return;
      if (Lower(answer.substr(0, answer.find("\r\n\r\n"))).find("connection: close") !=
          std::string::npos)
        return;
    }
  }

  Respond respond_;
  std::vector<std::string> requests_;
  std::mutex mu_;
  ScriptedPeer peer_;  // last: its threads end before the members they use
};

}  // namespace tarnwell::testing
