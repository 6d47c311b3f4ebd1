/*
 * Turns a list of directories into a Registry that answers typed reads. loadConfig cleans the
 * directories, takes the first candidate file that exists, parses it as YAML into the file layer,
 * then fills a separate stored layer with defaults and the host name. Lookups go through Find,
 * which asks the stored layer first and the file second, so a default may be stored only for a key
 * the file leaves unset. The conversions then turn the found value into the type asked for,
 * falling back to an empty text, 0 or false.
 */
#include "proxy/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "base/error_text.h"
#include "base/quote.h"
#include "base/tokens.h"
#include "proxy/config_scalars.h"

namespace tarnwell::config {
namespace {

constexpr std::string_view kBaseName = "proxy";
// The order is the search order within one directory. The extension does not choose a parser:
// ReadFileLayer hands the content to ParseYaml in each case.
constexpr std::array<std::string_view, 8> kExtensions = {"json",       "toml",  "yaml", "yml",
                                                         "properties", "props", "prop", "hcl"};
constexpr std::string_view kCannotRead = "cannot read config file: ";
constexpr std::string_view kSyslogIncomplete =
    "The log.syslog configuration directive requires correct \"network\", \"address\" and "
    "\"level\" subkeys to be set.";

// "Log.File.Level" becomes {"log", "file", "level"}. An empty key still gives one empty part, so
// the result is never empty and Store may call back() on it.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::string folded = LowerAscii(key);
  size_t start = 0;
  while (true) {
    size_t dot = folded.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(folded.substr(start));
      return parts;
    }
    parts.push_back(folded.substr(start, dot - start));
    start = dot + 1;
  }
}

// ---- Lookup ----

const Value* WalkStored(const Value::Map& map, const std::vector<std::string>& parts) {
  const Value::Map* current = &map;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto it = current->find(parts[i]);
    if (it == current->end()) return nullptr;
    // A null at the end of the path counts as unset, which lets Find go on to the file layer.
    if (i + 1 == parts.size()) return it->second.IsNull() ? nullptr : &it->second;
    // A value that is not a mapping cannot be descended into, so a longer key below it is unset
    // here.
    current = it->second.AsMap();
    if (current == nullptr) return nullptr;
  }
  return nullptr;
}

// Tries parts[from..end) joined by "." as one key, then ever shorter joins followed by a descent.
const Value* WalkFile(const Value::Map& map, const std::vector<std::string>& parts, size_t from) {
  // For "log.file.level" this looks up "log.file.level", then "log.file" with "level" inside it,
  // then "log" with "file.level" inside it. Nested and dotted spellings in the file are thus both
  // found, and the longest join wins.
  for (size_t end = parts.size(); end > from; --end) {
    std::string joined = parts[from];
    for (size_t i = from + 1; i < end; ++i) joined += "." + parts[i];
    auto it = map.find(joined);
    if (it == map.end()) continue;
    if (end == parts.size()) {
      if (!it->second.IsNull()) return &it->second;
      // A null under the full key does not end the search; a nested spelling of the same key may
      // still hold a value.
      continue;
    }
    if (const Value::Map* sub = it->second.AsMap()) {
      // A miss inside this section falls through to the next shorter join instead of ending the
      // search.
      if (const Value* found = WalkFile(*sub, parts, end)) return found;
    }
  }
  return nullptr;
}

// ---- Files ----

// Lexical clean of an absolute path: no repeated separators, no "." elements, ".." resolved
// (and dropped at the root), no trailing separator.
std::string CleanAbsolute(std::string_view path) {
  // "/etc//tarnwell/../x/" leaves the elements "etc" and "x" and comes out as "/etc/x". Symbolic
  // links are not consulted. The views point into path, which must outlive the loop below.
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(start, slash - start);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    // With no slash left, slash equals path.size(), so start passes the end and the loop stops.
    start = slash + 1;
  }
  std::string out;
  for (auto element : elements) {
    out += '/';
    out += element;
  }
  return out.empty() ? "/" : out;
}

// With HOME set to "/root", "$HOME/.tarnwell" becomes "/root/.tarnwell"; with HOME unset it
// becomes "/.tarnwell". A relative path is taken from the working directory, and comes back
// unchanged when that directory cannot be determined.
std::string NormaliseDirectory(std::string_view dir) {
  std::string path;
  if (dir.starts_with("$HOME")) {
    const char* home = std::getenv("HOME");
    path = std::string(home ? home : "") + std::string(dir.substr(5));
  } else {
    path = std::string(dir);
  }
  if (!path.starts_with("/")) {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
    // Cuts the zero padding after the terminator, which would otherwise end up in the middle of
    // the joined path.
    cwd.resize(std::strlen(cwd.c_str()));
    path = cwd + "/" + path;
  }
  return CleanAbsolute(path);
}

// A cleaned directory ends with a slash only when it is the root, so "/" gives "/proxy.json" and
// not "//proxy.json".
std::string JoinPath(const std::string& dir, std::string_view name) {
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

// The file's content, or why it could not be read.
Result<std::string> ReadWholeFile(const std::string& path) {
  std::string content;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is kept before the descriptor is released.
      const int error = errno;
      ::close(fd);
      return Fail("read " + path + ": " + ErrnoText(error));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

void PrintLine(const LoadOptions& options, const std::string& line) {
  if (options.stdoutCapture != nullptr) {
    *options.stdoutCapture += line;
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Finds and parses the configuration file; the error is the text that follows "cannot read
// config file: ". `path` receives the file found, whether or not it could be read.
Failure<ParseError> Unread(std::string error) {
  return Fail(ParseError{std::move(error), 0, 0, {}});
}

// The first candidate that stat can see decides the outcome: if it cannot be read or parsed, later
// extensions and directories are not tried. Directory order comes before extension order, so
// proxy.yml in the first directory beats proxy.json in the second.
ParseResult ReadFileLayer(const std::vector<std::string>& directories, std::string& path) {
  for (const auto& dir : directories) {
    for (auto ext : kExtensions) {
      std::string candidate = JoinPath(dir, std::string(kBaseName) + "." + std::string(ext));
      struct stat st;
      if (::stat(candidate.c_str(), &st) != 0) continue;
      // Set before the read, because loadConfig takes an empty path to mean that no file was
      // found.
      path = candidate;
      Result<std::string> read = ReadWholeFile(candidate);
      if (!read) return Unread(std::move(read).error().text);
      return ParseYaml(*read);
    }
  }
  // Two directories are listed as "[/a /b]", separated by a space.
  std::string list = "[";
  for (size_t i = 0; i < directories.size(); ++i) {
    if (i > 0) list += ' ';
    list += directories[i];
  }
  list += ']';
  return Unread("Config File " + Quote(kBaseName) + " Not Found in " + Quote(list));
}

struct Default {
  std::string_view key;
  Value value;
};

// Ports are kept as text while pool sizes are integers. An empty text such as that of
// metrics.listen still counts as set, since only null is unset.
const std::vector<Default>& Defaults() {
  static const std::vector<Default> kDefaults = {
      {"agent.connect", Value("/var/run/tarnwell.sock")},
      {"agent.pool_initial_connections", Value(2)},
      {"agent.pool_max_connections", Value(30)},
      {"agent.error_log_interval", Value(60)},
      {"forward.host", Value("127.0.0.1")},
      {"forward.port", Value("80")},
      {"proxy.listen", Value("127.0.0.1")},
      {"proxy.port", Value("10302")},
      {"proxy.expose.enabled", Value(true)},
      {"proxy.expose.debug", Value(false)},
      {"proxy.passthrough_when_unavailable", Value(true)},
      {"proxy.trust_forwarded_headers", Value(true)},
      {"log.file.level", Value("warning")},
      {"log.access.format", Value("text")},
      {"metrics.listen", Value("")},
  };
  return kDefaults;
}

}  // namespace

// ---- Conversions ----

std::optional<bool> ParseBoolText(std::string_view text) {
  // Only these exact spellings match: "yes", "tRUE" and " true" give nullopt.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

// Null, a list and a mapping all end at the empty text.
std::string ToText(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value.v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&value.v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value.v)) return DoubleToText(*d);
  if (const auto* b = std::get_if<bool>(&value.v)) return *b ? "true" : "false";
  return "";
}

int64_t ToInt(const Value& value) {
  if (const auto* i = std::get_if<int64_t>(&value.v)) return *i;
  if (const auto* d = std::get_if<double>(&value.v)) {
    // Only doubles inside [-2^63, 2^63) convert; NaN fails both comparisons.
    if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0)) return 0;
    // The cast drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. Casting an
    // out-of-range double is undefined behaviour, which is why the range test comes first.
    return static_cast<int64_t>(*d);
  }
  if (const auto* s = std::get_if<std::string>(&value.v)) return ParseIntText(*s).value_or(0);
  if (const auto* b = std::get_if<bool>(&value.v)) return *b ? 1 : 0;
  return 0;
}

// Unlike ToInt, this lets a caller tell a real 0 from a text that is no number. A double outside
// the integer range still counts as a number and gives 0.
std::optional<int64_t> AsNumber(const Value& value) {
  if (std::holds_alternative<int64_t>(value.v) || std::holds_alternative<double>(value.v))
    return ToInt(value);
  if (const auto* s = std::get_if<std::string>(&value.v)) return ParseIntText(*s);
  return std::nullopt;
}

// The integer 2 is true, but the text "2" is false because it is not a boolean spelling. A double
// is false whatever its value.
bool ToBool(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value.v)) return *b;
  if (const auto* s = std::get_if<std::string>(&value.v)) return ParseBoolText(*s).value_or(false);
  if (const auto* i = std::get_if<int64_t>(&value.v)) return *i != 0;
  return false;
}

// ---- Registry and View ----

const Value* Registry::Find(std::string_view key) const {
  // The result points into one of the registry's own maps, so it must not outlive the registry.
  std::vector<std::string> parts = SplitKey(key);
  if (const Value* stored = WalkStored(stored_, parts)) return stored;
  return WalkFile(file_, parts, 0);
}

const Value* Registry::FindInFile(std::string_view key) const {
  // Skips the stored layer, so a default filled in by loadConfig is not mistaken for something the
  // file wrote.
  return WalkFile(file_, SplitKey(key), 0);
}

// The getters call this before the lookup, so reads of unset keys are logged too. Find itself logs
// nothing.
void Registry::Note(std::string_view key, KeyRead::Kind kind) const {
  if (reads_ != nullptr) reads_->push_back({LowerAscii(key), kind});
}

std::string Registry::GetString(std::string_view key) const {
  Note(key, KeyRead::kText);
  const Value* v = Find(key);
  return v ? ToText(*v) : std::string();
}

int64_t Registry::GetInt(std::string_view key) const {
  Note(key, KeyRead::kInteger);
  const Value* v = Find(key);
  return v ? ToInt(*v) : 0;
}

std::optional<int64_t> Registry::GetNumber(std::string_view key) const {
  Note(key, KeyRead::kInteger);
  const Value* v = Find(key);
  return v ? AsNumber(*v) : std::nullopt;
}

bool Registry::GetBool(std::string_view key) const {
  Note(key, KeyRead::kBoolean);
  const Value* v = Find(key);
  return v ? ToBool(*v) : false;
}

bool Registry::IsSet(std::string_view key) const {
  Note(key, KeyRead::kIsSet);
  return Find(key) != nullptr;
}

void Registry::Store(std::string_view key, Value value) {
  std::vector<std::string> parts = SplitKey(key);
  Value::Map* current = &stored_;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Value& next = (*current)[parts[i]];
    // Anything on the way that is not a mapping is replaced by an empty one, losing its old value.
    // The file layer is not touched.
    if (next.AsMap() == nullptr) next = Value(Value::Map{});
    current = std::get_if<Value::Map>(&next.v);
  }
  (*current)[parts.back()] = std::move(value);
}

std::string View::Full(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  return prefix_ + "." + std::string(key);
}

std::string View::GetString(std::string_view key) const { return registry_->GetString(Full(key)); }
int64_t View::GetInt(std::string_view key) const { return registry_->GetInt(Full(key)); }
bool View::GetBool(std::string_view key) const { return registry_->GetBool(Full(key)); }
bool View::IsSet(std::string_view key) const { return registry_->IsSet(Full(key)); }

// ---- Loading ----

LoadResult loadConfig(const LoadOptions& options) {
  std::vector<std::string> directories;
  directories.reserve(options.directories.size());
  for (const auto& dir : options.directories) directories.push_back(NormaliseDirectory(dir));

  std::string path;
  ParseResult file = ReadFileLayer(directories, path);
  std::optional<FileProblem> problem;
  Value::Map layer;
  if (file) {
    layer = std::move(*file);
  } else {
    const ParseError& e = file.error();
    // A missing or unreadable file is not fatal: the line is printed, the layer stays empty and
    // loading goes on with defaults.
    PrintLine(options, std::string(kCannotRead) + e.text + "\n");
    problem = FileProblem{e.text, path.empty(), e.line, e.column, e.reason};
  }
  auto registry = std::make_unique<Registry>(std::move(layer));

  for (const auto& d : Defaults()) {
    // The stored layer hides the file, so storing without the IsSet test would override what the
    // file says.
    if (!registry->IsSet(d.key)) registry->Store(d.key, d.value);
  }

  if (!registry->IsSet("instance_name")) {
    std::string host;
    if (options.hostNameError) {
      return Fail("could not infer \"instance_name\": " + *options.hostNameError);
    } else if (options.hostName) {
      host = *options.hostName;
    } else {
      // The zeroed buffer and the length one short of it keep the name terminated even if it is
      // cut off.
      char buf[256] = {};
      if (::gethostname(buf, sizeof buf - 1) != 0) {
        return Fail("could not infer \"instance_name\": " + ErrnoText(errno));
      }
      host = buf;
    }
    registry->Store("instance_name", Value(std::move(host)));
  }

  // An empty text passes this test, so network may be "" as long as it is written. A null subkey
  // counts as missing and makes the load fail.
  if (registry->IsSet("log.syslog") &&
      (!registry->IsSet("log.syslog.network") || !registry->IsSet("log.syslog.address") ||
       !registry->IsSet("log.syslog.level"))) {
    return Fail(std::string(kSyslogIncomplete));
  }
  return Loaded{std::move(registry), std::move(path), std::move(problem)};
}

}  // namespace tarnwell::config
