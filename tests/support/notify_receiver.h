#pragma once

// A stand-in for a service manager's notification socket: a datagram socket on an abstract Unix
// name that a test gives a process as NOTIFY_SOCKET, and a thread that keeps every message it
// receives, in order, with the time it came. Every wait is bounded.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::testing {

class NotifyReceiver {
 public:
  using Clock = std::chrono::steady_clock;
  struct Message {
    std::string text;
    Clock::time_point at;
  };

  NotifyReceiver() {
    static std::atomic<int> count{0};
    name = "@tarnwell-notify-" + std::to_string(getpid()) + "-" + std::to_string(count++);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(name.begin() + 1, name.end(), addr.sun_path + 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
    timeval tv{0, 50'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stopping_) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0) continue;
        std::lock_guard lock(mu_);
        messages_.push_back({std::string(buf, static_cast<std::size_t>(n)), Clock::now()});
      }
    });
  }
  ~NotifyReceiver() {
    stopping_ = true;
    thread_.join();
    close(fd_);
  }

  // What the process under test gets in its environment.
  std::string Variable() const { return "NOTIFY_SOCKET=" + name; }

  std::vector<Message> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Message& m : Messages()) out.push_back(m.text);
    return out;
  }

  // Waits (bounded) for a message for which `match` is true; gives its index, or -1.
  int WaitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit,
              std::size_t from = 0) const {
    const auto end = Clock::now() + limit;
    do {
      const std::vector<Message> now = Messages();
      for (std::size_t i = from; i < now.size(); ++i)
        if (match(now[i].text)) return static_cast<int>(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < end);
    return -1;
  }

  std::string name;

 private:
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

}  // namespace tarnwell::testing
