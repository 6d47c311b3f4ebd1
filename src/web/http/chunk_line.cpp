#include "web/http/chunk_line.h"

#include <charconv>

namespace tarnwell::web {

void AppendHexChunkSize(std::string& out, std::size_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, r.ptr);
  out.append("\r\n");
}

}  // namespace tarnwell::web
