// Reloading the real tarnwell-proxy with SIGHUP and telling a service manager how it is doing:
// under steady load a reload refuses and fails no request and the new settings (the proxy's
// name, the backend) take effect; a configuration with problems is refused and the running
// process serves on; readiness is told (READY=1 on NOTIFY_SOCKET, "ready" in the log) only once
// the port accepts, never when it cannot be bound.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/notify_receiver.h"
#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/script_backend.h"
#include "support/scripted_agent.h"
#include "support/steady_load.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;

// A backend whose every answer says `text`.
ScriptBackend::Answer AnswerText(std::string text) {
  return [text](int fd, const std::string&) {
    return SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                           "\r\n\r\n" + text);
  };
}

bool IsMainPid(const std::string& m) { return m.starts_with("MAINPID="); }
bool IsReady(const std::string& m) { return m == "READY=1"; }

bool Alive(pid_t pid) {
  // A process that has ended but is not reaped yet counts as gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The processes a reload starts outlive the proxy that started them: they come to this
    // process, which ends them at the end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override {
    for (const std::string& m : notify.Texts()) {
      if (!IsMainPid(m)) continue;
      const pid_t pid = std::atoi(m.c_str() + 8);
      kill(pid, SIGKILL);
      for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    }
  }

  std::string Config(int port, int backendPort, const std::string& name,
                     int metricsPort = 0) const {
    std::string yaml =
        "instance_name: t\nagent:\n  connect: " + agent.address +
        "\n  pool_initial_connections: 1\nforward:\n  port: " + std::to_string(backendPort) +
        "\nproxy:\n  port: " + std::to_string(port) +
        "\n  threads: 2\n  shutdown_timeout_ms: 5000\n  expose:\n    name: " + name + "\n";
    if (metricsPort > 0)
      yaml += "metrics:\n  listen: 127.0.0.1:" + std::to_string(metricsPort) + "\n";
    return yaml;
  }

  // The process id a reload handed over to, from the MAINPID= message at or after `from`.
  pid_t NextMainPid(std::size_t from = 0) const {
    const int i = notify.WaitFor(IsMainPid, 20s, from);
    if (i < 0) return -1;
    return std::atoi(notify.Texts()[i].c_str() + 8);
  }

  ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
  TempHome home;
  NotifyReceiver notify;
};

// Four clients without pause, two on keep-alive connections and two on a new connection each
// time, and a health check polling the metrics listener: across two reloads in a row none is
// refused or fails, the old processes exit 0 after their drain, and the answers then come from
// the new backend with the new name. The service manager hears RELOADING=1, then MAINPID= of the
// new process with READY=1.
TEST_F(ReloadTest, ReloadUnderLoadFailsNoRequestAndAppliesTheNewSettings) {
  ScriptBackend one(AnswerText("one")), two(AnswerText("two")), three(AnswerText("three"));
  const int port = FreePort(), metricsPort = FreePort();
  home.WriteConfig(Config(port, one.port, "first", metricsPort));
  ProxyProcess proc(home, {}, {notify.Variable()});
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  ASSERT_GE(notify.WaitFor(IsReady, 10s), 0) << proc.Stderr();

  std::atomic<bool> stopHealth{false};
  std::atomic<int> healthOk{0}, healthBad{0};
  std::thread health([&] {
    for (int i = 0; i < 20'000 && !stopHealth; ++i) {
      const Response r =
          Exchange(metricsPort, "GET /healthz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
      if (r.status == 200)
        ++healthOk;
      else
        ++healthBad;
      std::this_thread::sleep_for(5ms);
    }
  });
  SteadyLoad load(port, {true, true, false, false});
  std::this_thread::sleep_for(300ms);

  // The first reload, sent to the process the test started.
  home.WriteConfig(Config(port, two.port, "second", metricsPort));
  ASSERT_EQ(kill(proc.Pid(), SIGHUP), 0);
  const pid_t second = NextMainPid();
  ASSERT_GT(second, 0) << proc.Stderr();
  EXPECT_EQ(proc.Wait(15s), 0) << "the old process ends after its drain\n" << proc.Stderr();
  for (int i = 0; i < 500 && load.Answers("two", "second") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  const std::size_t afterFirst = load.Total();

  // The second, sent to the process the first one started, which now runs on its own.
  home.WriteConfig(Config(port, three.port, "third", metricsPort));
  const std::size_t mark = notify.Texts().size();
  ASSERT_EQ(kill(second, SIGHUP), 0);
  const pid_t third = NextMainPid(mark);
  ASSERT_GT(third, 0) << proc.Stderr();
  for (int i = 0; i < 1500 && Alive(second); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(second)) << "the second process ends after its drain";
  std::this_thread::sleep_for(300ms);
  load.Stop();
  stopHealth = true;
  health.join();

  EXPECT_EQ(load.failed, 0) << (load.Failures().empty() ? "" : load.Failures().front());
  EXPECT_EQ(load.notOk, 0);
  EXPECT_EQ(healthBad, 0);
  EXPECT_GT(healthOk, 0);
  EXPECT_GT(load.Answers("one", "1.1 first (tarnwell)"), 0);
  EXPECT_GT(load.Answers("two", "1.1 second (tarnwell)"), 0);
  EXPECT_GT(load.Answers("three", "1.1 third (tarnwell)"), 0);
  // Once a process has handed over and drained, only the new settings answer.
  const std::size_t total = load.Total();
  ASSERT_GT(total, afterFirst);
  const auto last = load.Answer(total - 1);
  EXPECT_EQ(last.first, "three");
  EXPECT_NE(last.second.find("third"), std::string::npos) << last.second;
  EXPECT_TRUE(Alive(third));

  const std::vector<std::string> texts = notify.Texts();
  ASSERT_EQ(texts.size(), 5u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "READY=1");
  EXPECT_TRUE(std::regex_match(texts[1], std::regex("RELOADING=1\nMONOTONIC_USEC=\\d+")))
      << texts[1];
  EXPECT_EQ(texts[2], "MAINPID=" + std::to_string(second) + "\nREADY=1");
  EXPECT_TRUE(texts[3].starts_with("RELOADING=1\n")) << texts[3];
  EXPECT_EQ(texts[4], "MAINPID=" + std::to_string(third) + "\nREADY=1");

  // All three processes log to the standard error the test gave the first one.
  const std::string log = proc.Stderr();
  for (const pid_t pid : {proc.Pid(), second, third})
    EXPECT_NE(log.find("INFO ready  instance=t pid=" + std::to_string(pid)), std::string::npos)
        << pid << "\n"
        << log;
  EXPECT_NE(log.find("INFO reloaded  instance=t pid=" + std::to_string(second)), std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO shutting down  instance=t signal=SIGHUP"), std::string::npos) << log;
  std::printf("requests: %zu answered, %d health checks\n", total, healthOk.load());
}

// A configuration with problems: each is logged, the reload is refused, the service manager hears
// READY=1 again without a new MAINPID, and the same process serves on with what it had. A second
// SIGHUP while a reload runs is ignored; the next good configuration reloads.
TEST_F(ReloadTest, ConfigurationWithProblemsKeepsTheProcessServing) {
  ScriptBackend one(AnswerText("one")), two(AnswerText("two"));
  const int port = FreePort();
  const std::string good = Config(port, one.port, "first");
  home.WriteConfig(good);
  ProxyProcess proc(home, {}, {notify.Variable()});
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stderr();
  ASSERT_GE(notify.WaitFor(IsReady, 10s), 0);

  struct Case {
    std::string yaml;
    std::string problem;  // what the logged problem names
  };
  const std::vector<Case> cases = {
      {good + "log:\n  syslog:\n    network: udp\n    address: 127.0.0.1:1\n", "syslog"},
      {good + "\tport: 1\n", "line"},
      {good + "  prot: 80\n", "prot"},
  };
  std::size_t refusals = 0;
  for (const Case& c : cases) {
    home.WriteConfig(c.yaml);
    const std::size_t mark = notify.Texts().size();
    ASSERT_EQ(kill(proc.Pid(), SIGHUP), 0);
    ++refusals;
    const auto refused = [&] {
      const std::string log = proc.Stderr();
      std::size_t n = 0;
      for (std::size_t at = 0; (at = log.find("ERRO reload refused: ", at)) != std::string::npos;
           ++at)
        ++n;
      return n >= refusals;
    };
    for (int i = 0; i < 1000 && !refused(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(refused()) << c.yaml << proc.Stderr();
    ASSERT_GE(notify.WaitFor(IsReady, 5s, mark), 0) << c.yaml;
    const std::vector<std::string> texts = notify.Texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + mark, texts.end()).size(), 2u);
    EXPECT_TRUE(texts[mark].starts_with("RELOADING=1\n")) << texts[mark];
    const std::string log = proc.Stderr();
    const std::regex problem("ERRO configuration problem: [^\n]*" + c.problem);
    EXPECT_TRUE(std::regex_search(log, problem)) << c.yaml << "\n" << log;

    const Response r = Exchange(port, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(r.status, 200) << c.yaml;
    EXPECT_EQ(r.body, "one");
    EXPECT_EQ(HeaderValue(r.head, "Via"), "1.1 first (tarnwell)");
    EXPECT_EQ(proc.Wait(0ms), -1) << "still running";
  }
  EXPECT_EQ(notify.WaitFor(IsMainPid, 0ms), -1);

  // A second signal while the reload runs (the kernel would merge two sent at once): one reload,
  // the other ignored.
  home.WriteConfig(Config(port, two.port, "second"));
  const auto reloads = [&] {
    const std::string log = proc.Stderr();
    int n = 0;
    for (std::size_t at = 0; (at = log.find("INFO reloading", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_EQ(kill(proc.Pid(), SIGHUP), 0);
  for (int i = 0; i < 1000 && reloads() <= static_cast<int>(cases.size()); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(kill(proc.Pid(), SIGHUP), 0);
  const pid_t next = NextMainPid();
  ASSERT_GT(next, 0) << proc.Stderr();
  EXPECT_EQ(proc.Wait(15s), 0) << proc.Stderr();
  const Response r = Exchange(port, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(r.body, "two");
  EXPECT_EQ(HeaderValue(r.head, "Via"), "1.1 second (tarnwell)");
  const std::string log = proc.Stderr();
  EXPECT_TRUE(std::regex_search(log, std::regex("WARN reload ignored  instance=t reason=(a "
                                                "reload is running|the proxy is shutting down)")))
      << log;
  int handOvers = 0;
  for (const std::string& m : notify.Texts()) handOvers += IsMainPid(m);
  EXPECT_EQ(handOvers, 1);
}

// READY=1 and the "ready" line come once the port accepts, after "listening on"; a port in use
// ends the process with status 1 and neither.
TEST_F(ReloadTest, ReadinessIsToldOnlyOnceThePortAccepts) {
  for (const bool inUse : {false, true}) {
    SCOPED_TRACE(inUse ? "port in use" : "port free");
    NotifyReceiver receiver;
    int port = 0;
    int holder = -1;
    if (inUse)
      holder = ListenLoopback(1, port);
    else
      port = FreePort();
    home.WriteConfig(Config(port, 1, "first"));
    ProxyProcess proc(home, {}, {receiver.Variable()});
    if (inUse) {
      EXPECT_EQ(proc.Wait(10s), 1) << proc.Stderr();
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(receiver.Texts(), std::vector<std::string>{});
      EXPECT_EQ(proc.Stderr().find("INFO ready"), std::string::npos) << proc.Stderr();
      close(holder);
      continue;
    }
    ASSERT_GE(receiver.WaitFor(IsReady, 10s), 0) << proc.Stderr();
    EXPECT_TRUE(CanConnect(port)) << "told ready before the port accepts";
    // The log is written behind the notification, by the log writer.
    const std::string readyLine = "INFO ready  instance=t pid=" + std::to_string(proc.Pid());
    for (int i = 0; i < 500 && proc.Stderr().find(readyLine) == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    const std::string log = proc.Stderr();
    const std::size_t listening = log.find("INFO listening on 127.0.0.1:" + std::to_string(port));
    const std::size_t ready = log.find(readyLine);
    ASSERT_NE(listening, std::string::npos) << log;
    ASSERT_NE(ready, std::string::npos) << log;
    EXPECT_LT(listening, ready) << log;
    EXPECT_EQ(receiver.Texts(), std::vector<std::string>{"READY=1"});
    // A stop is told too, before the drain.
    ASSERT_EQ(kill(proc.Pid(), SIGTERM), 0);
    EXPECT_EQ(proc.Wait(10s), 0);
    receiver.WaitFor([](const std::string& m) { return m == "STOPPING=1"; }, 5s);
    EXPECT_EQ(receiver.Texts(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  }
}

}  // namespace
}  // namespace tarnwell::testing
