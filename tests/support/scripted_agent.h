#pragma once

// A scripted agent for tests: listens on a Unix socket or on 127.0.0.1, serves every connection on
// its own thread, reads request lines and answers each with what the script says. Everything it
// does is bounded: reads time out after a few seconds and Stop() ends every thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::testing {

struct AgentAction {
  std::string bytes;        // written back as they stand (include the "\n")
  bool closeAfter = false;  // close the connection after writing
  bool silent = false;      // write nothing, keep the connection open
  int delayMs = 0;          // wait before answering
  std::string later;        // written as a second write, `laterDelayMs` after `bytes`
  int laterDelayMs = 0;
};

class ScriptedAgent {
 public:
  // line: the request line without its "\n"; conn: 0-based number of the accepted connection.
  using Script = std::function<AgentAction(const std::string& line, int conn)>;

  ScriptedAgent(bool tcp, Script script) : tcp_(tcp), script_(std::move(script)) {
    if (!tcp_) {
      char tmpl[] = "/tmp/tarnwell-agent-XXXXXX";
      dir_ = mkdtemp(tmpl);
      address = dir_ + "/agent.sock";
    }
    Start();
  }
  ~ScriptedAgent() {
    Stop();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  void Start() {
    stopping_ = false;
    if (tcp_) {
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port_);
      if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
      socklen_t len = sizeof sa;
      getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
      address = "127.0.0.1:" + std::to_string(port_);
    } else {
      listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", address.c_str());
      unlink(address.c_str());
      if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    }
    listen(listener_, 128);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // Closes the listener and every connection, as an agent that exits does.
  void Stop() {
    if (listener_ < 0) return;
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    // The acceptor reads listener_ until it has seen stopping_: close only after it has gone, so
    // that it never polls a descriptor number already given to someone else.
    acceptor_.join();
    close(listener_);
    listener_ = -1;
    if (!tcp_) unlink(address.c_str());
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    workers_.clear();
    std::lock_guard lock(mu_);
    conns_.clear();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether a LOG line reporting `status` came after the first `linesBefore` lines; waits (up to
  // 3 s), because the report follows the response.
  bool WaitReport(std::size_t linesBefore, int status) {
    const std::string wanted = "\"status_code\":" + std::to_string(status) + ",";
    for (int i = 0; i < 150; ++i) {
      const auto lines = Lines();
      for (std::size_t j = linesBefore; j < lines.size(); ++j)
        if (lines[j].starts_with("LOG ") && lines[j].find(wanted) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  int Accepted() const { return accepted_; }
  // Second writes done so far.
  int LaterWritten() const { return laterWritten_; }
  int Closed() const { return closed_; }

  std::string address;

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int n = accepted_++;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd, n] { Serve(fd, n); });
    }
  }

  void Serve(int fd, int n) {
    std::string pending;
    char buf[8192];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopping_ && std::chrono::steady_clock::now() < limit) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) break;
      pending.append(buf, static_cast<std::size_t>(got));
      bool close_ = false;
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
        }
        const AgentAction a = script_(line, n);
        if (a.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
        if (a.silent) continue;
        if (!a.bytes.empty() && write(fd, a.bytes.data(), a.bytes.size()) < 0) close_ = true;
        if (!a.later.empty() && !close_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(a.laterDelayMs));
          if (write(fd, a.later.data(), a.later.size()) < 0) close_ = true;
          ++laterWritten_;
        }
        if (a.closeAfter) close_ = true;
        if (close_) break;
      }
      if (close_) break;
    }
    {
      std::lock_guard lock(mu_);
      std::erase(conns_, fd);
      close(fd);
    }
    ++closed_;
  }

  bool tcp_;
  Script script_;
  std::string dir_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0}, closed_{0}, laterWritten_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
  std::vector<std::string> lines_;
  std::mutex mu_;
};

}  // namespace tarnwell::testing
