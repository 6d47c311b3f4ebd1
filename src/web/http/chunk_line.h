#pragma once

// The lines of chunked transfer coding (RFC 9112 section 7.1) as this system writes them: the
// chunk-size line before each chunk's data, and the last chunk, which the trailer section and
// its blank line follow. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell::web {

// Room for the longest chunk-size line: 16 hexadecimal digits and CR LF.
inline constexpr std::size_t kMaxChunkSizeLine = 18;

// Writes "1a2b\r\n" (the size in hexadecimal, without extensions) to `out`, which has room for
// kMaxChunkSizeLine bytes, and gives its length: for a gathered write that needs no string.
std::size_t WriteHexChunkSize(char* out, std::size_t n);
// The same line, appended to `out`.
void AppendHexChunkSize(std::string& out, std::size_t n);

// The last chunk's size line; the trailer fields, if any, and "\r\n" end the message.
inline constexpr std::string_view kLastChunkLine = "0\r\n";
// The last chunk of a message without trailers: the size line and the blank line.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// What follows each chunk's data.
inline constexpr std::string_view kChunkEnd = "\r\n";

}  // namespace tarnwell::web
