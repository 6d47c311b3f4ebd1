#pragma once

// The typing of configuration scalars: the YAML 1.1 resolution of plain scalars (null, booleans,
// integers in any base with underscores, floats) and the text forms the registry's conversions
// read and write. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/config.h"

namespace tarnwell::config {

// A plain scalar as YAML 1.1 types it: null, boolean, integer, float, else text.
Value ResolvePlain(const std::string& s);
// Whether a scalar with this tag is typed as a plain scalar ("?" and the core scalar tags).
bool IsResolvableTag(const std::string& tag);
// "~", "null", "Null", "NULL" and the empty text.
bool IsNullWord(std::string_view s);
// An integer from a text value as reads of integers take it (sign, 0x, leading-0 octal, decimal).
std::optional<int64_t> ParseIntText(std::string_view s);
// A float as text: the shortest form that reads back as the same number.
std::string DoubleToText(double d);

}  // namespace tarnwell::config
