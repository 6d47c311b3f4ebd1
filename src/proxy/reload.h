#pragma once

// Reloading the configuration without refusing a connection (SIGHUP): the configuration is
// checked by a run of this program with -check; when it is clean, a new process of this program
// starts on the same listening sockets, handed down as a service manager hands sockets down
// (LISTEN_FDS), and says when it is ready; then this process drains. Until that moment this
// process serves as before, and it keeps serving when the check finds problems or the new
// process does not get ready. The child processes are started with fork and exec from one
// thread at a time; nothing here runs on the request path.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/service_notify.h"
#include "log/logger.h"
#include "web/server/shutdown.h"

namespace tarnwell::proxy {

// The program that reloads itself: this very executable, even when the file has been replaced.
inline constexpr const char* kSelfExecutable = "/proc/self/exe";
// The variable that names, in a process started by a reload, the pipe it writes to once ready.
inline constexpr const char* kReadyFdVariable = "TARNWELL_READY_FD";

// What `exe -check args...` said: clean (status 0) or the problems, one per line of its standard
// error; a check that ends otherwise (another status, a signal, past `limit`) is a problem too.
using CheckResult = Status<std::vector<std::string>>;
CheckResult CheckConfiguration(const std::string& exe, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit);

// The listening sockets a new process serves on: the server's (descriptor 3 in the new process)
// and the metrics listener's, when there is one (named "metrics" in LISTEN_FDNAMES).
struct HandedDown {
  int listenFd = -1;
  int metricsFd = -1;
};

// The process id of a process started on the handed-down sockets, ready to serve, or why it did
// not get ready (the process is gone then).
using StartedSuccessor = Result<pid_t>;

// Starts `exe args...` on `sockets` and waits until it says it is ready, at most `limit`, and
// not past the moment `abandon` (asked every few milliseconds) says true. A process that ends
// first, or is still not ready then, is killed and reaped.
StartedSuccessor StartSuccessor(const std::string& exe, const std::vector<std::string>& args,
                                const HandedDown& sockets, std::chrono::milliseconds limit,
                                const std::function<bool()>& abandon);

// In a process started by a reload: the descriptor of kReadyFdVariable (close-on-exec from now
// on), -1 otherwise. The variable is removed. Call before other threads run.
int TakeReadyDescriptor();

// Says ready down the pipe of TakeReadyDescriptor and closes it.
void TellReady(int fd);

// Runs one reload (on a thread of its own, one at a time) for a process serving on `sockets`,
// whose descriptors it owns and closes. Tells the service manager RELOADING=1, then READY=1 with
// MAINPID= of the new process once that is ready, or READY=1 alone when this process serves on.
// After a hand-over it calls `handOver` (the new process serves from then on) and drains this
// process through `shutdown`. Gives whether the new process took over.
struct ReloadOptions {
  std::string exe = kSelfExecutable;
  std::vector<std::string> args;  // the command line of this process, its program name first
  std::chrono::milliseconds checkLimit{10'000};
  std::chrono::milliseconds readyLimit{30'000};
};
bool Reload(const ReloadOptions& options, HandedDown sockets, const logging::FieldLogger& log,
            const ServiceNotifier& notifier, web::Shutdown& shutdown,
            const std::function<void()>& handOver);

}  // namespace tarnwell::proxy
