#pragma once

// The proxy's access log (log.access.*): one line per request, the requests the server refused
// before any handler included. A worker fills an AccessRecord as the request goes and hands it to
// AccessLog::Record at the end, which formats the line on the worker's thread and queues it for the
// log writer's thread (log/log_writer.h); a full queue drops the line and counts it, so a slow disk
// never holds a request. The log file is opened and closed for every batch of lines, like the log
// file, so that it may be rotated by moving it away. Every byte a client or the agent chose is
// escaped: no line can be split, and no field can be forged. Thread-safe; made at start-up, it
// lives until the process ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwell::logging {
class Hook;
class LogWriter;
class Sink;
}  // namespace tarnwell::logging

namespace tarnwell::proxy {

// What is known of one request when its response is complete. The views point into the request's
// own objects, which outlive the call to Record; a duration below zero was not measured (the key is
// left out of the line), an empty text was not there.
struct AccessRecord {
  std::chrono::system_clock::time_point time;  // when its head had been read
  std::string_view remoteAddr;                 // "ip:port" or "[v6]:port"
  std::string_view method, target, proto;
  int status = 0;
  int64_t bytesIn = 0;   // request body bytes read from the client
  int64_t bytesOut = 0;  // response body bytes written to the client
  std::string_view referer, userAgent;
  std::chrono::nanoseconds total{-1};        // head read to the end of the response
  std::chrono::nanoseconds backendHead{-1};  // request sent to the backend's head read (or fail)
  std::chrono::nanoseconds agent{-1};        // the decision's question to the agent
  std::string_view decision;                 // "match", "gone", "no-match", ...; empty: none made
  std::string_view location;                 // a redirect's Location
  std::string_view cause;                    // why the backend exchange failed (502, 504, 500)
  // A websocket tunnel: how long it was open and the message bytes each way.
  bool tunnel = false;
  std::chrono::nanoseconds tunnelDuration{0};
  int64_t tunnelBytesIn = 0, tunnelBytesOut = 0;
};

enum class AccessFormat { kText, kJson };

// The two line forms, newline included, appended to `out`.
//
// text: a combined log line, then key=value extras:
//   192.0.2.7 - - [04/Jan/2027:13:52:08 +0000] "GET /a?b HTTP/1.1" 200 512 "-" "curl/8.0"
//   port=51234 in=0 duration=0.001234 backend=0.000950 agent=0.000120 decision=no-match
// Quoted texts escape '"', '\' and every byte outside printable ASCII as \xHH.
// json: one object per line, the same fields under lower snake-case names.
void AppendAccessText(std::string& out, const AccessRecord& r);
void AppendAccessJson(std::string& out, const AccessRecord& r);

struct AccessLogOptions {
  std::string path;  // a file, "stdout" or "stderr"
  AccessFormat format = AccessFormat::kText;
};

// "text" or "json"; any other value is an error naming it.
Result<AccessFormat> ParseAccessFormat(std::string_view text);

class AccessLog {
 public:
  // Nothing is opened yet: a file that cannot be opened is reported, for each batch, on standard
  // error as a log file is ("failed to open logfile: ..."). `writer`: the log writer whose queue
  // the lines join; null: the process's.
  explicit AccessLog(AccessLogOptions options, logging::LogWriter* writer = nullptr);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Formats the line and queues it; never waits for the output.
  void Record(const AccessRecord& r);
  // Lines dropped because the log writer's queue was full, since the start.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const AccessFormat format_;
  logging::LogWriter& writer_;
  std::shared_ptr<logging::Hook> file_;  // null: the line goes to sink_
  logging::Sink* sink_ = nullptr;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace tarnwell::proxy
