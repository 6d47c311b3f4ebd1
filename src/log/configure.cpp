/*
 * Builds the default and application loggers from one Outputs record. Both go through the same
 * steps: level, formatter, file output, syslog output. Each gets hooks of its own, so the two
 * append to the same log file separately. An invalid file level stops the set-up, while syslog
 * trouble is only logged on the logger being configured.
 */
#include "log/configure.h"

#include "log/logger_formatter.h"
#include "log/syslog_plugin.h"

namespace tarnwell::logging {
namespace {

std::string& InvocationNameStorage() {
  static std::string name = "tarnwell-proxy";
  return name;
}

}  // namespace

void addSyslog(Logger& logger, const SyslogOutput& syslog) {
  const SyslogLevel level = parseLevelForSyslog(syslog.level);
  static const Fields kNoFields;
  if (level.error) {
    if (logger.Enabled(kError)) logger.Emit(kError, *level.error, kNoFields);
    return;
  }
  const SyslogFacility facility = ParseSyslogFacility(syslog.facility);
  if (facility.error) {
    if (logger.Enabled(kError)) logger.Emit(kError, *facility.error, kNoFields);
    return;
  }
  std::string error;
  // The shift leaves the low three bits for the severity: facility code 3 with severity 6 gives (3
  // << 3) | 6 = 30.
  auto writer = SyslogWriter::Open(syslog.network, syslog.address,
                                   (facility.code << 3) | level.number, syslog.tag, &error);
  if (!writer) {
    if (logger.Enabled(kError))
      logger.Emit(kError, "[logger] unable to connect to local syslog daemon", kNoFields);
    return;
  }
  logger.AddHook(std::make_shared<SyslogHook>(std::move(writer)));
}

Status<> configureLogger(Logger& logger, const Outputs& outputs) {
  if (outputs.debug) logger.SetLevel(kDebug);
  logger.SetFormatter(&formatter());
  if (outputs.file) {
    Result<std::shared_ptr<Hook>> file = createFileHook(*outputs.file);
    if (!file) return Fail(std::move(file).error());
    logger.AddHook(std::move(*file));
  }
  // Comes after the file hook, so that an error line from addSyslog can reach the log file too.
  if (outputs.syslog) addSyslog(logger, *outputs.syslog);
  return {};
}

Result<FieldLogger> logger(const Outputs& outputs, std::string instance) {
  Logger& def = DefaultLogger();
  def.SetLevel(kWarning);
  if (Status<> s = configureLogger(def, outputs); !s) return Fail(std::move(s).error());
  // Made once and kept: a second call would append another set of hooks to both loggers and repeat
  // their output.
  static const std::shared_ptr<Logger> app = std::make_shared<Logger>(StderrSink(), kInfo);
  if (Status<> s = configureLogger(*app, outputs); !s) return Fail(std::move(s).error());
  Fields fields;
  fields.push_back(Field{"instance", std::move(instance)});
  return FieldLogger(app, std::move(fields));
}

void SetInvocationName(std::string name) { InvocationNameStorage() = std::move(name); }
const std::string& InvocationName() { return InvocationNameStorage(); }

}  // namespace tarnwell::logging
