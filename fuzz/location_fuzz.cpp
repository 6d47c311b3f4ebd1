// Redirect locations: an agent's location resolved against a request path, escaped and written as
// the Location header value. The value never holds CR, LF or NUL (it cannot split the response
// head) nor a byte of 0x80 or more; a reference with a scheme or host is passed on unchanged, and
// a relative one becomes a clean absolute path that cannot turn into a reference to another host,
// with the agent's query and fragment as given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/http/field_lines.h"
#include "web/http/headers.h"
#include "web/http/url.h"

namespace {

using tarnwell::fuzz::Show;

// Whether the path part of a resolved location is clean: rooted, no empty, "." or ".." element
// (an empty last element is the kept trailing slash).
bool IsCleanAbsolutePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (element.empty()) return false;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnwell::fuzz::InputSplitter in(data, size);
  // The request path is either the escaped path of a parsed request target, as the proxy hands
  // it on, or raw bytes, which covers whatever a handler may have put into the URL.
  const bool parseTarget = (in.Byte() & 1) != 0;
  const std::string target = in.String();
  const std::string location = in.Rest();
  std::string requestPath = target;
  if (parseTarget) {
    const auto url = tarnwell::web::ParseRequestTarget(target);
    if (!url) return 0;
    requestPath = url->EscapedPath();
  }

  const std::string resolved = tarnwell::web::ResolveLocation(location, requestPath);
  const std::string escaped = tarnwell::web::EscapeNonASCII(resolved);
  const std::string value = tarnwell::web::SanitizeHeaderValue(escaped);
  const std::string context =
      "location " + Show(location) + " against " + Show(requestPath) + " gave " + Show(value);

  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0' && c < 0x80, context);
  }

  // Escaping widens each high byte to three characters and changes nothing else.
  std::size_t high = 0;
  for (const char ch : resolved) high += static_cast<unsigned char>(ch) >= 0x80;
  FUZZ_CHECK(escaped.size() == resolved.size() + 2 * high, context);
  FUZZ_CHECK(value.size() == escaped.size(), context);

  const auto ref = tarnwell::web::ParseReference(location);
  if (!ref || !ref->scheme.empty() || !ref->host.empty()) {
    FUZZ_CHECK(resolved == location, context + ": a non-relative location was changed");
    return 0;
  }
  // Whatever the request path, the result stays on this site: a clean absolute path that no "\"
  // turns into the start of another host (a browser reads "/\h" as "//h"), followed by the
  // agent's own query and fragment.
  FUZZ_CHECK(!resolved.starts_with("//"), context + ": resolved to a network-path reference");
  const std::string_view path = std::string_view(resolved).substr(0, resolved.find_first_of("?#"));
  FUZZ_CHECK(IsCleanAbsolutePath(path), context + ": not a clean absolute path");
  FUZZ_CHECK(path.find('\\') == std::string_view::npos, context + ": a backslash in the path");
  const std::size_t suffix = location.find_first_of("?#");
  if (suffix != std::string::npos)
    FUZZ_CHECK(resolved.ends_with(location.substr(suffix)),
               context + ": query or fragment changed");
  return 0;
}
