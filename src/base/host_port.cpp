/*
 * Cuts an address at the colon before the port and copies both parts out. Neither function checks
 * that the host or port is non-empty or that the port is a number, so ":" succeeds with two empty
 * strings.
 */
#include "base/host_port.h"

namespace tarnwell {

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    // For "[::1]:514" close is 4, so the host is the 3 characters from index 1 and the port starts
    // at index 6.
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return true;
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  if (host.find(':') != std::string::npos) return false;  // an IPv6 literal needs brackets
  port = std::string(address.substr(colon + 1));
  return true;
}

bool SplitHostPortLoose(std::string_view address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return true;
}

}  // namespace tarnwell
