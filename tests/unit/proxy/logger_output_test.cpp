/*
 * Checks what log entries look like and where they end up: on a memory sink, in a log file or at a
 * syslog receiver. Most tests build a config::Registry, hand proxy::LogOutputs of it to
 * configureLogger, log through a FieldLogger and read the outputs back. Flush has to come between
 * logging and reading a configured file or syslog output. The remaining tests drive the syslog
 * writer and hook directly against datagram sockets that the test itself owns.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "log/configure.h"
#include "log/logger_formatter.h"
#include "log/syslog_plugin.h"
#include "proxy/config.h"
#include "proxy/settings.h"
#include "unit/log/logger_memory_sink.h"

namespace tarnwell::logging {
namespace {

// The text of a configuration that failed; nullopt when it succeeded.
std::optional<std::string> ErrorOf(const Status<>& configured) {
  // Comparing with nullopt, rather than testing the status, makes a failed expectation print the
  // error text.
  if (configured) return std::nullopt;
  return configured.error().text;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty text, so the callers look for content they
  // expect and not just for a lack of errors.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory for one test, deleted with its contents at the end of the scope. Declare it
// before whatever uses its paths, so that it is destroyed last.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarnwell-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string path;
};

config::Registry RegistryWith(config::Value::Map file) {
  config::Registry r(std::move(file));
  // Stored only when the file settings have no level, so a level given by a test case is not
  // overridden.
  if (!r.IsSet("log.file.level")) r.Store("log.file.level", "warning");
  return r;
}

config::Value::Map FileSettings(const std::string& path, std::optional<std::string> level) {
  config::Value::Map file{{"path", path}};
  // Without a level the key is left out altogether, which is what lets RegistryWith put in
  // warning.
  if (level) file["level"] = *level;
  return config::Value::Map{{"log", config::Value::Map{{"file", file}}}};
}

// Values from the application logger's point of view: a field logger over a memory sink.
struct Fixture {
  // The order of the members matters: the logger is built from the sink and the handle from the
  // logger, and members are initialised in the order they are declared.
  MemorySink sink;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>(sink, kInfo, &formatter());
  FieldLogger handle{logger, {{"instance", std::string("web1")}}};
};

// A value that counts how often its text is made.
struct Counted {
  // A pointer, so that copies of the argument still count in the caller's variable.
  int* calls;
};
// The logger reaches this overload when it makes text of a Counted, so the count goes up once for
// each time the argument is formatted.
void AppendArg(std::string& out, const Counted& c) {
  ++*c.calls;
  out.append("counted");
}

TEST(LoggerTest, DroppedEntriesAreNeitherFormattedNorWritten) {
  Fixture f;
  int calls = 0;
  // The logger's level is kInfo, so both debug forms are dropped, and they must be dropped before
  // their arguments are turned into text.
  f.handle.Debugf("never %s", Counted{&calls});
  f.handle.Debug("never", Counted{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(f.sink.text, "");
  // The opposite case: an entry that is written formats its argument exactly once.
  f.handle.Infof("%v", Counted{&calls});
  EXPECT_EQ(calls, 1);
  f.sink.text.clear();
  f.handle.Infof("listening on %s", "127.0.0.1:10302");
  // WithField replaces a field of the same name and leaves the handle it was called on unchanged:
  // this entry shows instance=other, and the next one, from the same handle, shows web1 again.
  f.handle.WithField("instance", std::string("other")).WithField("n", int64_t{3}).Error("bad");
  f.handle.LogWith(kInfo, "with", {{"k", std::string("v")}});
  EXPECT_EQ(f.sink.text,
            "INFO listening on 127.0.0.1:10302  instance=web1\n"
            "ERRO bad  instance=other n=3\n"
            "INFO with  instance=web1 k=v\n");
}

TEST(LoggerTest, FileOutputTakesTheConfiguredLevelAndMoreSevere) {
  TempDir dir;
  const std::string path = dir.path + "/proxy.log";
  struct Case {
    std::optional<std::string> level;
    // Passed to LogOutputs. The file gets a debug entry only with this flag and the file level
    // debug together: "debug" without the flag stops at info, and "info" with the flag does too.
    bool debugFlag;
    std::vector<std::string> wantLevels;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, {"error", "warning"}},
      {"WARN", false, {"error", "warning"}},
      {"Warning", false, {"error", "warning"}},
      {"info", true, {"error", "warning", "info"}},
      {"debug", false, {"error", "warning", "info"}},
      {"debug", true, {"error", "warning", "info", "debug"}},
  };
  for (const Case& c : cases) {
    // All cases write to the same path, so the file is removed first and the levels read below
    // belong to this case alone.
    unlink(path.c_str());
    const config::Registry reg = RegistryWith(FileSettings(path, c.level));
    MemorySink sink;
    Logger logger(sink, kInfo);
    ASSERT_EQ(ErrorOf(configureLogger(logger, proxy::LogOutputs(reg, c.debugFlag))), std::nullopt);
    // FieldLogger takes a shared_ptr, but the logger is a local variable. The empty deleter keeps
    // the pointer from deleting it, and the handle must not be used after the logger is gone.
    FieldLogger h(std::shared_ptr<Logger>(&logger, [](Logger*) {}));
    h.Error("e");
    h.Warning("w");
    h.Info("i");
    h.Debug("d");
    // Without the flush the file might be read before the entries are in it.
    ASSERT_TRUE(Flush());
    std::string got;
    std::istringstream lines(ReadFile(path));
    std::vector<std::string> levels;
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex(" level=(\\w+) msg=\\w$"))) << line;
      // Every line must end in a one-letter message, so a field or other text after it fails the
      // match. The captured word is the level, collected in the order of writing.
      levels.push_back(m[1]);
    }
    EXPECT_EQ(levels, c.wantLevels) << c.level.value_or("(unset)");
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
}

TEST(LoggerTest, FileIsCreatedAgainAfterRemoval) {
  TempDir dir;
  const std::string path = dir.path + "/proxy.log";
  const config::Registry reg = RegistryWith(FileSettings(path, "error"));
  MemorySink sink;
  Logger logger(sink, kInfo);
  ASSERT_EQ(ErrorOf(configureLogger(logger, proxy::LogOutputs(reg, false))), std::nullopt);
  FieldLogger h(std::shared_ptr<Logger>(&logger, [](Logger*) {}));
  h.Error("first");
  // Flushed before the removal, so that "first" goes into the old file and cannot turn up in the
  // new one.
  ASSERT_TRUE(Flush());
  ASSERT_EQ(unlink(path.c_str()), 0);
  h.Error("second");
  ASSERT_TRUE(Flush());
  const std::string text = ReadFile(path);
  // The old text went away with the removed file; the new file holds what was logged afterwards.
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("level=error msg=second\n"), std::string::npos) << text;
  // The stderr line is written after the hook and is still there.
  EXPECT_NE(sink.text.find("ERRO second"), std::string::npos);
}

TEST(LoggerTest, MissingDirectoryGivesTheTwoFailureLinesAndTheEntryStillGoesOut) {
  TempDir dir;
  const std::string path = dir.path + "/missing/proxy.log";
  const config::Registry reg = RegistryWith(FileSettings(path, "warning"));
  MemorySink sink;
  Logger logger(sink, kInfo);
  // Configuring succeeds although the directory is missing; the failure shows only when an entry
  // is to be written.
  ASSERT_EQ(ErrorOf(configureLogger(logger, proxy::LogOutputs(reg, false))), std::nullopt);
  FieldLogger h(std::shared_ptr<Logger>(&logger, [](Logger*) {}));
  // The capture runs until after the flush, so failure lines written late are caught too.
  testing::internal::CaptureStderr();
  h.Error("oops");
  // Below the file level, so it must not cause a second pair of failure lines; the expression
  // below has to match the whole captured text.
  h.Info("not for the file");
  // The flush still reports success, even though the entry could not be put in the file.
  EXPECT_TRUE(Flush());
  const std::string err = testing::internal::GetCapturedStderr();
  const std::regex want(
      "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d failed to open logfile: " + path + " open " +
      path + ": no such file or directory\nFailed to fire hook: open " + path +
      ": no such file or directory\n$");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
  // Both entries reach the sink in spite of the failed file. An entry without fields ends in a
  // single space before the newline.
  EXPECT_EQ(sink.text, "ERRO oops \nINFO not for the file \n");
  struct stat st;
  EXPECT_NE(stat((dir.path + "/missing").c_str(), &st), 0) << "no directory is made";
}

TEST(LoggerTest, InvalidFileLevelIsRefused) {
  // Level names are not trimmed, and the message shows the value in quotes with escapes: the tab
  // in the last row appears as a backslash and a t.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" warning", "not a valid level: \" warning\""},
      {"verbose", "not a valid level: \"verbose\""},
      {"Tab\t", "not a valid level: \"Tab\\t\""},
  };
  for (const auto& [level, want] : cases) {
    const config::Registry reg = RegistryWith(FileSettings("/tmp/x.log", level));
    MemorySink sink;
    Logger logger(sink, kInfo);
    // A bad file level makes configureLogger itself fail, whereas a bad syslog level is only
    // logged and the configuration succeeds.
    EXPECT_EQ(ErrorOf(configureLogger(logger, proxy::LogOutputs(reg, false))), want);
  }
}

TEST(LoggerTest, SyslogLevelNames) {
  // Case does not matter: warn and Warning both give 4. Here panic is 0, although the hook sends a
  // panic entry with severity 2.
  const std::vector<std::pair<std::string, int>> ok = {{"panic", 0}, {"FATAL", 2},   {"error", 3},
                                                       {"warn", 4},  {"Warning", 4}, {"info", 6},
                                                       {"debug", 7}};
  for (const auto& [name, number] : ok) {
    const SyslogLevel l = parseLevelForSyslog(name);
    EXPECT_EQ(l.error, std::nullopt) << name;
    EXPECT_EQ(l.number, number) << name;
  }
  EXPECT_EQ(parseLevelForSyslog("Loud").error, "[logger] not a valid level: \"Loud\"");
}

// A receiver the test owns: a Unix datagram socket or a UDP socket on 127.0.0.1.
class Receiver {
 public:
  static Receiver UnixGram(const std::string& path) {
    Receiver r;
    r.fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path is a short fixed array: snprintf would cut a longer path but still terminate it, so
    // the temporary directory's name has to stay short.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    // bind fails on a path that already exists. Closing a Unix socket leaves its path behind, so a
    // receiver that starts again needs this removal.
    unlink(path.c_str());
    EXPECT_EQ(bind(r.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return r;
  }
  static Receiver Udp(int port = 0) {
    Receiver r;
    r.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(r.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    // With port 0 the kernel picks a free port; it is read back here so that the test can build
    // the address to send to.
    getsockname(r.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    r.port = ntohs(sa.sin_port);
    return r;
  }
  Receiver() = default;
  // The source gives up the descriptor; otherwise its destructor would close the socket that the
  // new object now uses.
  Receiver(Receiver&& o) noexcept : fd(o.fd), port(o.port) { o.fd = -1; }
  ~Receiver() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    // Marks the socket as closed, so that a second Close, or the destructor after it, does
    // nothing.
    fd = -1;
  }
  // One datagram, waiting at most two seconds; with `wait` false, only one already there.
  std::string Receive(bool wait = true) {
    // The limit keeps a missing datagram from hanging the test: the call then returns an empty
    // text and the caller's expectation fails.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // recv drops whatever part of a datagram does not fit, so the buffer is larger than the
    // largest UDP payload.
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  int fd = -1;
  int port = 0;
};

std::string HostName() {
  // Zero-filled, with the last byte kept from gethostname, so the name is terminated even when it
  // is cut.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// Whole seconds without a fraction, then either Z or a numeric offset, so the test does not depend
// on the machine's time zone.
const std::string kRfc3339 = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)";

TEST(SyslogTest, SendsNetworkFormatOverUnixDatagramAndUdp) {
  TempDir dir;
  const std::string sockPath = dir.path + "/log.sock";
  Receiver unixReceiver = Receiver::UnixGram(sockPath);
  Receiver udpReceiver = Receiver::Udp();
  struct Case {
    std::string network, address;
    Receiver* receiver;
  };
  const std::vector<Case> cases = {
      {"unixgram", sockPath, &unixReceiver},
      {"udp", "127.0.0.1:" + std::to_string(udpReceiver.port), &udpReceiver},
  };
  for (const Case& c : cases) {
    std::string error;
    // Priority 6 stands for facility 0 with severity 6, so the priorities expected below are the
    // bare severities.
    auto writer = SyslogWriter::Open(c.network, c.address, 6, "tarnwell", &error);
    ASSERT_TRUE(writer) << error;
    SyslogHook hook(std::move(writer));
    MemorySink sink;
    Logger logger(sink, kDebug, &formatter());
    // A named variable, since the entry holds only its address and is used for several calls.
    const Fields fields = {{"instance", std::string("web1")}};
    // Built by hand and given straight to the hook, so neither the logger's level nor the
    // configuration decides what is sent.
    Entry e{&logger, std::chrono::system_clock::now(), kInfo, "hello", &fields};
    ASSERT_EQ(hook.Fire(e), std::nullopt);
    // The message part is the formatter's text, level word and fields included, after the host
    // name, the tag and this process's id in brackets.
    const std::regex want("<6>" + kRfc3339 + " " + HostName() + " tarnwell\\[" +
                          std::to_string(getpid()) + "\\]: INFO hello  instance=web1\n");
    const std::string got = c.receiver->Receive();
    EXPECT_TRUE(std::regex_match(got, want)) << c.network << ": " << got;

    // Severity comes from the entry: panic and fatal are critical (2), debug 7.
    e.level = kPanic;
    ASSERT_EQ(hook.Fire(e), std::nullopt);
    EXPECT_TRUE(c.receiver->Receive().starts_with("<2>"));
    e.level = kDebug;
    ASSERT_EQ(hook.Fire(e), std::nullopt);
    EXPECT_TRUE(c.receiver->Receive().starts_with("<7>"));
  }
}

// The priority value is the configured facility times 8 plus the entry's severity; the daemon
// facility (3) unless log.syslog.facility names another. A name that is not a facility leaves
// the logger without a syslog output, as a bad level does.
TEST(SyslogTest, FacilityComesFromTheConfiguration) {
  TempDir dir;
  const std::string sockPath = dir.path + "/log.sock";
  Receiver receiver = Receiver::UnixGram(sockPath);
  struct Case {
    std::optional<std::string> facility;
    std::string error;  // the entry logged instead of a syslog output
    int info, error2;   // the priority values of an info and of an error entry
  };
  // Names are matched without regard to case but not trimmed, and numbers are refused: LOCAL7
  // gives 23 * 8 + 6 = 190 for an info entry, while "3" and " daemon" are errors. For kern the
  // facility is 0, which leaves 6 and 3.
  const std::vector<Case> cases = {
      {std::nullopt, "", 3 * 8 + 6, 3 * 8 + 3},
      {"daemon", "", 3 * 8 + 6, 3 * 8 + 3},
      {"local3", "", 19 * 8 + 6, 19 * 8 + 3},
      {"LOCAL7", "", 23 * 8 + 6, 23 * 8 + 3},
      {"user", "", 1 * 8 + 6, 1 * 8 + 3},
      {"authpriv", "", 10 * 8 + 6, 10 * 8 + 3},
      {"kern", "", 6, 3},
      {"local8", "ERRO [logger] not a valid syslog facility: \"local8\" \n", 0, 0},
      {"", "ERRO [logger] not a valid syslog facility: \"\" \n", 0, 0},
      {"3", "ERRO [logger] not a valid syslog facility: \"3\" \n", 0, 0},
      {" daemon", "ERRO [logger] not a valid syslog facility: \" daemon\" \n", 0, 0},
  };
  for (const Case& c : cases) {
    config::Value::Map syslog{{"network", "unixgram"}, {"address", sockPath}, {"level", "error"}};
    if (c.facility) syslog["facility"] = *c.facility;
    const config::Registry reg(config::Value::Map{{"log", config::Value::Map{{"syslog", syslog}}}});
    MemorySink sink;
    auto logger = std::make_shared<Logger>(sink, kInfo, &formatter());
    // Succeeds for a bad facility too; the complaint goes to the logger, and so to the sink
    // checked below.
    ASSERT_EQ(ErrorOf(configureLogger(*logger, proxy::LogOutputs(reg, false))), std::nullopt);
    const std::string label = c.facility.value_or("(unset)");
    EXPECT_EQ(sink.text, c.error) << label;
    FieldLogger h(logger);
    h.Info("i");
    h.Error("e");
    ASSERT_TRUE(Flush());
    if (!c.error.empty()) {
      // Flushed: whatever was sent is waiting in the receiver.
      EXPECT_EQ(receiver.Receive(false), "") << label;
      // The expectations below need a syslog output, which this case does not have.
      continue;
    }
    // The configured level selects nothing: the info entry goes too.
    EXPECT_TRUE(receiver.Receive().starts_with("<" + std::to_string(c.info) + ">")) << label;
    // Datagrams are read in the order of logging, info first and then error.
    EXPECT_TRUE(receiver.Receive().starts_with("<" + std::to_string(c.error2) + ">")) << label;
  }
}

TEST(SyslogTest, ReconnectsAfterTheReceiverRestarts) {
  TempDir dir;
  const std::string sockPath = dir.path + "/log.sock";
  // Held by pointer so that the receiver can be closed and set up again while the writer stays
  // open.
  auto receiver = std::make_unique<Receiver>(Receiver::UnixGram(sockPath));
  std::string error;
  auto writer = SyslogWriter::Open("unixgram", sockPath, 3, "t", &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_EQ(writer->Send(3, "one\n"), std::nullopt);
  // The text already ended in a newline, and no second one is added.
  EXPECT_TRUE(receiver->Receive().ends_with("t[" + std::to_string(getpid()) + "]: one\n"));

  receiver.reset();
  // A new socket on the same path. The writer is still connected to the closed one, so this very
  // first Send has to reconnect and deliver, without an error for the caller.
  receiver = std::make_unique<Receiver>(Receiver::UnixGram(sockPath));
  ASSERT_EQ(writer->Send(3, "two"), std::nullopt);
  EXPECT_TRUE(receiver->Receive().ends_with("]: two\n")) << "a newline is added when missing";

  receiver.reset();
  // Closing the socket leaves its path in place; only with the path gone does a new connection
  // fail with "no such file or directory".
  unlink(sockPath.c_str());
  const auto err = writer->Send(3, "three");
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("no such file or directory"), std::string::npos) << *err;
}

TEST(SyslogTest, UnreachableDaemonIsLoggedOnTheLoggerItself) {
  TempDir dir;
  config::Registry reg(config::Value::Map{
      {"log", config::Value::Map{{"syslog", config::Value::Map{{"network", "unixgram"},
                                                               {"address", dir.path + "/none"},
                                                               {"level", "info"}}}}}});
  MemorySink sink;
  Logger logger(sink, kInfo);
  // Nothing listens at the address, yet the configuration succeeds: a missing daemon costs the
  // syslog output, not the start.
  ASSERT_EQ(ErrorOf(configureLogger(logger, proxy::LogOutputs(reg, false))), std::nullopt);
  EXPECT_EQ(sink.text, "ERRO [logger] unable to connect to local syslog daemon \n");

  config::Registry bad(config::Value::Map{
      {"log",
       config::Value::Map{
           {"syslog", config::Value::Map{{"network", ""}, {"address", ""}, {"level", "LOUD"}}}}}});
  MemorySink sink2;
  Logger logger2(sink2, kInfo);
  ASSERT_EQ(ErrorOf(configureLogger(logger2, proxy::LogOutputs(bad, false))), std::nullopt);
  // The whole text is compared, so a bad level must give this one line and no further line about
  // connecting.
  EXPECT_EQ(sink2.text, "ERRO [logger] not a valid level: \"LOUD\" \n");
}

}  // namespace
}  // namespace tarnwell::logging
