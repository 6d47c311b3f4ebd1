#include "proxy/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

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

namespace tarnwell::config {
namespace {

constexpr std::string_view kBaseName = "proxy";
constexpr std::array<std::string_view, 8> kExtensions = {"json",       "toml",  "yaml", "yml",
                                                         "properties", "props", "prop", "hcl"};
constexpr std::string_view kCannotRead = "cannot read config file: ";
constexpr std::string_view kSyslogIncomplete =
    "The log.syslog configuration directive requires correct \"network\", \"address\" and "
    "\"level\" subkeys to be set.";

std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::string folded = FoldCase(key);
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

// ---- YAML 1.1 typing of plain scalars ----

bool IsTrueWord(std::string_view s) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

bool IsFalseWord(std::string_view s) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Accumulates digits of the given base into a magnitude; underscores are skipped when allowed.
// False on a foreign character, on no digit at all, or when the magnitude exceeds 2^64-1.
bool AccumulateDigits(std::string_view digits, int base, bool allowUnderscore, uint64_t& out) {
  uint64_t value = 0;
  bool any = false;
  for (char c : digits) {
    if (c == '_' && allowUnderscore) continue;
    int d = DigitValue(c);
    if (d >= base) return false;
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                    static_cast<uint64_t>(base)) {
      return false;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any = true;
  }
  out = value;
  return any;
}

std::optional<int64_t> ApplySign(bool negative, uint64_t magnitude) {
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    if (magnitude == kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// YAML 1.1 integers: [-+]? then 0b binary, 0x hexadecimal, 0 octal or decimal, with underscores.
// A number beyond the 64-bit range is not an integer (it stays text rather than lose digits).
std::optional<int64_t> ResolveInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  bool ok;
  if (s.starts_with("0b")) {
    ok = AccumulateDigits(s.substr(2), 2, true, magnitude);
  } else if (s.starts_with("0x")) {
    ok = AccumulateDigits(s.substr(2), 16, true, magnitude);
  } else if (s[0] == '0') {
    ok = AccumulateDigits(s, 8, true, magnitude);
  } else if (s[0] >= '1' && s[0] <= '9') {
    ok = AccumulateDigits(s, 10, true, magnitude);
  } else {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return ApplySign(negative, magnitude);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// YAML 1.1 floats: .inf/.nan forms, or digits (underscores allowed) with a fraction and/or an
// exponent; "1.2.3" or a lone "." stay text.
std::optional<double> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  bool signedForm = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    signedForm = true;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (!signedForm && (body == ".nan" || body == ".NaN" || body == ".NAN")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::string cleaned;
  size_t i = 0;
  bool mantissaDigit = false;
  bool fraction = false;
  bool exponent = false;
  if (i < body.size() && body[i] == '_') return std::nullopt;
  for (; i < body.size() && (IsDigit(body[i]) || body[i] == '_'); ++i) {
    if (body[i] == '_') continue;
    cleaned += body[i];
    mantissaDigit = true;
  }
  if (i < body.size() && body[i] == '.') {
    fraction = true;
    cleaned += '.';
    for (++i; i < body.size() && (IsDigit(body[i]) || body[i] == '_'); ++i) {
      if (body[i] == '_') continue;
      cleaned += body[i];
      mantissaDigit = true;
    }
  }
  if (!mantissaDigit) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exponent = true;
    cleaned += 'e';
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) cleaned += body[i++];
    size_t digitsStart = i;
    for (; i < body.size() && IsDigit(body[i]); ++i) cleaned += body[i];
    if (i == digitsStart) return std::nullopt;
  }
  if (i != body.size() || (!fraction && !exponent)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value);
  if (ec != std::errc() || end != cleaned.data() + cleaned.size()) return std::nullopt;
  return negative ? -value : value;
}

Value ResolvePlain(const std::string& s) {
  if (IsNullWord(s)) return Value();
  if (IsTrueWord(s)) return Value(true);
  if (IsFalseWord(s)) return Value(false);
  if (auto i = ResolveInt(s)) return Value(*i);
  if (auto d = ResolveFloat(s)) return Value(*d);
  return Value(s);
}

bool IsResolvableTag(const std::string& tag) {
  // "?" marks a plain scalar; the core scalar tags ask for the same resolution explicitly.
  return tag == "?" || tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
         tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
}

// ---- YAML tree to Value tree ----

class Converter {
 public:
  static constexpr size_t kMaxDepth = 1000;

  // `maxValues`: aliases of aliases can ask a few hundred bytes to expand into billions of
  // values; past this many the document is refused rather than exhausting memory.
  explicit Converter(std::size_t maxValues) : maxValues_(maxValues) {}

  Value Convert(const YAML::Node& node) {
    if (++values_ > maxValues_) {
      if (!tooLarge_) {
        tooLarge_ = true;
        Problem(node,
                "aliases expand the document beyond " + std::to_string(maxValues_) + " values");
      }
      return Value();
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return Value();
      case YAML::NodeType::Scalar:
        if (IsResolvableTag(node.Tag())) return ResolvePlain(node.Scalar());
        return Value(node.Scalar());
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        break;
    }
    // Aliases can nest a tree deeper than the parser allows, or make a node contain itself; either
    // would exhaust the stack here.
    if (ancestors_.size() >= kMaxDepth) {
      Problem(node, "the document nests deeper than " + std::to_string(kMaxDepth) + " levels");
      return Value();
    }
    for (const YAML::Node& ancestor : ancestors_) {
      if (ancestor.is(node)) {
        Problem(node, "an alias refers to a node that contains it");
        return Value();
      }
    }
    ancestors_.push_back(node);
    Value result = node.IsSequence() ? Value(ConvertList(node)) : Value(ConvertMap(node));
    ancestors_.pop_back();
    return result;
  }

  const std::vector<std::string>& problems() const { return problems_; }

 private:
  Value::Map ConvertMap(const YAML::Node& node) {
    Value::Map map;
    std::vector<YAML::Node> merges;
    for (const auto& pair : node) {
      const YAML::Node& key = pair.first;
      if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<") {
        merges.push_back(pair.second);
        continue;
      }
      if (!key.IsScalar() && !key.IsNull()) {
        Problem(key, std::string("a mapping key must be a scalar, not a ") +
                         (key.IsMap() ? "mapping" : "list"));
        continue;
      }
      // Later keys replace earlier ones, also when they differ only in letter case.
      map[FoldCase(key.IsScalar() ? key.Scalar() : "")] = Convert(pair.second);
    }
    // YAML 1.1 merge keys: explicit keys win, then earlier merged mappings over later ones.
    for (const YAML::Node& merge : merges) {
      if (merge.IsMap()) {
        MergeInto(map, merge);
      } else if (merge.IsSequence()) {
        for (const YAML::Node& item : merge) {
          if (!item.IsMap()) {
            Problem(item, "a merge key needs a mapping or a list of mappings");
            continue;
          }
          MergeInto(map, item);
        }
      } else {
        Problem(merge, "a merge key needs a mapping or a list of mappings");
      }
    }
    return map;
  }

  Value::List ConvertList(const YAML::Node& node) {
    Value::List list;
    for (const YAML::Node& item : node) list.push_back(Convert(item));
    return list;
  }

  void MergeInto(Value::Map& map, const YAML::Node& source) {
    Value merged = Convert(source);
    if (const Value::Map* m = merged.AsMap()) {
      for (const auto& [k, v] : *m) map.try_emplace(k, v);
    }
  }

  void Problem(const YAML::Node& node, std::string text) {
    problems_.push_back("line " + std::to_string(node.Mark().line + 1) + ": " + std::move(text));
  }

  std::vector<YAML::Node> ancestors_;
  std::vector<std::string> problems_;
  std::size_t maxValues_;
  std::size_t values_ = 0;
  bool tooLarge_ = false;
};

std::string KindName(const YAML::Node& node) {
  if (node.IsSequence()) return "list";
  Value v = IsResolvableTag(node.Tag()) ? ResolvePlain(node.Scalar()) : Value(node.Scalar());
  if (std::holds_alternative<bool>(v.v)) return "boolean";
  if (std::holds_alternative<int64_t>(v.v) || std::holds_alternative<double>(v.v)) return "number";
  return "text";
}

std::string UnmarshalErrors(const std::vector<std::string>& problems) {
  std::string text = "yaml: unmarshal errors:";
  for (const auto& p : problems) text += "\n  " + p;
  return text;
}

// ---- Lookup ----

const Value* WalkStored(const Value::Map& map, const std::vector<std::string>& parts) {
  const Value::Map* current = &map;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto it = current->find(parts[i]);
    if (it == current->end()) return nullptr;
    if (i + 1 == parts.size()) return it->second.IsNull() ? nullptr : &it->second;
    current = it->second.AsMap();
    if (current == nullptr) return nullptr;
  }
  return nullptr;
}

// Tries parts[from..end) joined by "." as one key, then ever shorter joins followed by a descent.
const Value* WalkFile(const Value::Map& map, const std::vector<std::string>& parts, size_t from) {
  for (size_t end = parts.size(); end > from; --end) {
    std::string joined = parts[from];
    for (size_t i = from + 1; i < end; ++i) joined += "." + parts[i];
    auto it = map.find(joined);
    if (it == map.end()) continue;
    if (end == parts.size()) {
      if (!it->second.IsNull()) return &it->second;
      continue;
    }
    if (const Value::Map* sub = it->second.AsMap()) {
      if (const Value* found = WalkFile(*sub, parts, end)) return found;
    }
  }
  return nullptr;
}

// ---- Texts ----

std::string DoubleToText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The shortest scientific form carries the shortest round-trip digits; only the exponent is
  // rewritten as a shift of the decimal point.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view expText = sci.substr(e + 1);
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  int point = exponent + 1;  // digits before the decimal point
  int length = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::optional<int64_t> ParseIntText(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  bool ok;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    ok = AccumulateDigits(s.substr(2), 16, false, magnitude);
  } else if (s.size() > 1 && s[0] == '0') {
    ok = AccumulateDigits(s.substr(1), 8, false, magnitude);
  } else {
    ok = AccumulateDigits(s, 10, false, magnitude);
  }
  if (!ok) return std::nullopt;
  return ApplySign(negative, magnitude);
}

// ---- Files ----

// Lexical clean of an absolute path: no repeated separators, no "." elements, ".." resolved
// (and dropped at the root), no trailing separator.
std::string CleanAbsolute(std::string_view path) {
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
    start = slash + 1;
  }
  std::string out;
  for (auto element : elements) {
    out += '/';
    out += element;
  }
  return out.empty() ? "/" : out;
}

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
    cwd.resize(std::strlen(cwd.c_str()));
    path = cwd + "/" + path;
  }
  return CleanAbsolute(path);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

struct ReadResult {
  std::string content;
  std::optional<std::string> error;
};

ReadResult ReadWholeFile(const std::string& path) {
  ReadResult result;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.error = "open " + path + ": " + ErrnoText(errno);
    return result;
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = "read " + path + ": " + ErrnoText(errno);
      result.content.clear();
      break;
    }
    if (n == 0) break;
    result.content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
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
// config file: ".
ParseResult ReadFileLayer(const std::vector<std::string>& directories) {
  for (const auto& dir : directories) {
    for (auto ext : kExtensions) {
      std::string candidate = JoinPath(dir, std::string(kBaseName) + "." + std::string(ext));
      struct stat st;
      if (::stat(candidate.c_str(), &st) != 0) continue;
      ReadResult read = ReadWholeFile(candidate);
      if (read.error) return {{}, read.error};
      return ParseYaml(read.content);
    }
  }
  std::string list = "[";
  for (size_t i = 0; i < directories.size(); ++i) {
    if (i > 0) list += ' ';
    list += directories[i];
  }
  list += ']';
  return {{}, "Config File " + Quote(kBaseName) + " Not Found in " + Quote(list)};
}

struct Default {
  std::string_view key;
  Value value;
};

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
      {"log.file.level", Value("warning")},
  };
  return kDefaults;
}

}  // namespace

// ---- Conversions ----

std::optional<bool> ParseBoolText(std::string_view text) {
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
    return static_cast<int64_t>(*d);
  }
  if (const auto* s = std::get_if<std::string>(&value.v)) return ParseIntText(*s).value_or(0);
  if (const auto* b = std::get_if<bool>(&value.v)) return *b ? 1 : 0;
  return 0;
}

bool ToBool(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value.v)) return *b;
  if (const auto* s = std::get_if<std::string>(&value.v)) return ParseBoolText(*s).value_or(false);
  if (const auto* i = std::get_if<int64_t>(&value.v)) return *i != 0;
  return false;
}

// ---- Registry and View ----

const Value* Registry::Find(std::string_view key) const {
  std::vector<std::string> parts = SplitKey(key);
  if (const Value* stored = WalkStored(stored_, parts)) return stored;
  return WalkFile(file_, parts, 0);
}

std::string Registry::GetString(std::string_view key) const {
  const Value* v = Find(key);
  return v ? ToText(*v) : std::string();
}

int64_t Registry::GetInt(std::string_view key) const {
  const Value* v = Find(key);
  return v ? ToInt(*v) : 0;
}

bool Registry::GetBool(std::string_view key) const {
  const Value* v = Find(key);
  return v ? ToBool(*v) : false;
}

bool Registry::IsSet(std::string_view key) const { return Find(key) != nullptr; }

void Registry::Store(std::string_view key, Value value) {
  std::vector<std::string> parts = SplitKey(key);
  Value::Map* current = &stored_;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Value& next = (*current)[parts[i]];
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

// ---- Parsing ----

ParseResult ParseYaml(std::string_view text) {
  constexpr std::string_view kPrefix = "While parsing config: ";
  ParseResult result;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull() || !root.IsDefined()) return result;
    if (root.IsScalar() && IsResolvableTag(root.Tag()) && IsNullWord(root.Scalar())) return result;
    if (!root.IsMap()) {
      result.error = std::string(kPrefix) +
                     UnmarshalErrors({"line " + std::to_string(root.Mark().line + 1) +
                                      ": the document is a " + KindName(root) + ", not a mapping"});
      return result;
    }
    Converter converter(100 * text.size() + 1000);
    Value converted = converter.Convert(root);
    if (!converter.problems().empty()) {
      result.error = std::string(kPrefix) + UnmarshalErrors(converter.problems());
      return result;
    }
    result.map = std::move(std::get<Value::Map>(converted.v));
  } catch (const YAML::Exception& e) {
    std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    result.error = std::string(kPrefix) + "yaml: " + where + e.msg;
  } catch (const std::exception& e) {
    result.error = std::string(kPrefix) + "yaml: " + e.what();
  }
  return result;
}

// ---- Loading ----

LoadResult loadConfig(const LoadOptions& options) {
  std::vector<std::string> directories;
  directories.reserve(options.directories.size());
  for (const auto& dir : options.directories) directories.push_back(NormaliseDirectory(dir));

  ParseResult file = ReadFileLayer(directories);
  if (file.error) {
    PrintLine(options, std::string(kCannotRead) + *file.error + "\n");
    file.map.clear();
  }
  auto registry = std::make_unique<Registry>(std::move(file.map));

  for (const auto& d : Defaults()) {
    if (!registry->IsSet(d.key)) registry->Store(d.key, d.value);
  }

  if (!registry->IsSet("instance_name")) {
    std::string host;
    if (options.hostNameError) {
      return {nullptr, "could not infer \"instance_name\": " + *options.hostNameError};
    } else if (options.hostName) {
      host = *options.hostName;
    } else {
      char buf[256] = {};
      if (::gethostname(buf, sizeof buf - 1) != 0) {
        return {nullptr, "could not infer \"instance_name\": " + ErrnoText(errno)};
      }
      host = buf;
    }
    registry->Store("instance_name", Value(std::move(host)));
  }

  if (registry->IsSet("log.syslog") &&
      (!registry->IsSet("log.syslog.network") || !registry->IsSet("log.syslog.address") ||
       !registry->IsSet("log.syslog.level"))) {
    return {nullptr, std::string(kSyslogIncomplete)};
  }
  return {std::move(registry), std::nullopt};
}

}  // namespace tarnwell::config
