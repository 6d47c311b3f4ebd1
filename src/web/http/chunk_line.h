#pragma once

// The lines of chunked transfer coding (RFC 9112 section 7.1) as this system writes them: the
// chunk-size line before each chunk's data, and the last chunk, which the trailer section and
// its blank line follow. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell::web {

// "1a2b\r\n": the size in hexadecimal, without extensions.
void AppendHexChunkSize(std::string& out, std::size_t n);

// The last chunk's size line; the trailer fields, if any, and "\r\n" end the message.
inline constexpr std::string_view kLastChunkLine = "0\r\n";

}  // namespace tarnwell::web
