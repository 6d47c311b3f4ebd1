#pragma once

// The forward proxy the environment names for backend connections: HTTP_PROXY (or http_proxy)
// and the NO_PROXY (or no_proxy) exceptions, read once into a ForwardProxy, which then answers
// for each backend address. Also the proxy's dial address, its Basic credentials and the CONNECT
// request of a tunnel through it. A
// ForwardProxy is immutable after construction and may be read from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "web/client/backend_error.h"
#include "web/http/url.h"

namespace tarnwell::web {

// The forward proxy for one backend address; nullopt for a direct connection. `refused` is set
// when REQUEST_METHOD is set and a proxy would apply (a CGI environment could have been given the
// variable by a client).
struct ProxyChoice {
  std::optional<URL> proxy;
  bool refused = false;
};

// An environment: the value of a variable, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

class ForwardProxy {
 public:
  // The settings of the process environment.
  static ForwardProxy FromEnvironment();
  // The settings of `env`: the upper-case name wins over the lower-case one unless its value is
  // empty; an empty or malformed HTTP_PROXY means no proxy.
  static ForwardProxy FromLookup(const EnvLookup& env);

  // Whether and through what `address` (host:port; a bare host means port 80) is reached.
  ProxyChoice Choose(const std::string& address) const;

 private:
  struct NoProxyRule {
    enum class Kind { kIP, kNetwork, kDomain } kind = Kind::kDomain;
    std::vector<unsigned char> ip;  // kIP, kNetwork
    int prefixBits = 0;             // kNetwork
    std::string domain;             // kDomain: ".example.com"
    bool matchBare = false;         // kDomain: "example.com" itself matches too
    std::string port;               // empty: any port
  };

  void ParseNoProxy(std::string_view list);
  bool UseProxy(const std::string& address) const;
  static bool InNetwork(const std::vector<unsigned char>& ip, const NoProxyRule& rule);

  std::optional<URL> proxy_;
  bool cgi_ = false;
  bool bypassAll_ = false;
  std::vector<NoProxyRule> rules_;
};

// The proxy to go through for `choice` (nullopt: none), or why it cannot be followed: the choice
// was refused, or the proxy speaks a scheme other than http.
Result<std::optional<URL>, TransportError> ProxyToUse(const ProxyChoice& choice);

// ForwardProxy::FromEnvironment().Choose(address).
ProxyChoice ProxyForAddress(const std::string& address);

// A proxy URL as the environment gives it ("host:port" alone means http); nullopt when it is
// empty or has no usable host or port.
std::optional<URL> ParseProxyURL(std::string_view raw);

// The proxy's host:port, with the scheme's port when the URL names none.
std::string ProxyDialAddress(const URL& proxy);

// The Proxy-Authorization value for the URL's userinfo ("Basic ..."); empty when it has none.
std::string ProxyAuthorization(const URL& proxy);

// The CONNECT request that asks the proxy for a tunnel to `address` (host:port), with Basic
// credentials when the proxy URL names a user.
std::string ProxyConnectRequest(const std::string& address, const URL& proxy);

}  // namespace tarnwell::web
