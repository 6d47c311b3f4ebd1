#pragma once

// The texts of errors as error chains show them ("open /x: no such file or directory"): the
// system's texts, and the few texts of our own that several layers give for the same cause.

#include <boost/system/error_code.hpp>
#include <cstring>
#include <string>

namespace tarnwell {

// A wait for a peer that ran past its time limit.
inline constexpr char kTimeoutText[] = "i/o timeout";
// A stream that ended where a message could have begun.
inline constexpr char kEOFText[] = "EOF";
// A stream that ended inside a message.
inline constexpr char kUnexpectedEOFText[] = "unexpected EOF";
// Work given up because the client that asked for it went away.
inline constexpr char kCanceledText[] = "context canceled";

// The system's text for an errno value, lower-cased at its start.
inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The text of an error code: the errno text for system errors, the category's message otherwise
// ("End of file", "Operation canceled" from other categories stay as their library writes them).
inline std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

}  // namespace tarnwell
