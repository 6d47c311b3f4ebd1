#pragma once

// URL tools of the HTTP front: request-target parsing, path escaping, lexical path cleaning, the
// redirect Location (resolution against the request path, escaping of non-ASCII bytes) and HTML
// escaping. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::web {

// A parsed URL, the way a request target or a reference is held.
struct URL {
  std::string scheme;
  std::string opaque;  // e.g. "mailto:x" has opaque "x"
  std::string user;    // userinfo as written, empty when none
  bool hasUser = false;
  std::string host;      // host or host:port
  std::string path;      // decoded
  std::string rawPath;   // the escaped form as received, when it differs from the default escaping
  std::string rawQuery;  // without "?"
  bool forceQuery = false;  // the text ended with a bare "?"
  std::string fragment;

  // The path in escaped form: rawPath when it is a valid escaping of path, else path escaped.
  std::string EscapedPath() const;
  // EscapedPath ("/" when empty), then "?" and the query when there is one or forceQuery.
  std::string RequestURI() const;
};

// Parses a request target (origin form "/p?q", absolute form "http://h/p?q", "*", or authority
// form for CONNECT); nullopt when it is malformed.
std::optional<URL> ParseRequestTarget(std::string_view target);
// Parses a URL reference as a Location is (relative references allowed); nullopt when malformed.
std::optional<URL> ParseReference(std::string_view ref);

// Percent-decodes; nullopt on a malformed escape. In a path, "+" stays "+".
std::optional<std::string> Unescape(std::string_view s);
// Escapes a decoded path with the standard escaping for URL paths.
std::string EscapePath(std::string_view path);

// Lexical cleaning: repeated slashes become one, "." elements go, ".." removes the element before
// it and never climbs above the root; "" gives ".".
std::string CleanPath(std::string_view path);

// The redirect target for an agent's location L answering a request whose URL path, in its
// escaped form (URL::EscapedPath), is `requestPath`: a reference without scheme and host is made
// an absolute path against the request path (directory part, cleaning, trailing slash kept, query
// and fragment kept as given); anything else is unchanged. The escaped form keeps the request's
// own segments: decoded, "/a%3Fb/c" would give a query and "/%5Cevil.example/x" another host. A
// "\", "?" or "#" in the resolved path is escaped, so the result never leaves the site. The
// Location header carries it through EscapeNonASCII; CR, LF and NUL are left to the header writer.
std::string ResolveLocation(std::string_view location, std::string_view requestPath);
// Percent-escapes every byte of value 0x80 or more ("%c3%a9").
std::string EscapeNonASCII(std::string_view s);

// & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string HTMLEscape(std::string_view s);

}  // namespace tarnwell::web
