#include "web/client/forward_proxy.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>

#include "base/host_port.h"
#include "base/tokens.h"
#include "web/http/base64.h"

namespace tarnwell::web {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// An IP literal as 4 bytes (IPv4 and IPv4-mapped IPv6) or 16 bytes, so that both spellings of
// one IPv4 address compare equal.
std::optional<std::vector<unsigned char>> IPBytes(std::string_view text) {
  error_code ec;
  const auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) {
    const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  const auto b = v6.to_bytes();
  return std::vector<unsigned char>(b.begin(), b.end());
}

bool IsLoopbackIP(const std::vector<unsigned char>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

// "[v6]" without its brackets; anything else as it stands.
std::string Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string GetEnvAny(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = env(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

std::optional<URL> ParseProxyURL(std::string_view raw) {
  raw = TrimOws(raw);
  if (raw.empty()) return std::nullopt;
  URL url;
  std::string_view rest = raw;
  const auto sep = raw.find("://");
  if (sep == std::string_view::npos) {
    url.scheme = "http";
  } else {
    url.scheme = LowerAscii(raw.substr(0, sep));
    rest = raw.substr(sep + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view hostport = authority;
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.user = std::string(authority.substr(0, at));
    url.hasUser = true;
    hostport = authority.substr(at + 1);
  }
  if (hostport.empty()) return std::nullopt;
  std::string host, port;
  if (SplitHostPort(hostport, host, port)) {
    if (host.empty()) return std::nullopt;
    if (!port.empty() &&
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  url.host = std::string(hostport);
  url.path = std::string(rest.substr(authority.size()));
  return url;
}

ForwardProxy ForwardProxy::FromEnvironment() {
  return FromLookup([](const char* name) -> const char* { return std::getenv(name); });
}

ForwardProxy ForwardProxy::FromLookup(const EnvLookup& env) {
  ForwardProxy fp;
  fp.proxy_ = ParseProxyURL(GetEnvAny(env, "HTTP_PROXY", "http_proxy"));
  const char* method = env("REQUEST_METHOD");
  fp.cgi_ = method != nullptr && *method != '\0';
  fp.ParseNoProxy(GetEnvAny(env, "NO_PROXY", "no_proxy"));
  return fp;
}

bool ForwardProxy::InNetwork(const std::vector<unsigned char>& ip, const NoProxyRule& rule) {
  if (ip.size() != rule.ip.size()) return false;
  int bits = rule.prefixBits;
  for (std::size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((ip[i] & mask) != (rule.ip[i] & mask)) return false;
  }
  return true;
}

void ForwardProxy::ParseNoProxy(std::string_view list) {
  ForEachListElement(list, [&](std::string_view element) {
    if (bypassAll_) return;
    const std::string entry = LowerAscii(element);
    if (entry == "*") {
      bypassAll_ = true;
      return;
    }
    NoProxyRule rule;
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const auto ip = IPBytes(std::string_view(entry).substr(0, slash));
      const std::string bits = entry.substr(slash + 1);
      if (!ip || bits.empty() || bits.size() > 3 ||
          !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return;
      rule.kind = NoProxyRule::Kind::kNetwork;
      rule.prefixBits = std::stoi(bits);
      // An IPv4 network written in IPv6 form ("::ffff:10.0.0.0/104") counts 96 bits less.
      if (ip->size() == 4 && entry.find(':') != std::string::npos) rule.prefixBits -= 96;
      if (rule.prefixBits < 0 || rule.prefixBits > static_cast<int>(ip->size() * 8)) return;
      rule.ip = *ip;
      rules_.push_back(std::move(rule));
      return;
    }
    std::string host;
    if (!SplitHostPort(entry, host, rule.port)) {
      host = Unbracketed(entry);
    }
    if (host.empty()) return;
    if (auto ip = IPBytes(host)) {
      rule.kind = NoProxyRule::Kind::kIP;
      rule.ip = std::move(*ip);
      rules_.push_back(std::move(rule));
      return;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.front() != '.') {
      rule.matchBare = true;
      host.insert(0, 1, '.');
    }
    rule.kind = NoProxyRule::Kind::kDomain;
    rule.domain = std::move(host);
    rules_.push_back(std::move(rule));
  });
}

// Whether a request to `address` (host:port) goes through the proxy.
bool ForwardProxy::UseProxy(const std::string& address) const {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    host = address;
    port = "80";
    host = Unbracketed(host);  // "[::1]" without a port is still an IP literal
  }
  host = LowerAscii(TrimOws(host));
  if (host == "localhost") return false;
  const auto ip = IPBytes(host);
  if (ip && IsLoopbackIP(*ip)) return false;
  if (bypassAll_) return false;
  for (const NoProxyRule& rule : rules_) {
    switch (rule.kind) {
      case NoProxyRule::Kind::kIP:
        if (ip && *ip == rule.ip && (rule.port.empty() || rule.port == port)) return false;
        break;
      case NoProxyRule::Kind::kNetwork:
        if (ip && InNetwork(*ip, rule)) return false;
        break;
      case NoProxyRule::Kind::kDomain:
        if ((host.ends_with(rule.domain) ||
             (rule.matchBare && std::string_view(host) == rule.domain.substr(1))) &&
            (rule.port.empty() || rule.port == port))
          return false;
        break;
    }
  }
  return true;
}

ProxyChoice ForwardProxy::Choose(const std::string& address) const {
  ProxyChoice choice;
  if (!proxy_ || !UseProxy(address)) return choice;
  choice.proxy = proxy_;
  choice.refused = cgi_;
  return choice;
}

Result<std::optional<URL>, TransportError> ProxyToUse(const ProxyChoice& choice) {
  if (choice.refused)
    return Fail(
        TransportError{FailureKind::kOther, "refusing to use HTTP_PROXY value in CGI environment"});
  if (choice.proxy && choice.proxy->scheme != "http")
    return Fail(TransportError{FailureKind::kOther, "proxyconnect: unsupported proxy scheme \"" +
                                                        choice.proxy->scheme + "\""});
  return choice.proxy;
}

ProxyChoice ProxyForAddress(const std::string& address) {
  return ForwardProxy::FromEnvironment().Choose(address);
}

std::string ProxyDialAddress(const URL& proxy) {
  std::string host, port;
  if (SplitHostPort(proxy.host, host, port) && !port.empty()) return proxy.host;
  const std::string bare =
      proxy.host.ends_with(":") ? proxy.host.substr(0, proxy.host.size() - 1) : proxy.host;
  return bare + ":" + (proxy.scheme == "https" ? "443" : "80");
}

std::string ProxyAuthorization(const URL& proxy) {
  if (!proxy.hasUser) return {};
  std::string_view info = proxy.user;
  const auto colon = info.find(':');
  const std::string_view rawUser = info.substr(0, colon);
  const std::string_view rawPass =
      colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
  const std::string user = Unescape(rawUser).value_or(std::string(rawUser));
  const std::string pass = Unescape(rawPass).value_or(std::string(rawPass));
  return "Basic " + Base64(user + ":" + pass);
}

std::string ProxyConnectRequest(const std::string& address, const URL& proxy) {
  std::string out = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n";
  if (const std::string auth = ProxyAuthorization(proxy); !auth.empty()) {
    out.append("Proxy-Authorization: ");
    out.append(auth);
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace tarnwell::web
