#pragma once

// Splitting of network addresses written as host:port. Pure functions.

#include <string>
#include <string_view>

namespace tarnwell {

// Splits "host:port" ("[v6]:port" too); false when there is no port or an unbracketed host
// holds a colon.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

// Splits at the last colon and takes brackets off the host, so an unbracketed IPv6 address with a
// port ("::1:514") is accepted too; false when there is no colon. For addresses of settings.
bool SplitHostPortLoose(std::string_view address, std::string& host, std::string& port);

}  // namespace tarnwell
