#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/file_hook.h"
#include "log/log_writer.h"
#include "log/logger.h"
#include "log/logger_formatter.h"
#include "unit/log/logger_memory_sink.h"

namespace tarnwell::logging {
namespace {

// A sink that can be held shut: Write waits at the gate, so the test decides when the writer's
// thread gets on. Fd() may be set to make a logger treat it as a file (written by the writer).
class GatedSink final : public Sink {
 public:
  explicit GatedSink(int fd = -1) : fd_(fd) {}
  int Fd() const override { return fd_; }
  std::optional<std::string> Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    text_.append(line);
    return std::nullopt;
  }
  // Waits (at most 10 s) until a write is held at the gate.
  bool AwaitHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
  std::string text_;
};

// A hook that records what it delivers and fails for the texts it is told to.
class RecordingHook final : public Hook {
 public:
  explicit RecordingHook(std::string name, std::string failOn = "")
      : name_(std::move(name)), failOn_(std::move(failOn)) {}
  std::vector<Level> Levels() const override { return {kError}; }
  void Render(const Entry& entry, std::string& out) const override { out.append(entry.message); }
  std::optional<std::string> Deliver(const Rendered& rendered) override {
    if (rendered.text == failOn_) return name_ + " refused " + rendered.text;
    delivered.push_back(rendered.text);
    return std::nullopt;
  }
  std::vector<std::string> delivered;

 private:
  std::string name_, failOn_;
};

QueuedEntry LineFor(Sink& sink, std::string text) {
  QueuedEntry e;
  e.sink = &sink;
  e.line = std::move(text);
  return e;
}

const std::string kSlashDate = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d";

// A full queue drops what comes next and says how much in one line once the writer has caught up;
// what was queued arrives whole and in order.
TEST(LogWriterTest, FullQueueDropsCountsAndReportsOnceCaughtUp) {
  GatedSink out;
  MemorySink reports;
  {
    LogWriter writer(reports, WriterLimits{.entries = 3, .bytes = 1 << 20});
    ASSERT_TRUE(writer.Push(LineFor(out, "held\n")));
    ASSERT_TRUE(out.AwaitHeld());
    std::vector<bool> accepted;
    for (int i = 1; i <= 5; ++i)
      accepted.push_back(writer.Push(LineFor(out, std::to_string(i) + "\n")));
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(50))) << "the writer is held";
    out.Open();
    ASSERT_TRUE(writer.Flush(std::chrono::seconds(10)));
    EXPECT_EQ(out.Text(), "held\n1\n2\n3\n");
    EXPECT_TRUE(std::regex_match(reports.text, std::regex(kSlashDate + " 2 log entries dropped\n")))
        << reports.text;
    // Nothing dropped since: no further report.
    ASSERT_TRUE(writer.Push(LineFor(out, "6\n")));
    ASSERT_TRUE(writer.Flush(std::chrono::seconds(10)));
    EXPECT_EQ(out.Text(), "held\n1\n2\n3\n6\n");
    EXPECT_EQ(std::count(reports.text.begin(), reports.text.end(), '\n'), 1);
  }

  // The byte limit counts too: an entry that does not fit is dropped, a smaller one still goes.
  GatedSink small;
  small.Open();
  LogWriter writer(reports, WriterLimits{.entries = 100, .bytes = 8});
  EXPECT_FALSE(writer.Push(LineFor(small, "123456789\n")));
  EXPECT_TRUE(writer.Push(LineFor(small, "1234567\n")));
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(10)));
  EXPECT_EQ(small.Text(), "1234567\n");
}

// Patient entries that come one after another wait for each other and go out in one write; an
// ordinary entry queued behind them ends the wait and goes out in the same batch, in order.
TEST(LogWriterTest, PatientEntriesShareOneDelivery) {
  struct CountingSink final : Sink {
    std::optional<std::string> Write(std::string_view line) override {
      std::lock_guard lock(mu);
      writes.emplace_back(line);
      return std::nullopt;
    }
    std::mutex mu;
    std::vector<std::string> writes;
  } out;
  MemorySink reports;
  // A wait far longer than the pushes take, however slow the machine: the lines pushed within it
  // must share one write, and an ordinary entry must end it at once.
  WriterLimits limits;
  limits.patientWait = std::chrono::seconds(2);
  LogWriter writer(reports, limits);
  auto patient = [&](std::string line) {
    QueuedEntry e = LineFor(out, std::move(line));
    e.patient = true;
    return e;
  };
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(writer.Push(patient(std::to_string(i) + "\n")));
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(10)));
  ASSERT_TRUE(writer.Push(patient("4\n")));
  ASSERT_TRUE(writer.Push(LineFor(out, "now\n")));
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(10)));
  std::lock_guard lock(out.mu);
  EXPECT_EQ(out.writes, (std::vector<std::string>{"1\n2\n3\n", "4\nnow\n"}));
}

// The hooks of one entry are delivered in order; the first that fails ends the list for that entry
// (reported as before), and the line is still written.
TEST(LogWriterTest, FailingHookEndsTheListForItsEntryOnly) {
  MemorySink out, reports;
  auto first = std::make_shared<RecordingHook>("first", "b");
  auto second = std::make_shared<RecordingHook>("second");
  LogWriter writer(reports);
  for (std::string text : {"a", "b", "c"}) {
    QueuedEntry e = LineFor(out, text + "\n");
    e.hooks.push_back({first, Rendered{kError, {}, text}});
    e.hooks.push_back({second, Rendered{kError, {}, text}});
    ASSERT_TRUE(writer.Push(std::move(e)));
  }
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(10)));
  EXPECT_EQ(first->delivered, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(second->delivered, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(out.text, "a\nb\nc\n");
  EXPECT_EQ(reports.text, "Failed to fire hook: first refused b\n");
}

// A log file that cannot be opened, with entries that come in one batch: each entry's
// "failed to open logfile:" line, then its "Failed to fire hook:" line, then its own line, entry by
// entry, as standard error shows them when the writer's reports and the lines share it.
TEST(LogWriterTest, FileFailureLinesGoOutWithTheirEntryInABatch) {
  char tmpl[] = "/tmp/tarnwell-writer-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/missing/proxy.log";
  Result<std::shared_ptr<Hook>> file = createFileHook(FileOutput{path, "error"});
  ASSERT_TRUE(file) << file.error().text;
  GatedSink stderrLike;
  {
    LogWriter writer(stderrLike);
    // Held at its first line, the writer finds the next four queued together: one batch.
    ASSERT_TRUE(writer.Push(LineFor(stderrLike, "held\n")));
    ASSERT_TRUE(stderrLike.AwaitHeld());
    for (std::string text : {"a", "b", "c", "d"}) {
      QueuedEntry e = LineFor(stderrLike, text + "\n");
      if (text != "c") e.hooks.push_back({*file, Rendered{kError, {}, text + "\n"}});
      ASSERT_TRUE(writer.Push(std::move(e)));
    }
    stderrLike.Open();
    ASSERT_TRUE(writer.Flush(std::chrono::seconds(10)));
  }
  const std::string failed = kSlashDate + " failed to open logfile: " + path + " open " + path +
                             ": no such file or directory\nFailed to fire hook: open " + path +
                             ": no such file or directory\n";
  const std::regex want("held\n" + failed + "a\n" + failed + "b\nc\n" + failed + "d\n");
  EXPECT_TRUE(std::regex_match(stderrLike.Text(), want)) << stderrLike.Text();
  std::system(("rm -rf " + dir).c_str());
}

// A logger whose sink is a file and blocks does not block the thread that logs: its entries wait
// in the process writer's queue, the overflow is dropped and reported on standard error.
TEST(LogWriterTest, LoggingDoesNotWaitForABlockedSink) {
  ASSERT_TRUE(Flush());
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  GatedSink sink(devNull);
  {
    auto logger = std::make_shared<Logger>(sink, kInfo, &formatter());
    const FieldLogger log(logger);
    log.Error("held");
    ASSERT_TRUE(sink.AwaitHeld());
    const int extra = 10;
    const int total = static_cast<int>(WriterLimits{}.entries) + extra;
    testing::internal::CaptureStderr();
    auto logging = std::async(std::launch::async, [&] {
      for (int i = 0; i < total; ++i) log.Errorf("entry %d", i);
    });
    const bool returned = logging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    sink.Open();
    logging.wait();
    EXPECT_TRUE(returned) << "a logging thread waited for the sink";
    EXPECT_TRUE(Flush(std::chrono::seconds(20)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(
        err, std::regex(kSlashDate + " " + std::to_string(extra) + " log entries dropped\n")))
        << err;
  }
  // In order, whole, the overflow missing.
  std::istringstream lines(sink.Text());
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "ERRO held ");
  int next = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, "ERRO entry " + std::to_string(next) + " ") << "after " << next;
    ++next;
  }
  EXPECT_EQ(next, static_cast<int>(WriterLimits{}.entries));
  ::close(devNull);
}

// Several threads logging to a file at once: every line whole, each thread's lines in its order.
TEST(LogWriterTest, ConcurrentLoggersKeepLinesWholeAndOrdered) {
  char dir[] = "/tmp/tarnwell-writer-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/proxy.log";
  MemorySink sink;
  auto logger = std::make_shared<Logger>(sink, kInfo);
  Result<std::shared_ptr<Hook>> file = createFileHook(FileOutput{path, "info"});
  ASSERT_TRUE(file);
  logger->AddHook(*file);
  const std::string padding(300, 'x');
  const int threads = 4, perThread = 200;
  {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const FieldLogger log(logger, {{"worker", int64_t{t}}});
        for (int i = 0; i < perThread; ++i) log.Infof("n%d-%s", i, padding);
      });
    }
    for (auto& w : workers) w.join();
  }
  ASSERT_TRUE(Flush());
  std::ifstream in(path);
  std::vector<int> next(threads, 0);
  const std::regex want(" level=info msg=n(\\d+)-" + padding + " worker=(\\d)");
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, want)) << line;
    const int t = std::stoi(m[2]);
    ASSERT_EQ(std::stoi(m[1]), next[t]++) << "worker " << t;
  }
  EXPECT_EQ(count, threads * perThread);
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace tarnwell::logging
