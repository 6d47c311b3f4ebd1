// The forward proxy chosen from the environment: which variable wins, the NO_PROXY exceptions,
// malformed proxy URLs, and what the dialer makes of the chosen proxy (address, credentials,
// CONNECT request).

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "web/client/forward_proxy.h"
#include "web/http/base64.h"

namespace tarnwell::web {
namespace {

using Env = std::map<std::string, std::string>;

ProxyChoice Choose(const Env& env, const std::string& address) {
  return ForwardProxy::FromLookup([&env](const char* name) -> const char* {
           const auto it = env.find(name);
           return it == env.end() ? nullptr : it->second.c_str();
         })
      .Choose(address);
}

constexpr const char* kProxy = "http://proxy.internal:3128";

struct Case {
  Env env;
  const char* address;
  const char* proxyHost;  // null: direct
};

void Check(const Case& c) {
  std::string trace = c.address;
  for (const auto& [k, v] : c.env) trace += " " + k + "=" + v;
  SCOPED_TRACE(trace);
  const ProxyChoice choice = Choose(c.env, c.address);
  if (c.proxyHost == nullptr) {
    EXPECT_FALSE(choice.proxy) << choice.proxy->host;
  } else {
    ASSERT_TRUE(choice.proxy);
    EXPECT_EQ(choice.proxy->host, c.proxyHost);
  }
}

TEST(EnvProxyTest, WhichVariableWins) {
  const Case cases[] = {
      {{}, "backend.example:80", nullptr},
      {{{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:2"}}, "backend.example:80", "upper:1"},
      {{{"http_proxy", "lower:2"}}, "backend.example:80", "lower:2"},
      // An empty upper-case value counts as unset.
      {{{"HTTP_PROXY", ""}, {"http_proxy", "lower:2"}}, "backend.example:80", "lower:2"},
      // Only the http variable applies: backends are reached over plain HTTP.
      {{{"HTTPS_PROXY", "secure:3"}, {"https_proxy", "secure:3"}}, "backend.example:443", nullptr},
      // NO_PROXY wins over no_proxy; an empty NO_PROXY lets no_proxy apply.
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "other.example"}, {"no_proxy", "backend.example"}},
       "backend.example:80",
       "proxy.internal:3128"},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", ""}, {"no_proxy", "backend.example"}},
       "backend.example:80",
       nullptr},
  };
  for (const Case& c : cases) Check(c);
}

TEST(EnvProxyTest, NoProxyMatching) {
  const Case cases[] = {
      // Loopback is never proxied, whatever NO_PROXY says.
      {{{"HTTP_PROXY", kProxy}}, "localhost:8080", nullptr},
      {{{"HTTP_PROXY", kProxy}}, "LOCALHOST:8080", nullptr},
      {{{"HTTP_PROXY", kProxy}}, "127.0.0.5:8080", nullptr},
      {{{"HTTP_PROXY", kProxy}}, "[::1]:8080", nullptr},
      {{{"HTTP_PROXY", kProxy}}, "[::ffff:127.0.0.1]:8080", nullptr},
      // "*" alone, or anywhere in the list.
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "*"}}, "backend.example:80", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "a.example, *"}}, "backend.example:80", nullptr},
      // A bare domain matches itself and its subdomains, not a longer name ending alike.
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com"}}, "example.com:80", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com"}}, "a.b.example.com:80", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com"}},
       "badexample.com:80",
       "proxy.internal:3128"},
      // A leading dot or "*." matches subdomains only.
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", ".example.com"}}, "a.example.com:80", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", ".example.com"}},
       "example.com:80",
       "proxy.internal:3128"},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "*.example.com"}}, "a.example.com:80", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "*.example.com"}},
       "example.com:80",
       "proxy.internal:3128"},
      // Case is ignored on both sides; blanks around entries too.
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", " Example.COM ,other"}},
       "API.example.com:80",
       nullptr},
      // host:port entries apply to that port only.
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com:8080"}}, "example.com:8080", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com:8080"}},
       "example.com:80",
       "proxy.internal:3128"},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3:8080"}}, "10.1.2.3:8080", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3:8080"}},
       "10.1.2.3:80",
       "proxy.internal:3128"},
      // An address without a port counts as port 80.
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com:80"}}, "example.com", nullptr},
      {{{"HTTP_PROXY", kProxy}}, "[::1]", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "2001:db8::1"}}, "[2001:db8::1]", nullptr},
      // IP literals compare as addresses: both spellings of an IPv4 address match.
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3"}}, "10.1.2.3:80", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3"}}, "[::ffff:10.1.2.3]:80", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3"}}, "10.1.2.4:80", "proxy.internal:3128"},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "[2001:DB8::1]"}}, "[2001:db8:0::1]:80", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "[2001:db8::1]:80"}},
       "[2001:db8::1]:81",
       "proxy.internal:3128"},
      // Networks, of either family; an IPv4 network in IPv6 form counts 96 bits less.
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}}, "10.200.0.1:80", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}}, "11.0.0.1:80", "proxy.internal:3128"},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.1.0.0/17"}}, "10.1.127.1:80", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.1.0.0/17"}},
       "10.1.128.1:80",
       "proxy.internal:3128"},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "2001:db8::/32"}}, "[2001:db8:1::5]:80", nullptr},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "::ffff:10.0.0.0/104"}}, "10.9.9.9:80", nullptr},
      // Malformed network entries are ignored, not taken as "everything".
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/33"}}, "10.0.0.1:80", "proxy.internal:3128"},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/x"}}, "10.0.0.1:80", "proxy.internal:3128"},
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", "/8"}}, "10.0.0.1:80", "proxy.internal:3128"},
      // Empty entries match nothing.
      {{{"HTTP_PROXY", kProxy}, {"NO_PROXY", " , ,"}}, "backend.example:80", "proxy.internal:3128"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(EnvProxyTest, ProxyURLs) {
  struct URLCase {
    const char* value;
    const char* host;  // null: no proxy
    const char* scheme;
    const char* user;
  };
  const URLCase cases[] = {
      {"http://proxy:3128", "proxy:3128", "http", nullptr},
      {"proxy:3128", "proxy:3128", "http", nullptr},
      {"  HTTP://proxy:3128/ignored?x  ", "proxy:3128", "http", nullptr},
      {"http://u%40x:p%3Aw@proxy:3128", "proxy:3128", "http", "u%40x:p%3Aw"},
      {"socks5://proxy:1080", "proxy:1080", "socks5", nullptr},
      {"http://proxy", "proxy", "http", nullptr},
      {"http://[::1]:3128", "[::1]:3128", "http", nullptr},
      {"   ", nullptr, nullptr, nullptr},
      {"http://", nullptr, nullptr, nullptr},
      {"http://user@", nullptr, nullptr, nullptr},
      {"http://:3128", nullptr, nullptr, nullptr},
      {"http://proxy:31x8", nullptr, nullptr, nullptr},
  };
  for (const URLCase& c : cases) {
    SCOPED_TRACE(c.value);
    const ProxyChoice choice = Choose({{"HTTP_PROXY", c.value}}, "backend.example:80");
    if (c.host == nullptr) {
      EXPECT_FALSE(choice.proxy) << choice.proxy->host;
      continue;
    }
    ASSERT_TRUE(choice.proxy);
    EXPECT_EQ(choice.proxy->host, c.host);
    EXPECT_EQ(choice.proxy->scheme, c.scheme);
    EXPECT_EQ(choice.proxy->hasUser, c.user != nullptr);
    if (c.user != nullptr) EXPECT_EQ(choice.proxy->user, c.user);
  }
}

// A CGI environment may have been given HTTP_PROXY by a client: a proxy that would apply is
// refused, and loopback or excepted addresses go direct as before.
TEST(EnvProxyTest, RefusedUnderCGI) {
  const Env env{{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}, {"NO_PROXY", "in.example"}};
  EXPECT_TRUE(Choose(env, "backend.example:80").refused);
  EXPECT_FALSE(Choose(env, "127.0.0.1:80").refused);
  EXPECT_FALSE(Choose(env, "in.example:80").refused);
  EXPECT_FALSE(
      Choose({{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", ""}}, "backend.example:80").refused);
}

TEST(EnvProxyTest, DialAddressCredentialsAndConnect) {
  const auto proxy = [](const char* value) {
    auto url = ParseProxyURL(value);
    EXPECT_TRUE(url) << value;
    return url.value_or(URL{});
  };
  EXPECT_EQ(ProxyDialAddress(proxy("http://proxy:3128")), "proxy:3128");
  EXPECT_EQ(ProxyDialAddress(proxy("http://proxy")), "proxy:80");
  EXPECT_EQ(ProxyDialAddress(proxy("http://proxy:")), "proxy:80");
  EXPECT_EQ(ProxyDialAddress(proxy("https://proxy")), "proxy:443");
  EXPECT_EQ(ProxyDialAddress(proxy("http://[::1]")), "[::1]:80");

  EXPECT_EQ(ProxyAuthorization(proxy("http://proxy:3128")), "");
  // "Aladdin:open sesame", with the escapes of the userinfo decoded.
  EXPECT_EQ(ProxyAuthorization(proxy("http://Aladdin:open%20sesame@proxy")),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // A malformed escape is sent as written; no password is an empty one.
  EXPECT_EQ(ProxyAuthorization(proxy("http://a%zz@proxy")), "Basic " + Base64("a%zz:"));
  EXPECT_EQ(ProxyAuthorization(proxy("http://user:@proxy")), "Basic " + Base64("user:"));

  EXPECT_EQ(ProxyConnectRequest("backend:80", proxy("http://proxy:3128")),
            "CONNECT backend:80 HTTP/1.1\r\nHost: backend:80\r\n\r\n");
  EXPECT_EQ(ProxyConnectRequest("backend:80", proxy("http://u:p@proxy:3128")),
            "CONNECT backend:80 HTTP/1.1\r\nHost: backend:80\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(Base64Test, KnownVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64(in), out) << in;
  EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace tarnwell::web
