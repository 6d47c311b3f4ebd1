#include "web/http/url.h"

#include <cstddef>

namespace tarnwell::web {
namespace {

// Which component a byte is escaped or validated for; each allows a different set of bytes raw.
enum class Part { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool ContainsControl(std::string_view s) {
  for (unsigned char c : s)
    if (IsControl(c)) return true;
  return false;
}

bool OneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(c) || OneOf(c, "-_.~")) return false;
  // Sub-delims of a reg-name, ":" of the port, "[" "]" of an IP literal; "<" ">" '"' are let
  // through because a host cannot percent-encode ASCII, so escaping them would make the host
  // unparsable rather than safe.
  if ((part == Part::kHost || part == Part::kZone) && OneOf(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (OneOf(c, "$&+,/:;=?@")) {
    switch (part) {
      // The path is handled as a whole, so "/", ";" and "," need no escaping either.
      case Part::kPath:
        return c == '?';
      case Part::kUserPassword:
        return OneOf(c, "@/?:");
      case Part::kFragment:
        return false;
      default:
        return true;
    }
  }
  return !(part == Part::kFragment && OneOf(c, "!()*"));
}

std::optional<std::string> UnescapeAs(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      const bool pct25 = s.substr(i, 3) == "%25";
      // A host may percent-encode only non-ASCII bytes, except "%25" that opens an IPv6 zone.
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && !pct25) return std::nullopt;
      // A zone may escape only what it could also hold raw (and the space some systems use).
      if (part == Part::kZone && !pct25 && v != ' ' && ShouldEscape(v, Part::kHost))
        return std::nullopt;
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && ShouldEscape(c, part))
      return std::nullopt;
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// Percent-escapes the bytes `escape` picks, with the hex digits of `hex` (upper or lower case).
template <class Pred>
std::string PercentEscape(std::string_view s, const char (&hex)[17], Pred&& escape) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (escape(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EscapeAs(std::string_view s, Part part) {
  return PercentEscape(s, "0123456789ABCDEF",
                       [part](unsigned char c) { return ShouldEscape(c, part); });
}

// Whether `s` may stand as a path's escaped form as is: every byte is allowed raw or escaped.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    // Sub-delims, ":" and "@" are path characters; "[" and "]" are not, but browsers leave them
    // alone; "%" opens an escape that decoding has already checked.
    if (OneOf(c, "!$&'()*+,;=:@[]%")) continue;
    if (ShouldEscape(c, Part::kPath)) return false;
  }
  return true;
}

struct SchemeSplit {
  bool error = false;
  std::string_view scheme;
  std::string_view rest;
};

// A scheme is a letter followed by letters, digits, "+", "-" or ".", ended by ":". Anything else
// before the first ":" means the text has no scheme; a leading ":" is an error.
SchemeSplit SplitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {false, {}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return {true, {}, {}};
      return {false, raw.substr(0, i), raw.substr(i + 1)};
    }
    return {false, {}, raw};
  }
  return {false, {}, raw};
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    // The zone of an IPv6 literal, introduced by "%25", has escaping rules of its own.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = UnescapeAs(host.substr(0, zone), Part::kHost);
      auto h2 = UnescapeAs(host.substr(zone, close - zone), Part::kZone);
      auto h3 = UnescapeAs(host.substr(close), Part::kHost);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return UnescapeAs(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s)
    if (!IsAlnum(c) && !OneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  return true;
}

bool ParseAuthority(std::string_view authority, URL& url) {
  const std::size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  url.host = std::move(*host);
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return false;
  // Name and password are checked separately, so a ":" between them is never an escape issue.
  const std::size_t colon = userinfo.find(':');
  if (!UnescapeAs(userinfo.substr(0, colon), Part::kUserPassword)) return false;
  if (colon != std::string_view::npos &&
      !UnescapeAs(userinfo.substr(colon + 1), Part::kUserPassword))
    return false;
  url.user = std::string(userinfo);
  url.hasUser = true;
  return true;
}

bool SetPath(std::string_view escaped, URL& url) {
  auto path = UnescapeAs(escaped, Part::kPath);
  if (!path) return false;
  url.path = std::move(*path);
  // The received form is kept only when it says something the default escaping would not
  // (an escaped "/" for instance) and could itself be sent as is.
  if (escaped != EscapeAs(url.path, Part::kPath) && ValidEncodedPath(escaped))
    url.rawPath = std::string(escaped);
  return true;
}

// The shared parser. A request target (`viaRequest`) must be an absolute path or carry a scheme,
// and "//" at its start is a path, not an authority.
std::optional<URL> Parse(std::string_view raw, bool viaRequest) {
  if (ContainsControl(raw)) return std::nullopt;
  if (raw.empty() && viaRequest) return std::nullopt;
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  const SchemeSplit split = SplitScheme(raw);
  if (split.error) return std::nullopt;
  url.scheme = std::string(split.scheme);
  for (char& c : url.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  std::string_view rest = split.rest;
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    if (viaRequest) return std::nullopt;
    // "cache_object:foo/bar" is not a relative path: a colon in the first segment would make
    // the reference read as a scheme elsewhere.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }

  if ((!url.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) &&
      rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!ParseAuthority(authority, url)) return std::nullopt;
  }
  if (!SetPath(rest, url)) return std::nullopt;
  return url;
}

// "host:port" as a CONNECT target: no path, no query, a port of digits.
std::optional<URL> ParseAuthorityForm(std::string_view target) {
  if (target.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size())
    return std::nullopt;
  if (target[0] != '[' && target.substr(0, colon).find(':') != std::string_view::npos)
    return std::nullopt;
  auto host = ParseHost(target);
  if (!host) return std::nullopt;
  URL url;
  url.host = std::move(*host);
  return url;
}

}  // namespace

std::string URL::EscapedPath() const {
  if (!rawPath.empty() && ValidEncodedPath(rawPath)) {
    if (auto p = UnescapeAs(rawPath, Part::kPath); p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return EscapeAs(path, Part::kPath);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

std::optional<URL> ParseRequestTarget(std::string_view target) {
  // The request line is split at spaces, so a space inside a target means it was not escaped.
  if (target.find(' ') != std::string_view::npos) return std::nullopt;
  if (ContainsControl(target)) return std::nullopt;
  if (!target.empty() && target[0] != '/' && target != "*") {
    const SchemeSplit split = SplitScheme(target);
    const bool absolute = !split.error && !split.scheme.empty() && split.rest.starts_with("//");
    if (!absolute) {
      if (auto url = ParseAuthorityForm(target)) return url;
    }
  }
  return Parse(target, /*viaRequest=*/true);
}

std::optional<URL> ParseReference(std::string_view ref) {
  if (ContainsControl(ref)) return std::nullopt;
  const std::size_t hash = ref.find('#');
  auto url = Parse(ref.substr(0, hash), /*viaRequest=*/false);
  if (!url) return std::nullopt;
  if (hash != std::string_view::npos) {
    auto fragment = UnescapeAs(ref.substr(hash + 1), Part::kFragment);
    if (!fragment) return std::nullopt;
    url->fragment = std::move(*fragment);
  }
  return url;
}

std::optional<std::string> Unescape(std::string_view s) { return UnescapeAs(s, Part::kPath); }

std::string EscapePath(std::string_view path) { return EscapeAs(path, Part::kPath); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // `out` never shrinks below `dotdot`: the root, or the ".." elements an unrooted path keeps.
  std::size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string ResolveLocation(std::string_view location, std::string_view requestPath) {
  if (auto ref = ParseReference(location); !ref || !ref->scheme.empty() || !ref->host.empty())
    return std::string(location);
  // Only the path is resolved; the query and the fragment are the agent's, as given.
  const std::size_t suffixAt = location.find_first_of("?#");
  const std::string_view path = location.substr(0, suffixAt);
  std::string resolved;
  if (path.empty() || path[0] != '/') {
    // "*" (OPTIONS) and other unrooted paths have no directory of their own.
    const std::string_view base = requestPath.starts_with('/') ? requestPath : "/";
    resolved.append(base.substr(0, base.rfind('/') + 1));
  }
  resolved.append(path);
  const bool trailing = !resolved.empty() && resolved.back() == '/';
  resolved = CleanPath(resolved);
  if (trailing && resolved.back() != '/') resolved += '/';
  // A path segment must not end the path early ("?", "#") nor, read by a browser that takes "\"
  // for "/", open an authority ("/\evil.example"): such bytes from the request path (handed over
  // unescaped) or from the agent's path are escaped, so the location stays on this site.
  resolved = PercentEscape(resolved, "0123456789ABCDEF",
                           [](unsigned char c) { return c == '\\' || c == '?' || c == '#'; });
  if (suffixAt != std::string_view::npos) resolved.append(location.substr(suffixAt));
  return resolved;
}

std::string EscapeNonASCII(std::string_view s) {
  return PercentEscape(s, "0123456789abcdef", [](unsigned char c) { return c >= 0x80; });
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tarnwell::web
