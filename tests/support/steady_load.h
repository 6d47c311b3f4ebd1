#pragma once

// Clients that send requests to a proxy without pause, on threads, until stopped (at most a
// minute): each either keeps its connection alive across requests or opens a new one for each.
// Every answer is counted, and a test reads which backend answered and which proxy name (from
// Via) the last answers carried, to see when new settings took effect.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"

namespace tarnwell::testing {

class SteadyLoad {
 public:
  // `keepAlive[i]` says how client i connects; `path` is what each request asks for.
  SteadyLoad(int port, std::vector<bool> keepAlive, std::string path = "/load")
      : port_(port), path_(std::move(path)) {
    for (const bool k : keepAlive) threads_.emplace_back([this, k] { Client(k); });
  }
  ~SteadyLoad() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // The answers with status 200 that carried `text` in their body and `via` in their Via field.
  int Answers(const std::string& text, const std::string& via) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [body, v] : answers_)
      if (body == text && v.find(via) != std::string::npos) ++n;
    return n;
  }
  // The answers with status 200 so far.
  std::size_t Total() const {
    std::lock_guard lock(mu_);
    return answers_.size();
  }
  // The body and Via of answer `i`.
  std::pair<std::string, std::string> Answer(std::size_t i) const {
    std::lock_guard lock(mu_);
    return answers_.at(i);
  }

  std::atomic<int> failed{0}, notOk{0};
  std::vector<std::string> Failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  void Fail(const std::string& what) {
    ++failed;
    std::lock_guard lock(mu_);
    if (failures_.size() < 5) failures_.push_back(what);
  }

  void Client(bool keepAlive) {
    int fd = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const std::string request = "GET " + path_ + " HTTP/1.1\r\nHost: load\r\n" +
                                (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (fd < 0 && (fd = Connect(port_)) < 0) {
        Fail("connect: " + std::string(std::strerror(errno)));
        continue;
      }
      std::string buf;
      if (!SendAll(fd, request) ||
          !ReadUntil(
              fd, buf,
              [](const std::string& b) { return MessageEnd(b, false) != std::string::npos; },
              std::chrono::seconds(5))) {
        Fail("exchange: " + std::string(std::strerror(errno)) + " after " +
             std::to_string(buf.size()) + " bytes");
        close(fd);
        fd = -1;
        continue;
      }
      const std::size_t headEnd = buf.find("\r\n\r\n");
      const std::string head = buf.substr(0, headEnd + 2);
      if (std::atoi(buf.c_str() + 9) != 200) {
        ++notOk;
      } else {
        std::lock_guard lock(mu_);
        answers_.emplace_back(buf.substr(headEnd + 4), HeaderValue(head, "Via").value_or(""));
      }
      if (!keepAlive || HeaderValue(head, "Connection") == "close") {
        close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) close(fd);
  }

  const int port_;
  const std::string path_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> answers_;
  std::vector<std::string> failures_;
};

}  // namespace tarnwell::testing
