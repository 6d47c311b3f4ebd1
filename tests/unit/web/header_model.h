#pragma once

// Header fields as a plain list, for tests that compare a Headers with what it should hold.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "web/http/headers.h"

namespace tarnwell::web::test_fields {

using Model = std::vector<std::pair<std::string, std::string>>;

inline Model Contents(const Headers& h) {
  Model out;
  for (const auto& f : h.Fields()) out.emplace_back(f.name, f.value);
  return out;
}

inline std::size_t Wire(const Model& m) {
  std::size_t n = 0;
  for (const auto& [k, v] : m) n += k.size() + v.size() + 4;
  return n;
}

}  // namespace tarnwell::web::test_fields
