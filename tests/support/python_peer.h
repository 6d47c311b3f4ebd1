#pragma once

// A python peer from tests/integration/ws_peers/ (a websocket client or backend built on the
// websockets package), run as a real process. It reports one JSON object per line on its standard
// output, which goes to a file; the process is killed when the object goes away.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_process.h"

namespace tarnwell::testing {

inline const std::string kPeers =
    (std::filesystem::path(__FILE__).parent_path().parent_path() / "integration" / "ws_peers")
        .string();

// One peer process; Events() reads what it has reported so far.
class PythonPeer {
 public:
  PythonPeer(const std::string& dir, const std::string& script, std::vector<std::string> args) {
    static int counter = 0;
    out_ = dir + "/" + script + "." + std::to_string(counter++) + ".out";
    const std::string err = out_ + ".err";
    args.insert(args.begin(), {"/usr/bin/python3", kPeers + "/" + script});
    pid_ = fork();
    if (pid_ == 0) {
      dup2(open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~PythonPeer() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::vector<boost::json::object> Events() const {
    std::vector<boost::json::object> out;
    std::istringstream in(ReadWholeFile(out_));
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }

  // The first event that matches, waiting for it up to `limit`.
  std::optional<boost::json::object> WaitEvent(
      const std::function<bool(const boost::json::object&)>& match,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& e : Events())
        if (match(e)) return e;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits for the process to end and gives its exit status; -1 (and the process killed) after
  // `limit`. `whileWaiting` runs every few milliseconds meanwhile.
  int Wait(std::chrono::milliseconds limit, const std::function<void()>& whileWaiting = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (whileWaiting) whileWaiting();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  std::string Stderr() const { return ReadWholeFile(out_ + ".err"); }

 private:
  std::string out_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace tarnwell::testing
