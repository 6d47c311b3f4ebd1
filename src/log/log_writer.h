#pragma once

// The log writer: the one background thread that does the blocking output of the loggers (opening,
// writing and closing log files, syslog sends, writes to standard error), so that a thread that
// logs (an event-loop worker) never waits on a system call or on a lock held across one. Callers
// format their entry and hand the bytes to a bounded queue under a short lock; when the queue is
// full the entry is dropped and counted, and the writer reports the count on its report sink, in a
// line of its own, once it has caught up. Entries are delivered whole and in the order they were
// queued. Thread-safe; the process-wide instance lives until the process ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace tarnwell::logging {

// One entry as the writer delivers it: the outputs' bytes, made on the caller's thread.
struct QueuedEntry {
  struct ForHook {
    std::shared_ptr<Hook> hook;  // keeps the output alive while the entry waits
    Rendered rendered;
  };
  // Delivered in this order; the first that fails ends the list, as Logger::Emit documents.
  std::vector<ForHook> hooks;
  Sink* sink = nullptr;  // written after the hooks when not null; must outlive the entry
  std::string line;
  // May wait up to kPatientWait for others to join its batch (an access log line): a steady
  // trickle of such entries then costs one wake-up and one delivery per batch, not per entry.
  bool patient = false;
};

inline constexpr std::chrono::milliseconds kPatientWait{20};

struct WriterLimits {
  std::size_t entries = 8192;            // entries waiting at most
  std::size_t bytes = 16 * 1024 * 1024;  // bytes of text waiting at most
  std::chrono::milliseconds patientWait = kPatientWait;  // how long patient entries wait
};

class LogWriter {
 public:
  // Starts the thread. `reports` takes the diagnostics the writer itself makes (a hook that
  // failed, dropped entries).
  explicit LogWriter(Sink& reports, WriterLimits limits = {});
  // Delivers what is queued, then stops and joins the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // The process-wide writer, made (and its thread started) on first use; never destroyed, so that
  // a thread still logging while the process exits finds it.
  static LogWriter& Instance();

  // Queues an entry; gives false when the queue is full and the entry was dropped (and counted).
  bool Push(QueuedEntry entry);
  // Waits until everything queued before the call has been delivered, and the dropped entries
  // reported, for at most `limit`; gives false when the limit ran out first.
  bool Flush(std::chrono::milliseconds limit);
  // Entries dropped since the start, every caller's together (for the metrics).
  uint64_t Dropped();

 private:
  void Run();
  void DeliverAll(std::deque<QueuedEntry>& batch);
  void ReportDropped(uint64_t count);

  Sink& reports_;
  const WriterLimits limits_;
  std::mutex mu_;
  std::condition_variable wake_;  // the writer: work or stop
  std::condition_variable done_;  // Flush: delivered_ moved
  std::deque<QueuedEntry> queue_;
  std::size_t queuedBytes_ = 0;
  uint64_t pushed_ = 0;     // entries queued since the start
  uint64_t delivered_ = 0;  // of those, delivered (in order)
  uint64_t dropped_ = 0;    // entries dropped since the start
  uint64_t reported_ = 0;   // of those, reported
  bool stop_ = false;
  bool idle_ = false;          // the writer waits for work: the next Push wakes it
  std::size_t impatient_ = 0;  // queued entries that are not patient
  bool patientWait_ = false;   // the writer waits for company of patient entries
  std::thread thread_;
};

}  // namespace tarnwell::logging
