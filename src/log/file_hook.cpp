#include "log/file_hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error_text.h"
#include "base/quote.h"
#include "log/logger_formatter.h"

namespace tarnwell::logging {
namespace {

// Appends entries in the file form to one path, opening and closing the file for every entry so
// that an outside tool may move or remove it.
class FileHook final : public Hook {
 public:
  FileHook(std::string path, Level maxLevel) : path_(std::move(path)), maxLevel_(maxLevel) {}

  std::vector<Level> Levels() const override {
    std::vector<Level> levels;
    for (Level l = 0; l < kLevelCount && l <= maxLevel_; ++l) levels.push_back(l);
    return levels;
  }

  void Render(const Entry& entry, std::string& out) const override {
    fileFormatter().Format(entry, out);
  }

  // Called on its own (Fire), the output writes its failure line at once.
  std::optional<std::string> Deliver(const Rendered& rendered) override {
    std::optional<HookFailure> failed = deliverOne(rendered);
    if (!failed) return std::nullopt;
    // Straight to descriptor 2, as the notice goes out before the report of the failure.
    (void)StderrSink().Write(failed->notice);
    return std::move(failed->error);
  }

  // One open, one write and one close for all of them: what a storm of entries costs in system
  // calls no longer grows with each entry. When the file cannot be opened, each entry is tried
  // on its own, and each failure carries its own "failed to open logfile:" line, which the log
  // writer puts out with that entry.
  void DeliverAll(std::span<const Rendered* const> items,
                  std::span<std::optional<HookFailure>> failures) override {
    if (items.size() == 1) {
      failures[0] = deliverOne(*items[0]);
      return;
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      for (std::size_t i = 0; i < items.size(); ++i) failures[i] = deliverOne(*items[i]);
      return;
    }
    std::size_t size = 0;
    for (const Rendered* r : items) size += r->text.size();
    batch_.clear();
    batch_.reserve(size);
    for (const Rendered* r : items) batch_.append(r->text);
    // Whole entries in one append, as with a single one.
    [[maybe_unused]] const ssize_t n = ::write(fd, batch_.data(), batch_.size());
    ::close(fd);
    if (batch_.capacity() > kKeptBatch) std::string().swap(batch_);
  }

 private:
  static constexpr std::size_t kKeptBatch = 1 << 20;

  std::optional<HookFailure> deliverOne(const Rendered& rendered) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::string err = "open " + path_ + ": " + ErrnoText(errno);
      std::string notice = FormatSlashDate(std::chrono::system_clock::now()) +
                           " failed to open logfile: " + path_ + " " + err + "\n";
      return HookFailure{std::move(err), std::move(notice)};
    }
    // One write in append mode keeps lines of other writers of the file apart; a failure is not
    // reported.
    [[maybe_unused]] const ssize_t n = ::write(fd, rendered.text.data(), rendered.text.size());
    ::close(fd);
    return std::nullopt;
  }

  std::string path_;
  Level maxLevel_;
  std::string batch_;  // used by the log writer's thread alone
};

}  // namespace

Result<std::shared_ptr<Hook>> createFileHook(const FileOutput& file) {
  const auto level = ParseLevel(file.level);
  if (!level) return Fail("not a valid level: " + Quote(file.level));
  return std::shared_ptr<Hook>(std::make_shared<FileHook>(file.path, *level));
}

}  // namespace tarnwell::logging
