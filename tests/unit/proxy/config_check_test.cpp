// The configuration check over loaded files: each mistake the reads would pass over in silence,
// reported once with what was written; clean files give nothing; the configuration in effect.

#include "proxy/config_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "proxy/settings.h"

namespace tarnwell::proxy {
namespace {

using ::testing::HasSubstr;

// A directory that holds proxy.yaml, loaded as a start loads it (with a fixed host name).
class ConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array. Each
    // test of this fixture gets a directory of its own, which keeps a proxy.yaml on the machine
    // out of the search.
    char tmpl[] = "/tmp/tarnwell-check-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/proxy.yaml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  config::LoadResult Load(const std::string& yaml) {
    // remove_all clears a directory as well as a file, since one test puts a directory in this
    // place. The unnamed ofstream is destroyed at the end of its statement, so the text is in the
    // file before the load reads it.
    std::filesystem::remove_all(path_);
    std::ofstream(path_, std::ios::binary) << yaml;
    config::LoadOptions options;
    options.directories = {dir_};
    options.stdoutCapture = &stdout_;
    options.hostName = "test-host";
    return config::loadConfig(options);
  }

  // The problem texts, with the file's path written as "P".
  std::vector<std::string> Problems(const std::string& yaml, const CheckProbes& probes = {}) {
    const config::LoadResult loaded = Load(yaml);
    // A load that fails is reported here and its error text returned as the one problem, so the
    // caller's comparison shows it instead of using a missing result.
    EXPECT_TRUE(loaded) << loaded.error().text;
    if (!loaded) return {loaded.error().text};
    std::vector<std::string> out;
    for (const ConfigProblem& p : CheckConfig(*loaded, probes)) {
      std::string text = p.text;
      // The directory name changes from run to run, so each occurrence of the path becomes "P" and
      // the tables can hold exact texts. The loop ends because the replacement does not bring the
      // path back.
      for (std::size_t at; (at = text.find(path_)) != std::string::npos;)
        text.replace(at, path_.size(), "P");
      out.push_back(text);
    }
    return out;
  }

  std::string dir_, path_, stdout_;
};

// One value can break two rules, and both are expected. pool_max_connections: thirty is not an
// integer and so reads as 0, and 0 is then refused as a pool that keeps no connection; the first
// text tells what was written, the second what follows from it.
TEST_F(ConfigCheck, EachMistakeIsReportedWithWhatWasWritten) {
  struct Case {
    std::string name, yaml;
    std::vector<std::string> want;
  };
  // The whole list is compared, so the order counts. Values of the wrong kind come sorted by key
  // and not as written: error_log_interval precedes pool_max_connections, which the file gives
  // first. The address checks keep an order of their own, with proxy.listen before forward.host.
  // Quoting alone is no mistake where the text still converts: "2500" and "0x10" as numbers and
  // "true" as a boolean pass, while "yes" in quotes reads as false and is reported.
  const std::vector<Case> cases = {
      {"nothing wrong",
       "agent:\n  connect: 127.0.0.1:7000\n  timeout_ms: \"2500\"\n  pool_max_connections: "
       "\"0x10\"\nproxy:\n  port: 8080\n  listen: \"[::1]\"\n  expose:\n    enabled: off\n"
       "    debug: \"true\"\nforward.host: backend-1.example\nlog:\n  syslog:\n    network: udp\n"
       "    address: 127.0.0.1:514\n    level: info\n",
       {}},
      {"typo with a near key",
       "proxy:\n  prot: 80\n",
       {"P: proxy.prot: no setting reads this key, so it is ignored; did you mean proxy.port?"}},
      {"flat typo",
       "agent.timout_ms: 500\n",
       {"P: agent.timout_ms: no setting reads this key, so it is ignored; did you mean "
        "agent.timeout_ms?"}},
      {"key at the wrong depth",
       "timeout_ms: 500\n",
       {"P: timeout_ms: no setting reads this key, so it is ignored; did you mean "
        "agent.timeout_ms?"}},
      {"nothing near",
       "colour: blue\n",
       {"P: colour: no setting reads this key, so it is ignored"}},
      {"unknown section",
       "backend:\n  host: x\n  port: 1\n",
       {"P: backend: no setting reads this key, so it is ignored"}},
      {"time limits that are not numbers",
       "agent:\n  timeout_ms: 1s\nproxy:\n  read_header_timeout_ms: 5s\n  shutdown_timeout_ms: "
       "yes\nforward:\n  read_timeout_ms: [1]\n",
       {"P: agent.timeout_ms: \"1s\" is not a number of milliseconds: the default 1000 applies",
        "P: forward.read_timeout_ms: a list is not a number of milliseconds: the default 60000 "
        "applies",
        "P: proxy.read_header_timeout_ms: \"5s\" is not a number of milliseconds: the default "
        "60000 applies",
        "P: proxy.shutdown_timeout_ms: the boolean true is not a number of milliseconds: the "
        "default 30000 applies"}},
      {"counts that are not whole numbers",
       "agent:\n  pool_max_connections: thirty\n  error_log_interval: 2.9\n",
       {"P: agent.error_log_interval: 2.9 is not a whole number: it reads as 2",
        "P: agent.pool_max_connections: \"thirty\" is not an integer: it reads as 0",
        "P: agent.pool_max_connections: 0 keeps no agent connection: it must be 1 or more, and "
        "the proxy does not start"}},
      {"booleans that are not booleans",
       "proxy:\n  passthrough_when_unavailable: \"yes\"\n  reuse_port: maybe\n  expose:\n"
       "    enabled: 1.5\n",
       {"P: proxy.expose.enabled: 1.5 is not a boolean: it reads as false",
        "P: proxy.passthrough_when_unavailable: \"yes\" is quoted, so it is a text and not a "
        "boolean: it reads as false; write yes without quotes, or true or false",
        "P: proxy.reuse_port: \"maybe\" is not a boolean: it reads as false"}},
      {"texts that are not texts",
       "proxy:\n  expose:\n    name: no\n  listen: {a: 1}\n",
       {"P: proxy.expose.name: an unquoted yes, no, on, off, true or false is a boolean, not a "
        "text: it reads as \"false\"; quote it",
        "P: proxy.listen: a mapping is not a text: it reads as \"\""}},
      {"a section that is not a mapping",
       "proxy: 8080\n",
       {"P: proxy: 8080 is not a mapping: every key under proxy takes its default"}},
      {"initial pool above its maximum",
       "agent:\n  pool_initial_connections: 40\n  pool_max_connections: 30\n",
       {"P: agent.pool_initial_connections: 40 is above agent.pool_max_connections (30): no agent "
        "connection is opened at start"}},
      {"pipeline depth out of range",
       "agent:\n  pipeline: true\n  pipeline_max_in_flight: 0\n",
       {"P: agent.pipeline_max_in_flight: 0 is out of range: it must be 1 to 1024, and the proxy "
        "does not start"}},
      {"pipeline depth at its bound",
       "agent:\n  pipeline: true\n  pipeline_max_in_flight: 1024\n",
       {}},
      {"negative initial pool",
       "agent:\n  pool_initial_connections: -1\n",
       {"P: agent.pool_initial_connections: -1 is below 0: no agent connection is opened at "
        "start"}},
      {"unbracketed IPv6 listen address",
       "proxy:\n  listen: \"::1\"\n",
       {"P: proxy.listen, proxy.port: the listen address \"::1:10302\" does not parse: an IPv6 "
        "address needs its brackets, quoted: \"[::1]\""}},
      {"ports out of range and not ports",
       "proxy:\n  port: 70000\nforward:\n  port: \"eighty\"\n",
       {"P: proxy.listen, proxy.port: the listen address \"127.0.0.1:70000\" does not parse: port "
        "70000 is out of range",
        "P: forward.host, forward.port: the backend address \"127.0.0.1:eighty\" does not parse: "
        "\"eighty\" is not a port number or a service name"}},
      {"hosts that are not hosts",
       "forward:\n  host: \"back end\"\nmetrics:\n  listen: 300.1.1.1:9102\n",
       {"P: forward.host, forward.port: the backend address \"back end:80\" does not parse: "
        "\"back end\" is not a host name or an IP address",
        "P: metrics.listen: the address \"300.1.1.1:9102\" does not parse: \"300.1.1.1\" is not "
        "an IPv4 address"}},
      {"agent address without a port",
       "agent:\n  connect: localhost\n",
       {"P: agent.connect: the address (a socket path begins with \"/\") \"localhost\" does not "
        "parse: no port: write host:port"}},
      {"agent socket path too long",
       "agent:\n  connect: /" + std::string(120, 'a') + "\n",
       {"P: agent.connect: the socket path is longer than 107 bytes"}},
      {"levels that are not levels",
       "log:\n  file:\n    path: /tmp/x.log\n    level: LOUD\n  syslog:\n    network: \"\"\n"
       "    address: \"\"\n    level: verbose\n",
       {"P: log.file.level: \"LOUD\" is not a level: panic, fatal, error, warning, info or debug",
        "P: log.syslog.level: \"verbose\" is not a level: panic, fatal, error, warning, info or "
        "debug; nothing goes to syslog"}},
      {"syslog facility that is not one",
       "log:\n  syslog:\n    network: \"\"\n    address: \"\"\n    level: info\n"
       "    facility: local8\n",
       {"P: log.syslog.facility: \"local8\" is not a facility: kern, user, mail, daemon, auth, "
        "syslog, lpr, news, uucp, cron, authpriv, ftp or local0 to local7; nothing goes to "
        "syslog"}},
      {"syslog network and address",
       "log:\n  syslog:\n    network: tpc\n    address: 127.0.0.1:514\n    level: info\n",
       {"P: log.syslog.network: \"tpc\" is not a network: \"\" (the local daemon), tcp, udp, unix "
        "or unixgram; nothing goes to syslog"}},
      {"syslog over udp without a port",
       "log:\n  syslog:\n    network: udp\n    address: logs.example\n    level: info\n",
       {"P: log.syslog.address: the address \"logs.example\" does not parse: no port: write "
        "host:port"}},
      {"empty log file path",
       "log:\n  file:\n    path: \"\"\n",
       {"P: log.file.path: is empty: no file can be written"}},
      {"access log format that is not one, and an empty path",
       "log:\n  access:\n    path: \"\"\n    format: combined\n",
       {"P: log.access.path: is empty: no file can be written",
        "P: log.access.format: not a valid access log format: \"combined\" (text or json); the "
        "text form is written"}},
      {"access log on standard output, as JSON",
       "log:\n  access:\n    path: stdout\n    format: json\n",
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Problems(c.yaml), c.want) << c.name;
  }
}

// A file that does not parse or cannot be read: one problem naming the file, with the line and
// column of a parse error; the defaults apply, so nothing else is reported.
TEST_F(ConfigCheck, FileThatDoesNotParseOrCannotBeRead) {
  EXPECT_EQ(Problems("proxy:\n\tport: 8080\nforward:\n  port: 8081\n"),
            std::vector<std::string>{
                "P:2:6: the file does not parse: illegal map value (line 2 is indented with a tab; "
                "YAML indents with spaces): the file is ignored and every key takes its default"});
  EXPECT_EQ(Problems("a: 1\nb: [1, 2\n"),
            std::vector<std::string>{"P:3:1: the file does not parse: end of sequence flow not "
                                     "found: the file is ignored and every key takes its default"});
  // This is valid YAML, but a list has no keys to look up, so it is refused like a syntax error,
  // at its first character.
  EXPECT_EQ(Problems("- a\n- b\n"),
            std::vector<std::string>{"P:1:1: the file does not parse: the document is a list, not "
                                     "a mapping: the file is ignored and every key takes its "
                                     "default"});

  std::filesystem::remove_all(path_);
  std::filesystem::create_directory(path_);  // read fails whoever runs the test
  // These options are built by hand because Load() would remove the directory just made and write
  // a file in its place.
  config::LoadOptions options;
  options.directories = {dir_};
  options.stdoutCapture = &stdout_;
  options.hostName = "h";
  // An unreadable file does not fail the load: the registry is there with the defaults, and the
  // check gets its one problem from what the load result tells about the file.
  const config::LoadResult loaded = config::loadConfig(options);
  ASSERT_TRUE(loaded && loaded->registry);
  const std::vector<ConfigProblem> problems = CheckConfig(*loaded);
  ASSERT_EQ(problems.size(), 1u);
  // This text starts without the path and position prefix of the other problems, as there is no
  // place in the file to name; the path stands in the cause.
  EXPECT_EQ(problems[0].text, "cannot read the configuration file: read " + path_ +
                                  ": is a directory: the file is ignored and every key takes its "
                                  "default");
}

// A missing file is no mistake: the defaults apply, as the start says on standard output.
TEST_F(ConfigCheck, NoFileIsNoProblem) {
  // Load() cannot be used, as it writes a file first. The directory named here does not exist,
  // which counts as no file found and not as an error.
  config::LoadOptions options;
  options.directories = {dir_ + "/none"};
  options.stdoutCapture = &stdout_;
  options.hostName = "h";
  const config::LoadResult loaded = config::loadConfig(options);
  ASSERT_TRUE(loaded && loaded->registry);
  EXPECT_TRUE(CheckConfig(*loaded).empty());
  // The listing opens with the load's own message as a comment, in the place where a loaded file's
  // path would stand.
  EXPECT_THAT(EffectiveConfig(*loaded),
              ::testing::StartsWith("# cannot read config file: Config File \"proxy\" Not Found"));
}

// The log file: the probe's answer is reported; the real probe creates nothing.
TEST_F(ConfigCheck, LogFileThatCannotBeAppendedTo) {
  CheckProbes refusing;
  std::vector<std::string> asked;
  // Stands in for the file system, so the test can have a refusal without needing such a file, and
  // notes which paths it is asked about.
  refusing.appendable = [&](const std::string& path) -> std::optional<std::string> {
    asked.push_back(path);
    return "open " + path + ": read-only file system";
  };
  EXPECT_EQ(Problems("log:\n  file:\n    path: /var/log/t/proxy.log\n", refusing),
            std::vector<std::string>{"P: log.file.path: cannot be opened for appending: open "
                                     "/var/log/t/proxy.log: read-only file system"});
  EXPECT_EQ(asked, std::vector<std::string>{"/var/log/t/proxy.log"});
  asked.clear();
  EXPECT_TRUE(Problems("proxy:\n  port: 1\n", refusing).empty());
  EXPECT_TRUE(asked.empty()) << "no log file, no probe";

  const std::string existing = dir_ + "/old.log";
  std::ofstream(existing) << "kept\n";
  // A log file that is not there yet is no problem as long as its directory is: new.log passes,
  // missing/new.log is refused with the directory named as the cause, and a directory given as the
  // file is refused too.
  const struct {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {existing, std::nullopt},
      {dir_ + "/new.log", std::nullopt},
      {dir_ + "/missing/new.log", "cannot create " + dir_ + "/missing/new.log: " + dir_ +
                                      "/missing: no such file or "
                                      "directory"},
      {dir_, "open " + dir_ + ": is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendProblem(c.path), c.want) << c.path;
  // new.log was accepted above and must still not exist, and old.log must keep its text: the
  // question may neither create nor truncate.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/new.log"));
  std::ifstream in(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
}

// An empty answer means that nothing is near enough to suggest. A swapped or missing letter is
// near, as prot for port or sylog for syslog; a mere prefix is not, so proxy.passthrough does not
// lead to proxy.passthrough_when_unavailable.
TEST(ClosestKey, NearKeysOnly) {
  const std::map<std::string, std::string> cases = {
      {"proxy.prot", "proxy.port"},
      {"proxy.expose.enable", "proxy.expose.enabled"},
      {"log.sylog.level", "log.syslog.level"},
      {"agent.pool_max_conections", "agent.pool_max_connections"},
      {"proxy.passthrough", ""},
      {"instance", ""},
      {"x", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(ClosestKey(key), want) << key;
}

// Every key with its value in effect and its source: the file for what it sets, the settings'
// defaults for the rest, and the value the settings use where it differs from what was written.
TEST_F(ConfigCheck, EffectiveConfigurationShowsEveryKeyAndItsSource) {
  // The file mixes nested keys, a dotted key inside a section and a dotted key at the top, and all
  // must be found under their full names.
  const config::LoadResult loaded = Load(
      "proxy:\n  port: 8080\n  expose.enabled: off\nforward:\n  max_idle_connections_per_host: "
      "0\nagent.timeout_ms: \"2500\"\n");
  ASSERT_TRUE(loaded && loaded->registry);
  const std::string text = EffectiveConfig(*loaded);
  EXPECT_THAT(text, ::testing::StartsWith("# configuration file: " + path_ + "\n"));
  const std::string file = "  # " + path_ + "\n";
  // Values are shown as the settings read them. The port is a text, so 8080 gains quotes; the
  // quoted "2500" is a number and loses them. The 0 written for max_idle_connections_per_host
  // appears as 1024, still with the file as its source, and ~ marks a key that has no value.
  for (const std::string& line : {
           "proxy.port: \"8080\"" + file,
           "proxy.expose.enabled: false" + file,
           "agent.timeout_ms: 2500" + file,
           "forward.max_idle_connections_per_host: 1024" + file,
           std::string("proxy.listen: \"127.0.0.1\"  # default\n"),
           std::string("agent.connect_timeout_ms: 1000  # default\n"),
           std::string("proxy.read_header_timeout_ms: 60000  # default\n"),
           std::string("log.file.path: ~  # default\n"),
           std::string("log.access.path: ~  # default\n"),
           std::string("log.access.format: \"text\"  # default\n"),
           std::string("instance_name: \"test-host\"  # default\n"),
       }) {
    // The newline in front ties the match to the start of a line and the one inside each expected
    // text to its end, so a longer key or value cannot match.
    EXPECT_THAT(text, HasSubstr("\n" + line));
  }
  // One line for every key but the sections, and a comment first.
  std::size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  std::size_t keys = 0;
  for (const SettingKey& k : SettingKeys()) keys += k.type != SettingType::kSection;
  // Together with the matches above, the equal count catches a key left out or a line too many;
  // the 1 is the opening comment.
  EXPECT_EQ(lines, keys + 1);
}

}  // namespace
}  // namespace tarnwell::proxy
