#pragma once

#include <cstring>
#include <string>

namespace tarnwell {

// The system's text for an errno value, lower-cased at its start the way error chains read
// ("open /x: no such file or directory").
inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace tarnwell
