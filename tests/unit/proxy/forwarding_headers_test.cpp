// The forwarding-header rewrite of a request on its way to the backend: X-Real-Ip and the
// X-Forwarded-* fields added or kept, X-Forwarded-For extended, the hop-by-hop fields and those
// Connection names removed, Host and the other fields left in their order.

#include "proxy/forwarding_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnwell::proxy {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields FieldsOf(const web::Headers& h) {
  Fields out;
  for (const auto& f : h.Fields()) out.emplace_back(f.name, f.value);
  return out;
}

// `kept` followed by the fields the rewrite adds to a request that has none of them: X-Real-Ip,
// X-Forwarded-Proto/-Port/-Host (when there is a host)/-Server, then X-Forwarded-For (when given).
Fields Then(Fields kept, const std::string& ip, const std::string& port, const std::string& host,
            const std::string& forwardedFor) {
  kept.insert(kept.end(),
              {{"X-Real-Ip", ip}, {"X-Forwarded-Proto", "http"}, {"X-Forwarded-Port", port}});
  if (!host.empty()) kept.emplace_back("X-Forwarded-Host", host);
  kept.emplace_back("X-Forwarded-Server", "proxy-host");
  if (!forwardedFor.empty()) kept.emplace_back("X-Forwarded-For", forwardedFor);
  return kept;
}

TEST(ForwardingHeadersTest, RewriteOfAClientsFields) {
  struct Case {
    std::string name;
    std::string remoteAddr;
    std::string host;  // the request's host (absolute target or Host)
    Fields in;
    bool removeHopByHop;
    Fields want;
  };
  const std::vector<Case> cases = {
      {"a bare request gets every field",
       "192.0.2.1:5000",
       "example.com",
       {{"Host", "example.com"}, {"Accept", "*/*"}},
       true,
       Then({{"Host", "example.com"}, {"Accept", "*/*"}}, "192.0.2.1", "80", "example.com",
            "192.0.2.1")},
      {"the port comes from the host",
       "192.0.2.1:5000",
       "example.com:8080",
       {{"Host", "example.com:8080"}},
       true,
       Then({{"Host", "example.com:8080"}}, "192.0.2.1", "8080", "example.com:8080", "192.0.2.1")},
      {"no host: no X-Forwarded-Host",
       "192.0.2.1:5000",
       "",
       {},
       true,
       Then({}, "192.0.2.1", "80", "", "192.0.2.1")},
      {"the client's values are kept in place, X-Forwarded-Server is the proxy's",
       "192.0.2.1:5000",
       "h",
       {{"x-real-ip", "10.0.0.9"},
        {"Host", "h"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Port", "443"},
        {"X-Forwarded-Host", "orig"},
        {"x-forwarded-server", "other"},
        {"X-Forwarded-Server", "other2"}},
       true,
       {{"x-real-ip", "10.0.0.9"},
        {"Host", "h"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Port", "443"},
        {"X-Forwarded-Host", "orig"},
        {"x-forwarded-server", "proxy-host"},
        {"X-Forwarded-For", "192.0.2.1"}}},
      {"an empty first value counts as absent and is replaced in place",
       "192.0.2.1:5000",
       "h",
       {{"X-Real-Ip", ""}, {"Host", "h"}, {"X-Real-Ip", "10.0.0.9"}, {"X-Forwarded-Proto", ""}},
       true,
       {{"X-Real-Ip", "192.0.2.1"},
        {"Host", "h"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Port", "80"},
        {"X-Forwarded-Host", "h"},
        {"X-Forwarded-Server", "proxy-host"},
        {"X-Forwarded-For", "192.0.2.1"}}},
      {"X-Forwarded-For fields are joined at the first one's place, the client last",
       "[2001:db8::1]:443",
       "h",
       {{"X-Forwarded-For", "10.0.0.1"}, {"Host", "h"}, {"X-Forwarded-For", "10.0.0.2, 10.0.0.3"}},
       true,
       Then({{"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 10.0.0.3, 2001:db8::1"}, {"Host", "h"}},
            "2001:db8::1", "80", "h", "")},
      {"the zone is cut from X-Real-Ip only",
       "[fe80::1%eth0]:5000",
       "h",
       {{"Host", "h"}},
       true,
       Then({{"Host", "h"}}, "fe80::1", "80", "h", "fe80::1%eth0")},
      {"hop-by-hop fields and those Connection names go",
       "192.0.2.1:5000",
       "h",
       {{"Host", "h"},
        {"Connection", "keep-alive, X-Secret"},
        {"Keep-Alive", "timeout=5"},
        {"X-Secret", "s"},
        {"Upgrade", "h2c"},
        {"TE", "trailers"},
        {"Trailer", "X-T"},
        {"Trailers", "X-T"},
        {"Transfer-Encoding", "chunked"},
        {"Proxy-Connection", "keep-alive"},
        {"Proxy-Authorization", "Basic eA=="},
        {"Accept", "*/*"}},
       true,
       Then({{"Host", "h"}, {"Accept", "*/*"}}, "192.0.2.1", "80", "h", "192.0.2.1")},
      {"a Connection header drops the client's X-Forwarded-For, not the proxy's",
       "192.0.2.1:5000",
       "h",
       {{"Host", "h"}, {"Connection", "X-Forwarded-For"}, {"X-Forwarded-For", "10.0.0.1"}},
       true,
       Then({{"Host", "h"}}, "192.0.2.1", "80", "h", "192.0.2.1")},
      {"without the removal (an upgrade) the hop-by-hop fields stay",
       "192.0.2.1:5000",
       "h",
       {{"Host", "h"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       false,
       Then({{"Host", "h"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, "192.0.2.1", "80",
            "h", "192.0.2.1")},
  };
  for (const Case& c : cases) {
    web::Request r;
    r.remoteAddr = c.remoteAddr;
    r.host = c.host;
    for (const auto& [name, value] : c.in) r.header.Add(name, value);
    web::Headers out = r.header;  // as the forwarder does: a copy sharing the client's fields
    RewriteForwardingHeaders(out, r, "proxy-host", c.removeHopByHop);
    EXPECT_EQ(FieldsOf(out), c.want) << c.name;
    EXPECT_EQ(FieldsOf(r.header), c.in) << c.name << ": the client's fields changed";
  }
}

// Who may set the forwarding fields. Trusted (behind a TLS terminator), the client's values are
// kept; untrusted (clients connect directly), they are dropped in every spelling and the proxy
// writes its own. Either way a framing header spelt with underscores never reaches the backend.
TEST(ForwardingHeadersTest, TrustDecidesWhoSetsTheForwardingFields) {
  const Fields client = {{"Host", "h"},
                         {"X-Real-Ip", "10.0.0.9"},
                         {"X-Forwarded-For", "10.0.0.1"},
                         {"X-Forwarded-Proto", "https"},
                         {"X-Forwarded-Port", "443"},
                         {"X-Forwarded-Host", "spoofed"},
                         {"X-Forwarded-Server", "other"},
                         {"x_forwarded_for", "10.6.6.6"},
                         {"X_Real_Ip", "10.6.6.6"},
                         {"Content_Length", "5"},
                         {"transfer_encoding", "chunked"},
                         {"Accept_Language", "en"}};
  struct Case {
    bool trust;
    Fields want;
  };
  const std::vector<Case> cases = {
      {true,
       {{"Host", "h"},
        {"X-Real-Ip", "10.0.0.9"},
        {"X-Forwarded-For", "10.0.0.1, 192.0.2.1"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Port", "443"},
        {"X-Forwarded-Host", "spoofed"},
        {"X-Forwarded-Server", "proxy-host"},
        {"x_forwarded_for", "10.6.6.6"},
        {"X_Real_Ip", "10.6.6.6"},
        {"Accept_Language", "en"}}},
      {false,
       Then({{"Host", "h"}, {"Accept_Language", "en"}}, "192.0.2.1", "80", "h", "192.0.2.1")},
  };
  for (const Case& c : cases) {
    web::Request r;
    r.remoteAddr = "192.0.2.1:5000";
    r.host = "h";
    for (const auto& [name, value] : client) r.header.Add(name, value);
    web::Headers out = r.header;
    RewriteForwardingHeaders(out, r, "proxy-host", /*removeHopByHop=*/true, c.trust);
    EXPECT_EQ(FieldsOf(out), c.want) << "trust " << c.trust;
    EXPECT_EQ(FieldsOf(r.header), client) << "the client's fields changed";
  }
}

// A client's Connection header names fields for removal before the proxy writes its own, so it can
// drop the client's values but never the proxy's, trusted or not. Via is meant for every hop, and
// the proxy's own value is already among the fields it is given: a Connection option never
// removes it. The framing and Host are written by the transport, not from these fields.
TEST(ForwardingHeadersTest, ConnectionNeverRemovesTheProxysFields) {
  const std::string named =
      "close, X-Real-Ip, X-Forwarded-Proto, X-Forwarded-Host, X-Forwarded-Port, "
      "X-Forwarded-Server, X-Forwarded-For, Forwarded, Via, X-Debug";
  // The client's own values of every field named, then the Via the proxy added.
  const Fields sent = {{"Host", "h"},
                       {"Connection", named},
                       {"X-Real-Ip", "10.6.6.6"},
                       {"X-Forwarded-Proto", "https"},
                       {"X-Forwarded-For", "10.6.6.6"},
                       {"Forwarded", "for=10.6.6.6"},
                       {"X-Debug", "1"},
                       {"Via", "1.0 client"},
                       {"Via", "1.1 proxy (tarnwell)"}};
  const Fields proxysOnly =
      Then({{"Host", "h"}, {"Via", "1.0 client"}, {"Via", "1.1 proxy (tarnwell)"}}, "192.0.2.1",
           "80", "h", "192.0.2.1");
  struct Case {
    std::string name;
    bool trust;
    Fields in;
    Fields want;
  };
  const std::vector<Case> cases = {
      {"untrusted, nothing of the client's own",
       false,
       {{"Host", "h"}, {"Connection", named}, {"Via", "1.1 proxy (tarnwell)"}},
       Then({{"Host", "h"}, {"Via", "1.1 proxy (tarnwell)"}}, "192.0.2.1", "80", "h", "192.0.2.1")},
      {"untrusted, the client's values named and sent", false, sent, proxysOnly},
      {"trusted: what the client named goes, the proxy writes its own in its place", true, sent,
       proxysOnly},
      {"trusted: a value the client did not name stays, the one it named goes",
       true,
       {{"Host", "h"},
        {"Connection", "X-Real-Ip"},
        {"X-Real-Ip", "10.6.6.6"},
        {"X-Forwarded-Proto", "https"}},
       {{"Host", "h"},
        {"X-Forwarded-Proto", "https"},
        {"X-Real-Ip", "192.0.2.1"},
        {"X-Forwarded-Port", "80"},
        {"X-Forwarded-Host", "h"},
        {"X-Forwarded-Server", "proxy-host"},
        {"X-Forwarded-For", "192.0.2.1"}}},
      {"Host and the framing named go from the fields; the transport writes its own",
       false,
       {{"Host", "h"},
        {"Connection", "Host, Content-Length, Transfer-Encoding"},
        {"Transfer-Encoding", "chunked"}},
       Then({}, "192.0.2.1", "80", "h", "192.0.2.1")},
  };
  for (const Case& c : cases) {
    web::Request r;
    r.remoteAddr = "192.0.2.1:5000";
    r.host = "h";
    for (const auto& [name, value] : c.in) r.header.Add(name, value);
    web::Headers out = r.header;
    RewriteForwardingHeaders(out, r, "proxy-host", /*removeHopByHop=*/true, c.trust);
    EXPECT_EQ(FieldsOf(out), c.want) << c.name;
  }
}

// Forwarded (RFC 7239) carries the same claims as the X-Forwarded-* fields: kept only when the
// client is trusted.
TEST(ForwardingHeadersTest, ForwardedFollowsTheTrust) {
  for (const bool trust : {true, false}) {
    web::Request r;
    r.remoteAddr = "192.0.2.1:5000";
    r.host = "h";
    r.header.Add("Host", "h");
    r.header.Add("forwarded", "for=10.6.6.6;proto=https");
    web::Headers out = r.header;
    RewriteForwardingHeaders(out, r, "proxy-host", /*removeHopByHop=*/true, trust);
    EXPECT_EQ(out.Get("Forwarded"), std::string_view(trust ? "for=10.6.6.6;proto=https" : ""))
        << "trust " << trust;
  }
}

}  // namespace
}  // namespace tarnwell::proxy
