#pragma once

// The syslog output: one connection to the local daemon or to a daemon over the network, made at
// start-up and made anew once when a send fails. The hook renders on the logging thread and sends
// on the log writer's thread. Each writer has its own mutex. Thread-safe.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace tarnwell::logging {

// The facility for a name as syslog.conf writes it ("daemon", "user", "local0" ... "local7", ...),
// case-insensitively: its code (daemon is 3), or the "[logger] ..." error text.
struct SyslogFacility {
  int code = 0;
  std::optional<std::string> error;
};
SyslogFacility ParseSyslogFacility(std::string_view name);

class SyslogWriter {
 public:
  // Connects; gives null and the error text when no connection can be made. The facility is
  // priority's bits above the lowest three; the severity of each message takes their place.
  static std::unique_ptr<SyslogWriter> Open(std::string network, std::string address, int priority,
                                            std::string tag, std::string* error);
  ~SyslogWriter();

  // Sends one message with the given severity, stamped with `when`; reconnects and resends once on
  // failure.
  std::optional<std::string> Send(
      int severity, std::string_view text,
      std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

  // The message as it goes on the wire, for a time and a process id.
  std::string Frame(int severity, std::string_view text,
                    std::chrono::system_clock::time_point when) const;

 private:
  SyslogWriter() = default;
  std::optional<std::string> Connect();
  void Close();
  std::optional<std::string> WriteAll(std::string_view message);

  std::string network_, address_, tag_, hostname_;
  int priority_ = 0;
  bool local_ = false;
  int fd_ = -1;
  std::mutex mu_;
};

// The hook that sends every entry (all six levels) through a writer.
class SyslogHook final : public Hook {
 public:
  explicit SyslogHook(std::unique_ptr<SyslogWriter> writer) : writer_(std::move(writer)) {}
  std::vector<Level> Levels() const override { return {0, 1, 2, 3, 4, 5}; }
  // The text in the logger's own line form; the writer adds the syslog header when it sends.
  void Render(const Entry& entry, std::string& out) const override;
  std::optional<std::string> Deliver(const Rendered& rendered) override;

 private:
  std::unique_ptr<SyslogWriter> writer_;
};

}  // namespace tarnwell::logging
