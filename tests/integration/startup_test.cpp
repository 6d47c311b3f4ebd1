// Start-up of the real executable: its messages on standard output and standard error and its
// exit statuses.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <regex>

#include "support/proxy_process.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

const std::string kUsage = std::string("Usage of ") + TARNWELL_PROXY_BIN + ":\n  -debug\n    \tEnable debug mode\n";

// Ends the process by itself: command-line errors (2), configuration errors (1), agent pool (2).
TEST(StartupTest, ExitStatusesAndMessages) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string yaml;
    int status;
    std::string stderrText;  // exact
  };
  const std::vector<Case> cases = {
      {"help", {"-h"}, "", 2, kUsage},
      {"unknown flag", {"-bogus"}, "", 2, "flag provided but not defined: -bogus\n" + kUsage},
      {"bad boolean", {"-debug=yes"}, "", 2, "invalid boolean value \"yes\" for -debug: parse error\n" + kUsage},
      {"syslog without level", {}, "log:\n  syslog:\n    network: udp\n    address: 127.0.0.1:1\n", 1,
       "cannot load config: The log.syslog configuration directive requires correct \"network\", "
       "\"address\" and \"level\" subkeys to be set.\n"},
      {"bad file level", {}, "log:\n  file:\n    path: /tmp/x.log\n    level: LOUD\n", 1,
       "cannot configure logger: not a valid level: \"LOUD\"\n"},
  };
  for (const Case& c : cases) {
    TempHome home;
    home.WriteConfig(c.yaml);
    ProxyProcess p(home, c.args);
    EXPECT_EQ(p.Wait(), c.status) << c.name;
    EXPECT_EQ(p.Stderr(), c.stderrText) << c.name;
  }
}

TEST(StartupTest, AgentPoolThatCannotBeMade) {
  TempHome home;
  home.WriteConfig("agent:\n  connect: /nonexistent/x.sock\n  pool_max_connections: 0\n");
  ProxyProcess p(home);
  EXPECT_EQ(p.Wait(), 2);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("ERRO [client] pool error: invalid capacity settings"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\ninvalid capacity settings\n")) << err;
}

// Another process holds the port: the banner and "listening on", the error logged, and status 1,
// a failure, so that a supervisor restarts the proxy.
TEST(StartupTest, PortInUseEndsWithStatusOne) {
  ScriptedAgent agent(false, [](const std::string&, int) { return AgentAction{"null\n"}; });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  listen(fd, 1);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  TempHome home;
  home.WriteConfig("agent:\n  connect: " + agent.address + "\nproxy:\n  port: " + std::to_string(port) +
                   "\ninstance_name: web7\n");
  ProxyProcess p(home);
  EXPECT_EQ(p.Wait(), 1);
  const std::string err = p.Stderr();
  const std::regex want(
      "INFO tarnwell-proxy \\d+\\.\\d+\\.\\d+ \\(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\)  instance=web7\n"
      "INFO listening on 127\\.0\\.0\\.1:" + std::to_string(port) + "  instance=web7\n"
      "ERRO listen tcp 127\\.0\\.0\\.1:" + std::to_string(port) +
      ": bind: address already in use  instance=web7\n");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
  close(fd);
}

// No configuration file anywhere: one line on standard output names both directories.
TEST(StartupTest, MissingConfigFileIsReportedOnStdout) {
  struct stat st;
  if (stat("/etc/tarnwell", &st) == 0) GTEST_SKIP() << "/etc/tarnwell exists on this machine";
  TempHome home;
  std::remove((home.path + "/.tarnwell/proxy.yaml").c_str());
  ProxyProcess p(home, {"-debug"});
  // The default port may be taken on this machine; either way the line comes first.
  for (int i = 0; i < 200 && p.Stdout().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  p.Kill();
  EXPECT_EQ(p.Stdout(), "cannot read config file: Config File \"proxy\" Not Found in \"[/etc/tarnwell " +
                            home.path + "/.tarnwell]\"\n");
}

}  // namespace
}  // namespace tarnwell::testing

namespace tarnwell::testing {
namespace {

// The soft and hard open-file limits of a running process, from /proc.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Started with a soft open-file limit below the hard one, the proxy raises it to the hard one,
// logs the limit at debug level, and sizes its default connection limit from it.
TEST(StartupTest, RaisesTheOpenFileLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 512)
    GTEST_SKIP() << "hard limit too low to test with: " << before.rlim_max;
  ScriptedAgent agent(false, [](const std::string&, int) { return AgentAction{"null\n"}; });
  TempHome home;
  const int port = FreePort();
  home.WriteConfig("agent:\n  connect: " + agent.address + "\nproxy:\n  port: " +
                   std::to_string(port) + "\n");
  // The child inherits the lowered soft limit; ours comes back right after the fork.
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ProxyProcess p(home, {"-debug"});
  setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(p.WaitListening(port)) << p.Stderr();
  const auto [soft, hard] = OpenFileLimits(p.Pid());
  EXPECT_NE(soft, "256");
  EXPECT_EQ(soft, hard);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("open file limit"), std::string::npos) << err;
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_NE(err.find("soft=" + std::to_string(before.rlim_max)), std::string::npos) << err;
    const auto connections = (before.rlim_max - 64) / 3;
    EXPECT_NE(err.find("max_connections=" + std::to_string(connections)), std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace tarnwell::testing
