#pragma once

// Quoting of texts for messages and log lines, and UTF-8 counting. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell {

// Appends the text double-quoted: \" \\ \a\b\f\n\r\t\v, \xHH for other controls, DEL and bytes
// of invalid UTF-8, \uHHHH / \UHHHHHHHH for non-printable characters (controls, separators other
// than the ASCII space, format characters, private use, non-characters); everything else as is.
void AppendQuoted(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

// Number of code points in UTF-8 text, each invalid byte counting as one.
std::size_t CountRunes(std::string_view text);

}  // namespace tarnwell
