#include "log/log_writer.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <utility>

#include "log/logger_formatter.h"

namespace tarnwell::logging {
namespace {

// How long the exit of the process waits for queued entries.
constexpr std::chrono::milliseconds kExitFlushLimit{5000};

std::atomic<LogWriter*> processWriter{nullptr};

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
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= limits_.entries || queuedBytes_ + bytes > limits_.bytes) {
      ++dropped_;
      return false;
    }
    queuedBytes_ += bytes;
    queue_.push_back(std::move(entry));
    ++pushed_;
  }
  wake_.notify_one();
  return true;
}

bool LogWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const uint64_t pushed = pushed_, dropped = dropped_;
  return done_.wait_for(lock, limit, [&] { return delivered_ >= pushed && reported_ >= dropped; });
}

void LogWriter::Run() {
  std::deque<QueuedEntry> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything delivered
    batch.swap(queue_);
    queuedBytes_ = 0;
    lock.unlock();
    for (QueuedEntry& entry : batch) Deliver(entry);
    const uint64_t count = batch.size();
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

void LogWriter::Deliver(QueuedEntry& entry) {
  for (const auto& h : entry.hooks) {
    if (auto err = h.hook->Deliver(h.rendered)) {
      reports_.Write("Failed to fire hook: " + *err + "\n");
      break;
    }
  }
  if (entry.sink != nullptr) {
    if (auto err = entry.sink->Write(entry.line))
      reports_.Write("Failed to write to log, " + *err + "\n");
  }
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
