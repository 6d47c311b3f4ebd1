// The pieces of a reload that talk to other processes: the service manager's notification
// socket, the configuration check run as a child, and the new process started on the
// handed-down sockets, each against small shell scripts standing in for the program.

#include "proxy/reload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/service_notify.h"

namespace tarnwell::proxy {
namespace {

using namespace std::chrono_literals;

// Owns a fresh directory under /tmp for the scripts of one test; the destructor removes it with
// everything the scripts wrote there, such as their pid files.
class ScriptDir {
 public:
  ScriptDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarnwell-reload-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScriptDir() { std::system(("rm -rf " + path).c_str()); }
  // An executable shell script of `body`; gives its path.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string file = path + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. Left open for writing, the script could not be executed (ETXTBSY).
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    chmod(file.c_str(), 0755);
    return file;
  }
  std::string path;
};

// A datagram socket bound to `name` (a path, or "@" and an abstract name).
int BindDatagram(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above, so a path shorter than sun_path is already terminated. The
  // length is not checked here: callers pass names that fit.
  std::copy(name.begin(), name.end(), addr.sun_path);
  // An abstract name is exactly the bytes the length covers, so no terminator may be counted,
  // while a path's length includes its final NUL. "@ab" gives the offset plus 3, with the '@'
  // turned into the leading NUL; "/ab" gives the offset plus 4.
  socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
  }
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << name;
  // A datagram that never comes makes recv fail after two seconds instead of hanging the test.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(ServiceNotifierTest, SendsOneDatagramToAPathOrAnAbstractName) {
  ScriptDir dir;
  for (const std::string& name :
       {dir.path + "/notify", "@tarnwell-notify-test-" + std::to_string(getpid())}) {
    const int receiver = BindDatagram(name);
    const ServiceNotifier notifier(name);
    EXPECT_TRUE(notifier.Enabled()) << name;
    EXPECT_TRUE(notifier.Send("MAINPID=42\nREADY=1")) << name;
    char buf[256];
    const ssize_t n = recv(receiver, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "MAINPID=42\nREADY=1") << name;
    close(receiver);
  }
}

// Refused by form alone: an empty name, a relative path, another address family, an '@' with no
// name behind it, and a path of 201 bytes, more than sun_path holds. Send on such a notifier gives
// false too, so callers need not ask Enabled first.
TEST(ServiceNotifierTest, NamesItCannotReachSendNothing) {
  for (const std::string& name :
       {std::string(), std::string("relative/notify"), std::string("vsock:2:1234"),
        std::string("@"), "/" + std::string(200, 'x')}) {
    const ServiceNotifier notifier(name);
    EXPECT_FALSE(notifier.Enabled()) << name;
    EXPECT_FALSE(notifier.Send("READY=1")) << name;
  }
  // Named, but nobody listens there.
  EXPECT_FALSE(ServiceNotifier("/nonexistent/tarnwell/notify").Send("READY=1"));
}

TEST(ServiceNotifierTest, MonotonicFieldIsTheClockInMicroseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string field = MonotonicUsecField();
  ASSERT_TRUE(field.starts_with("MONOTONIC_USEC=")) << field;
  // 15 is the length of "MONOTONIC_USEC=".
  const long long usec = std::atoll(field.c_str() + 15);
  // This clock reading came first and is cut down to whole microseconds, so the field cannot be
  // smaller. The minute allowed above it leaves room for a slow machine.
  const long long before = now.tv_sec * 1'000'000LL + now.tv_nsec / 1000;
  EXPECT_GE(usec, before);
  EXPECT_LT(usec, before + 60'000'000LL);
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv gave. An
    // empty optional means the variable was unset, which the destructor keeps apart from set but
    // empty.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals and
  // constants.
  const char* name_;
  std::optional<std::string> old_;
};

// Every check script first makes sure it was run as a check of the same command line, with none
// of this process's sockets or hand-over variables.
constexpr const char* kCheckPrologue = R"sh(
[ "$1" = -check ] || { echo "first argument: $1" >&2; exit 9; }
[ "$2" = -debug ] || { echo "arguments not passed on: $*" >&2; exit 9; }
[ -z "$NOTIFY_SOCKET$LISTEN_FDS$LISTEN_PID$TARNWELL_READY_FD" ] || { echo "hand-over variables" >&2; exit 9; }
[ ! -e /proc/$$/fd/$TEST_OPEN_FD ] || { echo "descriptor $TEST_OPEN_FD inherited" >&2; exit 9; }
)sh";

// The problems a check found; none when it was clean.
std::vector<std::string> ProblemsOf(const CheckResult& check) {
  if (check) return {};
  return check.error();
}

TEST(CheckConfigurationTest, StatusAndStandardErrorGiveTheProblems) {
  ScriptDir dir;
  // A descriptor without close-on-exec, as an accepted connection might be: the check must not
  // hold it open.
  const int open = dup(2);
  ScopedEnv openFd("TEST_OPEN_FD", std::to_string(open));
  // The hand-over variables are set here on purpose: the prologue's test that they are empty then
  // shows that the check removed them, not merely that they were never there.
  ScopedEnv notify("NOTIFY_SOCKET", "@tarnwell-unused");
  ScopedEnv fds("LISTEN_FDS", "1");
  ScopedEnv ready("TARNWELL_READY_FD", "9");
  struct Case {
    std::string body;
    bool clean;
    std::vector<std::string> problems;
  };
  // Standard output is ignored, and each line of standard error is a problem, without its carriage
  // return and with blank lines dropped. Status 1 with messages stands for itself; status 1
  // without any, another status, a signal or a timeout adds a line saying how the check ended.
  const std::vector<Case> cases = {
      {"echo effective configuration; exit 0", true, {}},
      {"echo 'proxy.prot: unknown key' >&2; printf 'a tab\\r\\n\\n' >&2; exit 1",
       false,
       {"proxy.prot: unknown key", "a tab"}},
      {"exit 1", false, {"the configuration check ended with status 1"}},
      {"echo 'flag provided but not defined: -check' >&2; exit 2",
       false,
       {"flag provided but not defined: -check", "the configuration check ended with status 2"}},
      {"kill -KILL $$", false, {"the configuration check ended with signal 9"}},
      {"exec sleep 30", false, {"the configuration check did not end within 300 ms"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A failed prologue test exits with 9 and a message, so it shows up in the problems compared
    // below.
    const std::string exe = dir.Script("check" + std::to_string(i++), kCheckPrologue + c.body);
    const auto start = std::chrono::steady_clock::now();
    const CheckResult got = CheckConfiguration(exe, {"tarnwell-proxy", "-debug"}, 300ms);
    // The sleeping script would run for 30 seconds; staying under 10 shows that the check does not
    // wait for it to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.body;
    EXPECT_EQ(got.ok(), c.clean) << c.body;
    EXPECT_EQ(ProblemsOf(got), c.problems) << c.body;
  }
  close(open);
}

TEST(CheckConfigurationTest, OutputIsBoundedAndMissingProgramIsAProblem) {
  ScriptDir dir;
  const std::string flood = dir.Script("flood", "yes problem | head -c 1000000 >&2; exit 1");
  const CheckResult got = CheckConfiguration(flood, {"tarnwell-proxy"}, 10s);
  EXPECT_FALSE(got.ok());
  std::size_t bytes = 0;
  // The added 1 stands for the newline each line lost when the output was split.
  for (const std::string& p : ProblemsOf(got)) bytes += p.size() + 1;
  EXPECT_GT(bytes, 1000u);
  // The script writes 1,000,000 bytes; at most 64 KiB of them may be kept, with 100 bytes of
  // slack.
  EXPECT_LE(bytes, 64u * 1024 + 100);

  const CheckResult missing = CheckConfiguration(dir.path + "/none", {"tarnwell-proxy"}, 10s);
  EXPECT_FALSE(missing.ok());
  // A program that cannot be executed shows as exit status 127, the shell's convention for a
  // command not found.
  EXPECT_EQ(ProblemsOf(missing),
            std::vector<std::string>{"the configuration check ended with status 127"});
}

// A listening socket on 127.0.0.1, and the inode that names it in /proc.
struct Listening {
  Listening() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and tests running side by side do not
    // collide.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 8);
    struct stat st {};
    fstat(fd, &st);
    // The link /proc/PID/fd/N reads "socket:[inode]", and the inode stays the same through dup and
    // exec, so a script can tell which socket it got under a new number.
    inode = std::to_string(st.st_ino);
  }
  ~Listening() { close(fd); }
  int fd = -1;
  std::string inode;
};

// The stand-in for a new proxy first checks what it was handed: LISTEN_PID naming it, the
// sockets at 3 (and 4), their names, and the ready pipe after them.
constexpr const char* kSuccessorPrologue = R"sh(
echo $$ > "$TEST_DIR/pid"
[ "$LISTEN_PID" = $$ ] || exit 11
[ "$LISTEN_FDS" = "$TEST_FDS" ] || exit 12
[ "$LISTEN_FDNAMES" = "$TEST_NAMES" ] || exit 13
[ "$(readlink /proc/$$/fd/3)" = "socket:[$TEST_LISTEN]" ] || exit 14
[ -z "$TEST_METRICS" ] || [ "$(readlink /proc/$$/fd/4)" = "socket:[$TEST_METRICS]" ] || exit 15
[ "$TARNWELL_READY_FD" = "$TEST_READY" ] || exit 16
[ ! -e /proc/$$/fd/$((TEST_READY + 1)) ] || exit 17
[ "$NOTIFY_SOCKET" = @tarnwell-kept ] || exit 18
)sh";

TEST(StartSuccessorTest, HandsDownTheSocketsAndWaitsForReady) {
  ScriptDir dir;
  Listening server, metrics;
  ScopedEnv testDir("TEST_DIR", dir.path);
  ScopedEnv notify("NOTIFY_SOCKET", "@tarnwell-kept");
  ScopedEnv listen("TEST_LISTEN", server.inode);
  const std::string ready =
      dir.Script("ready", std::string(kSuccessorPrologue) + "printf 1 >&$TARNWELL_READY_FD\n" +
                              "exec sleep 30");
  // Sockets start at 3 and the ready pipe follows the last one: 4 with the server socket alone, 5
  // with metrics. An empty TEST_METRICS makes the prologue skip its look at descriptor 4.
  for (const bool withMetrics : {false, true}) {
    ScopedEnv fds("TEST_FDS", withMetrics ? "2" : "1");
    ScopedEnv names("TEST_NAMES", withMetrics ? "http:metrics" : "http");
    ScopedEnv metricsInode("TEST_METRICS", withMetrics ? metrics.inode : "");
    ScopedEnv readyFd("TEST_READY", withMetrics ? "5" : "4");
    const StartedSuccessor got =
        StartSuccessor(ready, {"tarnwell-proxy"}, {server.fd, withMetrics ? metrics.fd : -1}, 10s,
                       [] { return false; });
    ASSERT_TRUE(got) << got.error().text << " metrics: " << withMetrics;
    ASSERT_GT(*got, 0);
    EXPECT_EQ(kill(*got, 0), 0) << "the new process runs on";
    // A successor that became ready is left running as this process's child, so the test has to
    // end and reap it.
    kill(*got, SIGKILL);
    waitpid(*got, nullptr, 0);
  }
}

TEST(StartSuccessorTest, ProcessThatIsNotReadyIsEndedAndReported) {
  ScriptDir dir;
  Listening server;
  ScopedEnv testDir("TEST_DIR", dir.path);
  struct Case {
    std::string body;
    bool abandon;
    std::string error;
  };
  // With one socket handed down the ready pipe is descriptor 4. The second script closes it
  // without writing and lives on: the end of file counts as failure, and the process is killed,
  // hence signal 9.
  const std::vector<Case> cases = {
      {"exit 1", false, "the new process ended with status 1 before it was ready"},
      {"exec 4>&-; exec sleep 30", false,
       "the new process ended with signal 9 before it was ready"},
      {"exec sleep 30", false, "the new process was not ready within 300 ms"},
      {"exec sleep 30", true, "the proxy began to shut down"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string exe =
        dir.Script("s" + std::to_string(i++), "echo $$ > \"$TEST_DIR/pid\"\n" + c.body);
    const StartedSuccessor got =
        StartSuccessor(exe, {"tarnwell-proxy"}, {server.fd, -1}, 300ms, [&c] { return c.abandon; });
    EXPECT_FALSE(got) << c.body;
    EXPECT_EQ(got ? std::string() : got.error().text, c.error) << c.body;
    // Reaped: its process id names nothing any more.
    std::ifstream in(dir.path + "/pid");
    // Stays 0 if the file is missing, which the assertion catches before kill, where 0 would mean
    // the whole process group. An unreaped zombie would still answer kill, so the failure below
    // proves the wait was done.
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0) << c.body;
    EXPECT_EQ(kill(pid, 0), -1) << c.body;
  }
}

TEST(ReadyDescriptorTest, TakenFromTheEnvironmentAndToldOnce) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    ScopedEnv var(kReadyFdVariable, std::to_string(p[1]));
    // Taking the descriptor also removes the variable and sets close-on-exec, so programs started
    // later inherit neither.
    EXPECT_EQ(TakeReadyDescriptor(), p[1]);
    EXPECT_EQ(getenv(kReadyFdVariable), nullptr);
    EXPECT_TRUE(fcntl(p[1], F_GETFD) & FD_CLOEXEC);
  }
  TellReady(p[1]);
  char buf[4];
  EXPECT_EQ(read(p[0], buf, sizeof buf), 1);
  // p[1] was the only write end, so end of file here means TellReady closed it.
  EXPECT_EQ(read(p[0], buf, sizeof buf), 0) << "closed after telling";
  close(p[0]);
  // "2" is a number but names standard error, and "4x" has trailing text; both are refused, and
  // the variable is removed all the same.
  for (const char* bad : {"", "x", "2", "4x", "-1"}) {
    ScopedEnv var(kReadyFdVariable, bad);
    EXPECT_EQ(TakeReadyDescriptor(), -1) << bad;
    EXPECT_EQ(getenv(kReadyFdVariable), nullptr) << bad;
  }
  EXPECT_EQ(TakeReadyDescriptor(), -1) << "unset";
}

}  // namespace
}  // namespace tarnwell::proxy
