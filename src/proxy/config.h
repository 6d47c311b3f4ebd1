#pragma once

// The configuration registry: defaults stored by loadConfig over the parsed YAML file, read by
// dotted, case-insensitive keys. Built once at start-up on the main thread and read-only
// afterwards, so it has no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tarnwell::config {

// One configuration value: null, boolean, integer, floating number, text, list or mapping.
struct Value {
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;  // keys folded to lower case
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> v;

  Value() = default;
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(int64_t{i}) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Map m) : v(std::move(m)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  const Map* AsMap() const { return std::get_if<Map>(&v); }
};

// The conversions every read applies; a read never fails.
std::string ToText(const Value& value);
int64_t ToInt(const Value& value);
bool ToBool(const Value& value);
// The integer of a value that is a number: an integer, a floating number (as ToInt takes it) or a
// text that parses as one; nullopt for everything else (a boolean, "1s", a list, null).
std::optional<int64_t> AsNumber(const Value& value);

// Parses a boolean text form ("1", "t", "T", "TRUE", "true", "True" and the false forms); nullopt
// for any other text. Shared with the command-line flag parser.
std::optional<bool> ParseBoolText(std::string_view text);

class Registry;

// The keys under one prefix; a relative key k answers what the registry answers for prefix.k.
class View {
 public:
  View(const Registry* registry, std::string prefix)
      : registry_(registry), prefix_(std::move(prefix)) {}
  std::string GetString(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  bool IsSet(std::string_view key) const;

 private:
  std::string Full(std::string_view key) const;
  const Registry* registry_;
  std::string prefix_;
};

// One read of a key, as a read log records it.
struct KeyRead {
  enum Kind { kText, kInteger, kBoolean, kIsSet };
  std::string key;  // folded to lower case
  Kind kind;
};

class Registry {
 public:
  Registry() = default;
  explicit Registry(Value::Map fileLayer) : file_(std::move(fileLayer)) {}

  std::string GetString(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  bool IsSet(std::string_view key) const;
  // The integer read of a key whose value is a number (AsNumber); nullopt when it is unset or is
  // not one.
  std::optional<int64_t> GetNumber(std::string_view key) const;
  // Puts a value into the stored layer, which is consulted before the file.
  void Store(std::string_view key, Value value);
  View Sub(std::string_view key) const { return View(this, std::string(key)); }

  // The value that lookup finds for a key, or nullptr when it is unset (null counts as unset).
  const Value* Find(std::string_view key) const;
  // The same lookup in the file layer alone: what the file wrote for a key.
  const Value* FindInFile(std::string_view key) const;
  const Value::Map& FileLayer() const { return file_; }

  // Appends every later read (the three reads, GetNumber and the is-set test) to `log`; null stops
  // it. The settings' own test uses it to learn which keys they read, and as what.
  void LogReads(std::vector<KeyRead>* log) const { reads_ = log; }

 private:
  void Note(std::string_view key, KeyRead::Kind kind) const;

  Value::Map stored_;
  Value::Map file_;
  mutable std::vector<KeyRead>* reads_ = nullptr;
};

// Where loadConfig looks and what it reads; the defaults are the real ones, tests replace them.
struct LoadOptions {
  std::vector<std::string> directories = {"/etc/tarnwell/", "$HOME/.tarnwell"};
  // Receives the one "cannot read config file: ..." line; standard output when null.
  std::string* stdoutCapture = nullptr;
  // Overrides the host name lookup (for tests); nullopt uses the operating system's.
  std::optional<std::string> hostName;
  // Makes the host name lookup fail with this text (for tests).
  std::optional<std::string> hostNameError;
};

// Why the file layer is empty although a file was looked for.
struct FileProblem {
  std::string text;  // what follows "cannot read config file: "
  bool notFound = false;
  int line = 0, column = 0;  // of a parse error, from 1; 0 when there is no position
  std::string reason;        // of a parse error: the reader's own words, without the position
};

// A configuration that loaded: the registry, and what became of the file.
struct Loaded {
  std::unique_ptr<Registry> registry;  // never null
  std::string path;  // the configuration file found, read or not; empty when there is none
  std::optional<FileProblem> fileProblem;
};
using LoadResult = Result<Loaded>;

LoadResult loadConfig(const LoadOptions& options = {});

// Why a text is not a configuration: the "While parsing config: yaml: ..." text, and where.
struct ParseError {
  std::string text;
  int line = 0, column = 0;  // where the (first) problem is, from 1; 0 when unknown
  std::string reason;        // the problem without "While parsing config: yaml: line N: "
};
using ParseResult = Result<Value::Map, ParseError>;

// Parses YAML text into the file layer: keys folded to lower case, YAML 1.1 scalar typing.
ParseResult ParseYaml(std::string_view text);

}  // namespace tarnwell::config
