// The configuration loader from bytes: ParseYaml ends (no crash, no hang, no runaway memory) with
// either a mapping or the "While parsing config: " error, and the registry built over the result
// answers reads of known keys, of every top-level key of the file, and of stored values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.h"
#include "proxy/config.h"

namespace {

namespace config = tarnwell::config;
using tarnwell::fuzz::Show;

// Larger inputs add nothing the mutator cannot reach with small ones and make each run slow.
constexpr std::size_t kMaxInput = 64 * 1024;

constexpr std::string_view kKnownKeys[] = {
    "agent.connect",
    "agent.pool_initial_connections",
    "agent.pool_max_connections",
    "agent.error_log_interval",
    "forward.host",
    "forward.port",
    "proxy.listen",
    "proxy.port",
    "proxy.expose.enabled",
    "proxy.expose.debug",
    "proxy.passthrough_when_unavailable",
    "log.file.level",
    "log.syslog",
    "log.syslog.network",
    "instance_name",
    "PROXY.Port",
    "",
    ".",
    "a..b",
};

bool SameValue(const config::Value& a, const config::Value& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* d = std::get_if<double>(&a.v)) {
    const double e = std::get<double>(b.v);
    return *d == e || (*d != *d && e != e);
  }
  return config::ToText(a) == config::ToText(b);
}

// Values in the tree, the root included; stops counting past `cap`.
std::size_t CountValues(const config::Value& value, std::size_t cap) {
  std::size_t n = 1;
  if (const auto* list = std::get_if<config::Value::List>(&value.v)) {
    for (const auto& item : *list) {
      if (n > cap) break;
      n += CountValues(item, cap - n);
    }
  } else if (const auto* map = value.AsMap()) {
    for (const auto& [key, item] : *map) {
      if (n > cap) break;
      n += CountValues(item, cap - n);
    }
  }
  return n;
}

// Every read ends and agrees with the others: set keys read as their value, unset keys as zero.
void ReadKey(const config::Registry& registry, std::string_view key) {
  const config::Value* found = registry.Find(key);
  const std::string text = registry.GetString(key);
  const int64_t number = registry.GetInt(key);
  const bool flag = registry.GetBool(key);
  FUZZ_CHECK(registry.IsSet(key) == (found != nullptr), "key " + Show(key));
  if (found == nullptr) {
    FUZZ_CHECK(text.empty() && number == 0 && !flag, "unset key " + Show(key));
    return;
  }
  FUZZ_CHECK(!found->IsNull(), "key " + Show(key) + " found a null");
  FUZZ_CHECK(text == config::ToText(*found), "key " + Show(key));
  FUZZ_CHECK(number == config::ToInt(*found), "key " + Show(key));
  FUZZ_CHECK(flag == config::ToBool(*found), "key " + Show(key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  config::ParseResult parsed = config::ParseYaml(text);
  if (!parsed) {
    const std::string& error = parsed.error().text;
    FUZZ_CHECK(error.starts_with("While parsing config: "), error);
    return 0;
  }

  // Aliases may repeat a node, but no sensible file expands to a hundred values per byte: past
  // that, aliases of aliases are multiplying (a few hundred bytes can ask for billions of values,
  // which is a hang and then an exhausted memory, not a configuration).
  const std::size_t cap = 100 * size + 1000;
  const std::size_t values = CountValues(config::Value(*parsed), cap);
  FUZZ_CHECK(values <= cap, "a document of " + std::to_string(size) +
                                " bytes expanded to more than " + std::to_string(cap) + " values");

  const config::Value::Map file = *parsed;
  config::Registry registry(std::move(*parsed));
  for (const std::string_view key : kKnownKeys) ReadKey(registry, key);

  // A top-level key of the file, dots and all, reads exactly its own value: the whole key is the
  // first join tried.
  std::size_t visited = 0;
  for (const auto& [key, value] : file) {
    if (++visited > 64) break;
    for (const char c : key) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "key not folded: " + Show(key));
    ReadKey(registry, key);
    if (value.IsNull()) continue;
    const config::Value* found = registry.Find(key);
    FUZZ_CHECK(found != nullptr && SameValue(*found, value), "top-level key " + Show(key));
    const config::View view = registry.Sub(key);
    for (std::string_view sub : {"port", "enabled", "level"}) {
      // The view of the empty prefix is the whole registry.
      const std::string full = key.empty() ? std::string(sub) : key + "." + std::string(sub);
      FUZZ_CHECK(view.GetString(sub) == registry.GetString(full), "view of " + Show(key));
      FUZZ_CHECK(view.IsSet(sub) == registry.IsSet(full), "view of " + Show(key));
    }
  }

  // The stored layer is consulted before the file.
  registry.Store("proxy.port", config::Value("10302"));
  FUZZ_CHECK(registry.GetString("proxy.port") == "10302", "stored value not read back");
  FUZZ_CHECK(registry.GetInt("PROXY.PORT") == 10302, "stored value not read back");
  return 0;
}
