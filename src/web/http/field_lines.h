#pragma once

// Header field lines as they go on the wire and as their values are read: values made safe to
// write ("name: value\r\n" can never be split by what a peer sent), and the comma-separated
// token lists of fields such as Connection, Upgrade and Transfer-Encoding. Pure functions.

#include <string>
#include <string_view>

namespace tarnwell::web {

class Headers;

// Replaces CR, LF and NUL with a space, so that a value can never split a header line.
std::string SanitizeHeaderValue(std::string_view value);
// The same, appended to `out` without a copy of its own.
void AppendSanitized(std::string& out, std::string_view value);
// Appends the value with every control byte (0 to 31, tab included) as a space: for values that
// a websocket peer reads, which take no control bytes at all.
void AppendControlsAsSpaces(std::string& out, std::string_view value);

// Appends "name: value\r\n", the value sanitised.
void AppendFieldLine(std::string& out, std::string_view name, std::string_view value);

// Which fields of a name a token test reads.
enum class TokenScope {
  kEveryField,  // any field of the name
  kFirstField,  // the first field of the name only, as the websocket upgrade test reads them
};

// Whether a value of the named field, read as a comma-separated list, holds the token (case
// aside).
bool HasToken(const Headers& h, std::string_view name, std::string_view token,
              TokenScope scope = TokenScope::kEveryField);

}  // namespace tarnwell::web
