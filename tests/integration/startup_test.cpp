// Start-up of the real executable: its messages on standard output and standard error and its
// exit statuses.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/proxy_process.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

// The -debug lines as they always were, then the later flags.
const std::string kUsage =
    std::string("Usage of ") + TARNWELL_PROXY_BIN +
    ":\n  -debug\n    \tEnable debug mode\n"
    "  -check\n    \tCheck the configuration and exit: its problems on standard error and status "
    "1, or the configuration in effect on standard output and status 0\n"
    "  -version\n    \tPrint the version and the build date and exit\n";

// A regular expression source, unlike kUsage, which is compared as plain text: the dots and
// parentheses are escaped and the version and date are digit patterns, so a new release needs no
// change here. It has no line ending or log level of its own; the tests add those around it.
const std::string kBanner =
    "tarnwell-proxy \\d+\\.\\d+\\.\\d+ \\(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\)";

// Ends the process by itself: command-line errors (2), configuration errors (1), agent pool (2).
TEST(StartupTest, ExitStatusesAndMessages) {
  // The expected standard error is the whole text, so an extra line, such as a warning before the
  // error, fails the case.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string yaml;
    int status;
    std::string stderrText;  // exact
  };
  // Asking for help ends with 2, as a bad flag does, but with no error line ahead of the usage
  // text. The configuration cases end with 1 and print no usage.
  const std::vector<Case> cases = {
      {"help", {"-h"}, "", 2, kUsage},
      {"unknown flag", {"-bogus"}, "", 2, "flag provided but not defined: -bogus\n" + kUsage},
      {"bad boolean",
       {"-debug=yes"},
       "",
       2,
       "invalid boolean value \"yes\" for -debug: parse error\n" + kUsage},
      {"syslog without level",
       {},
       "log:\n  syslog:\n    network: udp\n    address: 127.0.0.1:1\n",
       1,
       "cannot load config: The log.syslog configuration directive requires correct \"network\", "
       "\"address\" and \"level\" subkeys to be set.\n"},
      {"bad file level",
       {},
       "log:\n  file:\n    path: /tmp/x.log\n    level: LOUD\n",
       1,
       "cannot configure logger: not a valid level: \"LOUD\"\n"},
  };
  // Each case has its own home directory, so no configuration carries over to the next. Standard
  // error is read after Wait, when the process has ended and can add nothing more.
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
  // The socket path does not exist either, yet the messages expected below are about the capacity:
  // a maximum of 0 is refused as a setting, not found out through a failed connection.
  home.WriteConfig("agent:\n  connect: /nonexistent/x.sock\n  pool_max_connections: 0\n");
  ProxyProcess p(home);
  EXPECT_EQ(p.Wait(), 2);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("ERRO [client] pool error: invalid capacity settings"), std::string::npos)
      << err;
  // The leading newline tells this line from the logged one, which ends in the same words but has
  // "pool error: " before them. So the message must appear twice: once in the log and once alone
  // as the last line.
  EXPECT_TRUE(err.ends_with("\ninvalid capacity settings\n")) << err;
}

// Another process holds the port: the banner and "listening on", the error logged, and status 1,
// a failure, so that a supervisor restarts the proxy.
TEST(StartupTest, PortInUseEndsWithStatusOne) {
  // A working agent leaves the occupied port as the only reason for the proxy to fail.
  ScriptedAgent agent(false, [](const std::string&, int) { return AgentAction{"null\n"}; });
  // This socket must stay open until the proxy has ended; closed earlier, it would give the port
  // back and the proxy could start.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still 0, which makes the kernel choose a free one, so the test cannot
  // collide with a port already in use on the machine.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  listen(fd, 1);
  socklen_t len = sizeof sa;
  // Overwrites sa with the address really bound, the only way to learn the chosen port. It comes
  // in network byte order, hence ntohs below.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  TempHome home;
  home.WriteConfig("agent:\n  connect: " + agent.address +
                   "\nproxy:\n  port: " + std::to_string(port) + "\ninstance_name: web7\n");
  ProxyProcess p(home);
  EXPECT_EQ(p.Wait(), 1);
  const std::string err = p.Stderr();
  // regex_match has to cover all of standard error, so these are exactly three lines in this
  // order. "listening on" comes before the bind error: that line announces the attempt and does
  // not prove that the port was obtained.
  const std::regex want("INFO " + kBanner +
                        "  instance=web7\n"
                        "INFO listening on 127\\.0\\.0\\.1:" +
                        std::to_string(port) +
                        "  instance=web7\n"
                        "ERRO listen tcp 127\\.0\\.0\\.1:" +
                        std::to_string(port) + ": bind: address already in use  instance=web7\n");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
  close(fd);
}

// -version prints what the start banner says and ends, whatever the configuration.
TEST(StartupTest, VersionPrintsTheVersionAndBuildDate) {
  for (const char* flag : {"-version", "--version"}) {
    TempHome home;
    // The tab makes this file unparsable, as the "tab" case of the -check table shows. Empty
    // standard error and status 0 therefore prove that -version ends without complaining about the
    // configuration.
    home.WriteConfig("proxy:\n\tport: 1\n");
    ProxyProcess p(home, {flag});
    EXPECT_EQ(p.Wait(), 0) << flag;
    EXPECT_TRUE(std::regex_match(p.Stdout(), std::regex(kBanner + "\n"))) << p.Stdout();
    EXPECT_EQ(p.Stderr(), "") << flag;
  }
}

// -check on a table of broken configurations: every problem on standard error, once, with what
// was written; nothing on standard output; status 1. "P" stands for the file's path.
TEST(StartupTest, CheckReportsEveryProblemWithStatusOne) {
  struct Case {
    std::string name, yaml;
    std::string stderrText;
  };
  // The order of the lines in stderrText counts, since the text is compared whole. In "tab", 2:6
  // is line and column: in the second line the tab is column 1, "port" takes 2 to 5, and the colon
  // is at 6. The last case has no "P", because its message does not name the file.
  const std::vector<Case> cases = {
      {"typo", "proxy:\n  prot: 80\n",
       "P: proxy.prot: no setting reads this key, so it is ignored; did you mean proxy.port?\n"},
      {"time limits with units", "agent:\n  timeout_ms: 1s\nproxy:\n  read_header_timeout_ms: 5s\n",
       "P: agent.timeout_ms: \"1s\" is not a number of milliseconds: the default 1000 applies\n"
       "P: proxy.read_header_timeout_ms: \"5s\" is not a number of milliseconds: the default 60000 "
       "applies\n"},
      {"quoted boolean", "proxy:\n  passthrough_when_unavailable: \"yes\"\n",
       "P: proxy.passthrough_when_unavailable: \"yes\" is quoted, so it is a text and not a "
       "boolean: it reads as false; write yes without quotes, or true or false\n"},
      {"tab", "proxy:\n\tport: 8080\n",
       "P:2:6: the file does not parse: illegal map value (line 2 is indented with a tab; YAML "
       "indents with spaces): the file is ignored and every key takes its default\n"},
      {"pools", "agent:\n  pool_initial_connections: 5\n  pool_max_connections: 0\n",
       "P: agent.pool_max_connections: 0 keeps no agent connection: it must be 1 or more, and the "
       "proxy does not start\n"},
      {"initial above maximum",
       "agent:\n  pool_initial_connections: 5\n  pool_max_connections: 4\n",
       "P: agent.pool_initial_connections: 5 is above agent.pool_max_connections (4): no agent "
       "connection is opened at start\n"},
      {"address", "forward:\n  host: \"::1\"\n",
       "P: forward.host, forward.port: the backend address \"::1:80\" does not parse: an IPv6 "
       "address needs its brackets, quoted: \"[::1]\"\n"},
      {"log file", "log:\n  file:\n    path: /nonexistent-tarnwell/proxy.log\n",
       "P: log.file.path: cannot be opened for appending: cannot create "
       "/nonexistent-tarnwell/proxy.log: /nonexistent-tarnwell: no such file or directory\n"},
      {"levels",
       "log:\n  file:\n    path: /dev/null\n    level: LOUD\n  syslog:\n    network: \"\"\n"
       "    address: \"\"\n    level: loud\n",
       "P: log.file.level: \"LOUD\" is not a level: panic, fatal, error, warning, info or debug\n"
       "P: log.syslog.level: \"loud\" is not a level: panic, fatal, error, warning, info or debug; "
       "nothing goes to syslog\n"},
      {"several at once", "proxy:\n  prot: 80\n  threads: many\nforward.port: 0\n",
       "P: proxy.prot: no setting reads this key, so it is ignored; did you mean proxy.port?\n"
       "P: proxy.threads: \"many\" is not an integer: it reads as 0\n"
       "P: forward.host, forward.port: the backend address \"127.0.0.1:0\" does not parse: port 0 "
       "is out of range\n"},
      {"syslog without level", "log:\n  syslog:\n    network: udp\n    address: 127.0.0.1:1\n",
       "cannot load config: The log.syslog configuration directive requires correct \"network\", "
       "\"address\" and \"level\" subkeys to be set.\n"},
  };
  for (const Case& c : cases) {
    TempHome home;
    home.WriteConfig(c.yaml);
    ProxyProcess p(home, {"-check"});
    EXPECT_EQ(p.Wait(), 1) << c.name;
    std::string want = c.stderrText;
    const std::string path = home.path + "/.tarnwell/proxy.yaml";
    // Only the "P" is replaced and the colon stays, so "P:2:6:" becomes the path followed by
    // ":2:6:". The search starts over from the beginning each time, so it ends only as long as the
    // path itself contains no "P:"; for the same reason an expected text may use "P:" for nothing
    // but the path.
    for (std::size_t at; (at = want.find("P:")) != std::string::npos;) want.replace(at, 1, path);
    EXPECT_EQ(p.Stderr(), want) << c.name;
    EXPECT_EQ(p.Stdout(), "") << c.name;
  }
  // A file that cannot be read.
  TempHome home;
  // A directory in the file's place fails on reading for every user, whereas permission bits would
  // not stop a test run as root. WriteConfig is not called first, because mkdir fails on a name
  // that exists.
  mkdir((home.path + "/.tarnwell/proxy.yaml").c_str(), 0755);
  ProxyProcess p(home, {"-check"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Stderr(), "cannot read the configuration file: read " + home.path +
                            "/.tarnwell/proxy.yaml: is a directory: the file is ignored and every "
                            "key takes its default\n");
}

// A clean configuration, the packaged one included: status 0, nothing on standard error, and the
// configuration in effect on standard output, every key with its source.
TEST(StartupTest, CheckPrintsTheConfigurationInEffect) {
  TempHome home;
  const std::string path = home.path + "/.tarnwell/proxy.yaml";
  // Mixes nested keys with a dotted one at the top level; both forms must reach the same settings.
  // The unquoted "off" is a boolean and is printed as false below.
  home.WriteConfig("proxy:\n  port: 8080\n  expose:\n    enabled: off\nagent.timeout_ms: 250\n");
  ProxyProcess p(home, {"-check"});
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stderr(), "");
  const std::string out = p.Stdout();
  EXPECT_TRUE(out.starts_with("# configuration file: " + path + "\n")) << out;
  // The last two elements are wrapped in std::string because a braced list in a range-for needs a
  // single element type, and the first three are already strings through concatenation.
  for (const std::string& line :
       {"proxy.port: \"8080\"  # " + path, "proxy.expose.enabled: false  # " + path,
        "agent.timeout_ms: 250  # " + path, std::string("forward.port: \"80\"  # default"),
        std::string("agent.connect_timeout_ms: 1000  # default")}) {
    // The newlines on both sides make this a match of a whole line, so a longer key that ends the
    // same way or a different source does not pass. The header line checked above supplies the
    // newline before the first setting.
    EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
  }

  TempHome packaged;
  packaged.WriteConfig(ReadWholeFile(std::string(TARNWELL_SOURCE_DIR) + "/packaging/proxy.yaml"));
  ProxyProcess q(packaged, {"-check"});
  EXPECT_EQ(q.Wait(), 0) << q.Stderr();
  EXPECT_EQ(q.Stderr(), "");
  // The text stops after "# ", so the value is fixed but the source named for it is not.
  EXPECT_NE(q.Stdout().find("\nagent.connect: \"/run/tarnwell/tarnwell.sock\"  # "),
            std::string::npos)
      << q.Stdout();
}

// Started with mistakes, the proxy logs each once as a warning and goes on as the file says; a
// file that does not parse keeps its line on standard output and runs on the defaults.
TEST(StartupTest, StartLogsEachProblemOnceAndGoesOn) {
  ScriptedAgent agent(false, [](const std::string&, int) { return AgentAction{"null\n"}; });
  const int port = FreePort();
  TempHome home;
  const std::string path = home.path + "/.tarnwell/proxy.yaml";
  // The port is valid and only the other two keys are wrong, so the proxy must come up on this
  // port in spite of them.
  home.WriteConfig("agent:\n  connect: " + agent.address + "\nproxy:\n  port: " +
                   std::to_string(port) + "\n  prot: 80\n  body_timeout_ms: 5s\n");
  ProxyProcess p(home);
  ASSERT_TRUE(p.WaitListening(port)) << p.Stderr();
  const std::string err = p.Stderr();
  // Each text stops at "instance=", because no instance_name is configured and the value that
  // follows is not part of this test.
  const std::vector<std::string> warnings = {
      "WARN " + path +
          ": proxy.body_timeout_ms: \"5s\" is not a number of milliseconds: the "
          "default 60000 applies  instance=",
      "WARN " + path +
          ": proxy.prot: no setting reads this key, so it is ignored; did you mean "
          "proxy.port?  instance=",
  };
  std::size_t aboutTheFile = 0;
  // Stepping one past each match keeps find from returning the same one for ever. A total of two,
  // together with both different texts being found below, means that each was logged exactly once.
  for (std::size_t at = 0; (at = err.find("WARN " + path, at)) != std::string::npos; ++at)
    ++aboutTheFile;
  EXPECT_EQ(aboutTheFile, warnings.size()) << err;
  for (const std::string& w : warnings)
    EXPECT_NE(err.find(w), std::string::npos) << w << "\n" << err;
  EXPECT_EQ(p.Stdout(), "");

  TempHome tabbed;
  // The port written here is never used, since the file does not parse; the proxy is expected on
  // the default 10302 instead.
  tabbed.WriteConfig("proxy:\n\tport: " + std::to_string(port) + "\n");
  ProxyProcess q(tabbed);
  // Waits up to 5 seconds (500 times 10 ms) for the log line rather than for a connection. The
  // line is logged before the port is bound, so the test holds even where another process has
  // 10302.
  for (int i = 0; i < 500 && q.Stderr().find("listening on") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  q.Kill();
  EXPECT_EQ(q.Stdout(),
            "cannot read config file: While parsing config: yaml: line 2: illegal map value\n");
  const std::string tabErr = q.Stderr();
  EXPECT_NE(tabErr.find("WARN " + tabbed.path +
                        "/.tarnwell/proxy.yaml:2:6: the file does not "
                        "parse: illegal map value"),
            std::string::npos)
      << tabErr;
  EXPECT_NE(tabErr.find("listening on 127.0.0.1:10302"), std::string::npos) << tabErr;
}

// No configuration file anywhere: one line on standard output names both directories.
TEST(StartupTest, MissingConfigFileIsReportedOnStdout) {
  struct stat st;
  // The proxy also searches this directory, which the test cannot redirect as it does the home
  // directory; a file there could be found and change the output.
  if (stat("/etc/tarnwell", &st) == 0) GTEST_SKIP() << "/etc/tarnwell exists on this machine";
  TempHome home;
  // Makes sure that no file is left, whether or not one was there; the result does not matter.
  std::remove((home.path + "/.tarnwell/proxy.yaml").c_str());
  ProxyProcess p(home, {"-debug"});
  // The default port may be taken on this machine; either way the line comes first.
  for (int i = 0; i < 200 && p.Stdout().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  p.Kill();
  EXPECT_EQ(p.Stdout(),
            "cannot read config file: Config File \"proxy\" Not Found in \"[/etc/tarnwell " +
                home.path + "/.tarnwell]\"\n");
}

}  // namespace
}  // namespace tarnwell::testing

namespace tarnwell::testing {
namespace {

// The soft and hard open-file limits of a running process, from /proc.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  // Asks the kernel about the other process, so the test sees the limit in force and not merely
  // what the proxy logs.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    // The row's name contains spaces, so it is cut off by length before the rest is split into
    // columns: soft limit, then hard limit. They stay text because a limit may read "unlimited".
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  // Two empty strings when the file cannot be opened or has no such row.
  return {};
}

// Started with a soft open-file limit below the hard one, the proxy raises it to the hard one,
// logs the limit at debug level, and sizes its default connection limit from it.
TEST(StartupTest, RaisesTheOpenFileLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Leaves clear room between the hard limit and the 256 set below, and keeps the unsigned
  // subtraction of 64 further down from wrapping round.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 512)
    GTEST_SKIP() << "hard limit too low to test with: " << before.rlim_max;
  ScriptedAgent agent(false, [](const std::string&, int) { return AgentAction{"null\n"}; });
  TempHome home;
  const int port = FreePort();
  home.WriteConfig("agent:\n  connect: " + agent.address +
                   "\nproxy:\n  port: " + std::to_string(port) + "\n");
  // The child inherits the lowered soft limit; ours comes back right after the fork.
  rlimit lowered = before;
  // Only the soft limit is lowered. A process without privileges may raise that again up to the
  // hard limit, but could not take back a lowered hard limit.
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ProxyProcess p(home, {"-debug"});
  // Restored before the next ASSERT, which returns from the test on failure and would otherwise
  // leave the whole test program at 256 descriptors.
  setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(p.WaitListening(port)) << p.Stderr();
  const auto [soft, hard] = OpenFileLimits(p.Pid());
  EXPECT_NE(soft, "256");
  EXPECT_EQ(soft, hard);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("open file limit"), std::string::npos) << err;
  // An unlimited hard limit gives no number to look for in the log.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_NE(err.find("soft=" + std::to_string(before.rlim_max)), std::string::npos) << err;
    // Must follow the proxy's own formula for its default. A hard limit of 1024 gives (1024 - 64)
    // / 3 = 320; with 512 it is 448 / 3, rounded down to 149.
    const auto connections = (before.rlim_max - 64) / 3;
    EXPECT_NE(err.find("max_connections=" + std::to_string(connections)), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tarnwell::testing
