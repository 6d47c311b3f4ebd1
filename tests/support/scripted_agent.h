#pragma once

// A scripted agent for tests: a scripted peer on a Unix socket or on 127.0.0.1 that reads request
// lines and answers each with what the script says. Everything it does is bounded: a connection is
// served for at most 20 s and Stop() ends every thread.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_peer.h"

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
  // line: the request line without its "\n"; conn: 0-based number of the accepted connection,
  // counted on across restarts.
  using Script = std::function<AgentAction(const std::string& line, int conn)>;

  ScriptedAgent(bool tcp, Script script) : tcp_(tcp), script_(std::move(script)) {
    if (!tcp_) {
      // A directory of the agent's own, so that a restart listens on the same path.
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

  // Listens again on the same address (the port of the first start, for TCP).
  void Start() {
    peer_.emplace([this, base = acceptedBefore_](PeerConnection& c) { Serve(c, base + c.Index()); },
                  tcp_ ? ScriptedPeer::Listen::Ipv4(port_) : ScriptedPeer::Listen::Unix(address));
    if (tcp_) {
      port_ = peer_->port;
      address = peer_->address;
    }
  }

  // Closes the listener and every connection, as an agent that exits does.
  void Stop() {
    if (!peer_) return;
    peer_->Stop();
    acceptedBefore_ += peer_->Accepted();
    closedBefore_ += peer_->Closed();
    peer_.reset();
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

  // Called from the test's thread, never while Start or Stop runs.
  int Accepted() const { return acceptedBefore_ + (peer_ ? peer_->Accepted() : 0); }
  // Second writes done so far.
  int LaterWritten() const { return laterWritten_; }
  int Closed() const { return closedBefore_ + (peer_ ? peer_->Closed() : 0); }

  std::string address;

 private:
  void Serve(PeerConnection& c, int n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      const auto line = c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) return;
      {
        std::lock_guard lock(mu_);
        lines_.push_back(*line);
      }
      const AgentAction a = script_(*line, n);
      if (a.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
      if (a.silent) continue;
      if (!a.bytes.empty() && !c.Write(a.bytes)) return;
      if (!a.later.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.laterDelayMs));
        const bool written = c.Write(a.later);
        ++laterWritten_;  // tried, whether or not the proxy was still there to take it
        if (!written) return;
      }
      if (a.closeAfter) return;
    }
  }

  bool tcp_;
  Script script_;
  std::string dir_;
  int port_ = 0;
  int acceptedBefore_ = 0, closedBefore_ = 0;  // by the listeners of earlier starts
  std::atomic<int> laterWritten_{0};
  std::vector<std::string> lines_;
  std::mutex mu_;
  std::optional<ScriptedPeer> peer_;  // last: its threads end before the members they use
};

}  // namespace tarnwell::testing
