#include "web/http/chunk_line.h"

#include <charconv>

namespace tarnwell::web {

std::size_t WriteHexChunkSize(char* out, std::size_t n) {
  char* end = std::to_chars(out, out + kMaxChunkSizeLine - 2, n, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return static_cast<std::size_t>(end - out);
}

void AppendHexChunkSize(std::string& out, std::size_t n) {
  char buf[kMaxChunkSizeLine];
  out.append(buf, WriteHexChunkSize(buf, n));
}

}  // namespace tarnwell::web
