#pragma once

// The assembly of the process's two loggers from the plain record of their outputs: level,
// formatter, the file output and the syslog output. Start-up only; never reads a configuration
// key and never ends the process.

#include <optional>
#include <string>

#include "base/result.h"
#include "log/file_hook.h"
#include "log/logger.h"

namespace tarnwell::logging {

// The outputs of a logger besides its standard error lines, as the settings give them.
struct SyslogOutput {
  std::string network;  // "" (the local daemon), "udp", "tcp", "unix", ...
  std::string address;
  std::string level;
  std::string tag;                  // "" for the invocation name
  std::string facility = "daemon";  // a syslog.conf name
};
struct Outputs {
  bool debug = false;  // the -debug flag: level debug whatever is configured
  std::optional<FileOutput> file;
  std::optional<SyslogOutput> syslog;
};

// Sets the level, formatter and the file and syslog outputs of one logger; fails when an output's
// level is not valid. A syslog daemon that cannot be reached is logged on the logger itself and
// is not an error.
Status<> configureLogger(Logger& logger, const Outputs& outputs);
// Adds the syslog output; its failures are logged on the logger itself.
void addSyslog(Logger& logger, const SyslogOutput& syslog);

// Configures the default logger and builds the application logger, whose handle carries the
// "instance" field; fails when an output cannot be configured.
Result<FieldLogger> logger(const Outputs& outputs, std::string instance);

// The invocation name used as the syslog tag when none is configured; main sets it from argv[0].
void SetInvocationName(std::string name);
const std::string& InvocationName();

}  // namespace tarnwell::logging
