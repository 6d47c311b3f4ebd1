#include "log/log_writer.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "log/logger_formatter.h"

namespace tarnwell::logging {
namespace {

// How long the exit of the process waits for queued entries.
constexpr std::chrono::milliseconds kExitFlushLimit{5000};

std::atomic<LogWriter*> processWriter{nullptr};

constexpr std::chrono::milliseconds kGather{2};

std::size_t BytesOf(const QueuedEntry& entry) {
  std::size_t n = entry.line.size();
  for (const auto& h : entry.hooks) n += h.rendered.text.size();
  return n;
}

}  // namespace

LogWriter::LogWriter(Sink& reports, WriterLimits limits) : reports_(reports), limits_(limits) {
  // The writer takes no signals: they stay with the threads that wait for them, and its system
  // calls are not interrupted.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

LogWriter& LogWriter::Instance() {
  static LogWriter* const writer = [] {
    auto* w = new LogWriter(StderrSink());
    processWriter.store(w, std::memory_order_release);
    return w;
  }();
  // Returning from main or calling exit destroys this after the loggers made before it and
  // delivers what is still queued.
  static const struct ExitFlush {
    ~ExitFlush() { writer->Flush(kExitFlushLimit); }
  } exitFlush;
  return *writer;
}

bool LogWriter::Push(QueuedEntry entry) {
  const std::size_t bytes = BytesOf(entry);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= limits_.entries || queuedBytes_ + bytes > limits_.bytes) {
      ++dropped_;
      return false;
    }
    queuedBytes_ += bytes;
    const bool patient = entry.patient;
    if (!patient) ++impatient_;
    queue_.push_back(std::move(entry));
    ++pushed_;
    wake = idle_ || (patientWait_ && !patient);
    idle_ = false;
  }
  // Only an idle writer is woken: while it gathers or delivers, entries just queue up, so a storm
  // of entries costs one wake-up per batch, not one per entry. A patient entry that finds it
  // idle wakes it too, and it then waits for company (Run).
  if (wake) wake_.notify_one();
  return true;
}

bool LogWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const uint64_t pushed = pushed_, dropped = dropped_;
  return done_.wait_for(lock, limit, [&] { return delivered_ >= pushed && reported_ >= dropped; });
}

uint64_t LogWriter::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LogWriter::Run() {
  std::deque<QueuedEntry> batch;
  bool gathering = false;  // the last batch held more than one entry
  std::unique_lock lock(mu_);
  for (;;) {
    idle_ = true;
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    idle_ = false;
    if (queue_.empty()) return;  // stopping, and everything delivered
    if (!stop_ && impatient_ == 0) {
      // Only patient entries: those that come within their wait join this batch. An impatient
      // one queued meanwhile ends the wait.
      patientWait_ = true;
      wake_.wait_for(lock, limits_.patientWait, [&] { return stop_ || impatient_ > 0; });
      patientWait_ = false;
    } else if (!stop_ && gathering) {
      // Entries are coming faster than one at a time: let those of the burst gather into one
      // batch (one open and write of the log file) instead of a wake-up and a delivery each. A
      // line waits at most this long; a lone entry is delivered at once.
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      lock.lock();
    }
    batch.swap(queue_);
    queuedBytes_ = 0;
    impatient_ = 0;
    lock.unlock();
    DeliverAll(batch);
    const uint64_t count = batch.size();
    gathering = count > 1;
    batch.clear();
    lock.lock();
    delivered_ += count;
    // Caught up: the count of what was dropped meanwhile, in a line of its own.
    if (queue_.empty() && dropped_ > reported_) {
      const uint64_t lost = dropped_ - reported_;
      lock.unlock();
      ReportDropped(lost);
      lock.lock();
      reported_ += lost;
    }
    done_.notify_all();
  }
}

// Each entry's hooks in their order (the first that fails ends the entry's list), then its line;
// a hook gets the entries that are due for it together, in queue order. What the failures of an
// entry's hooks write goes out with that entry, right before its line, so that a batch reads as
// its entries one after the other; consecutive lines for one sink between them go out in one
// write.
void LogWriter::DeliverAll(std::deque<QueuedEntry>& batch) {
  const std::size_t n = batch.size();
  std::vector<std::size_t> next(n, 0);  // each entry's next hook
  std::vector<bool> ended(n, false);    // a hook of the entry failed
  std::vector<const Rendered*> items;
  std::vector<std::size_t> owners;
  std::vector<std::optional<HookFailure>> failures;
  std::vector<std::string> reports(n);  // each entry's failure lines
  auto due = [&](std::size_t i) { return !ended[i] && next[i] < batch[i].hooks.size(); };
  // Every entry's hooks are in the order they were added to one logger, so each round delivers
  // one hook to every entry whose next hook it is; the first entry with a hook due names it, which
  // keeps each output's entries in queue order.
  for (std::size_t first = 0; first < n;) {
    if (!due(first)) {
      ++first;
      continue;
    }
    Hook* hook = batch[first].hooks[next[first]].hook.get();
    items.clear();
    owners.clear();
    for (std::size_t i = first; i < n; ++i) {
      if (!due(i) || batch[i].hooks[next[i]].hook.get() != hook) continue;
      items.push_back(&batch[i].hooks[next[i]].rendered);
      owners.push_back(i);
    }
    failures.assign(items.size(), std::nullopt);
    hook->DeliverAll(items, failures);
    for (std::size_t k = 0; k < owners.size(); ++k) {
      ++next[owners[k]];
      if (failures[k]) {
        std::string& r = reports[owners[k]];
        r.append(failures[k]->notice);
        r.append("Failed to fire hook: ").append(failures[k]->error).append("\n");
        ended[owners[k]] = true;
      }
    }
  }
  std::string lines;
  Sink* pending = nullptr;  // the sink of `lines`
  auto writeLines = [&] {
    if (pending != nullptr && !lines.empty()) {
      if (auto err = pending->Write(lines))
        reports_.Write("Failed to write to log, " + *err + "\n");
    }
    lines.clear();
    pending = nullptr;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!reports[i].empty()) {
      writeLines();
      reports_.Write(reports[i]);
    }
    Sink* sink = batch[i].sink;
    if (sink == nullptr) continue;
    if (sink != pending) writeLines();
    pending = sink;
    lines.append(batch[i].line);
  }
  writeLines();
}

void LogWriter::ReportDropped(uint64_t count) {
  reports_.Write(FormatSlashDate(std::chrono::system_clock::now()) + " " + std::to_string(count) +
                 " log entries dropped\n");
}

void QueueStderrLine(std::string line) {
  QueuedEntry entry;
  entry.sink = &StderrSink();
  entry.line = std::move(line);
  LogWriter::Instance().Push(std::move(entry));
}

bool Flush(std::chrono::milliseconds limit) {
  LogWriter* writer = processWriter.load(std::memory_order_acquire);
  return writer == nullptr || writer->Flush(limit);
}

}  // namespace tarnwell::logging
