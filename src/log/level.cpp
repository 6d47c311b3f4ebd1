/*
 * Translates between level names, level numbers and syslog severities by way of one constant
 * table.
 */
#include "log/level.h"

#include <array>

#include "base/quote.h"
#include "base/tokens.h"

namespace tarnwell::logging {
namespace {

// Indexed by Level, so the rows must stay in the order of the constants.
constexpr std::array<LevelInfo, kLevelCount> kLevels = {{
    {"panic", "", "PANI", 31, 2, 0},
    {"fatal", "", "FATA", 31, 2, 2},
    {"error", "", "ERRO", 31, 3, 3},
    {"warning", "warn", "WARN", 33, 4, 4},
    {"info", "", "INFO", 34, 6, 6},
    {"debug", "", "DEBU", 37, 7, 7},
}};
constexpr LevelInfo kUnknown = {"unknown", "", "UNKN", 34, -1, 0};

}  // namespace

const LevelInfo& InfoOf(Level level) { return level < kLevelCount ? kLevels[level] : kUnknown; }

std::optional<Level> ParseLevel(std::string_view name) {
  for (Level l = 0; l < kLevelCount; ++l) {
    const LevelInfo& info = kLevels[l];
    if (EqualsIgnoreCase(name, info.name) ||
        (!info.alias.empty() && EqualsIgnoreCase(name, info.alias)))
      return l;
  }
  return std::nullopt;
}

// Uses namedSeverity, not severity: "panic" gives 0 here although its entries are sent with 2. On
// error the number is 0 as well, so callers must test error first.
SyslogLevel parseLevelForSyslog(std::string_view text) {
  if (const auto level = ParseLevel(text)) return {kLevels[*level].namedSeverity, std::nullopt};
  return {0, "[logger] not a valid level: " + Quote(text)};
}

}  // namespace tarnwell::logging
