// The forwarder's hop-by-hop removal on hostile Connection headers, and its rewrite of a copy of
// the client's fields.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/forwarder.h"
#include "unit/web/header_model.h"
#include "web/http/http.h"

namespace tarnwell::proxy {
namespace {

using web::test_fields::Model;

// Puts the headers in the form of the expected lists, so names, values and order are compared in
// one step.
Model FieldsOf(const web::Headers& h) { return web::test_fields::Contents(h); }

// The Connection header may name any field; the named ones and the hop-by-hop ones go, the rest
// stay in order.
TEST(RemoveHopByHopTest, RemovesNamedAndHopByHopFieldsKeepingOrder) {
  struct Case {
    std::string name;
    Model in;
    // Decides only about Trailers: the response-side row passes false and keeps it, while Trailer
    // goes all the same.
    bool includeTrailers;
    Model out;
  };
  // In the first row the options of both Connection fields count. Spaces are trimmed, the gap
  // between two commas is skipped and case is ignored, so x-two removes X-TWO and X-Three removes
  // x-three. The option close matches no field and removes nothing.
  const std::vector<Case> cases = {
      {"named fields, several Connection fields, odd spacing and case",
       {{"Host", "h"},
        {"Connection", " close ,X-Debug,, x-two "},
        {"X-Debug", "1"},
        {"X-Keep", "k"},
        {"connection", "X-Three"},
        {"X-TWO", "2"},
        {"x-three", "3"},
        {"X-Keep", "k2"}},
       true,
       {{"Host", "h"}, {"X-Keep", "k"}, {"X-Keep", "k2"}}},
      {"the fixed list",
       {{"Keep-Alive", "1"},
        {"Proxy-Connection", "x"},
        {"Proxy-Authenticate", "x"},
        {"Proxy-Authorization", "x"},
        {"TE", "trailers"},
        {"Trailer", "X"},
        {"Trailers", "X"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"},
        {"Accept", "*/*"}},
       true,
       {{"Accept", "*/*"}}},
      {"Trailers stays on the response side",
       {{"Trailers", "X"}, {"Trailer", "Y"}, {"Date", "d"}},
       false,
       {{"Trailers", "X"}, {"Date", "d"}}},
      {"a Connection header naming itself and nothing present",
       {{"Connection", "connection, absent"}, {"A", "a"}},
       true,
       {{"A", "a"}}},
  };
  for (const Case& c : cases) {
    web::Headers h;
    for (const auto& [k, v] : c.in) h.Add(k, v);
    RemoveHopByHop(h, c.includeTrailers);
    EXPECT_EQ(FieldsOf(h), c.out) << c.name;
    // The size the headers report must agree with the size worked out from the expected fields,
    // which comparing the fields alone would not show.
    EXPECT_EQ(h.WireSize(), web::test_fields::Wire(c.out)) << c.name;
  }
}

// The forwarder's rewrite on a copy of the client's fields leaves the client's fields alone.
TEST(RemoveHopByHopTest, RewriteOfACopyLeavesTheRequestAlone) {
  web::Request r;
  r.host = "example.com:8080";
  r.remoteAddr = "[fe80::1%eth0]:5000";
  r.header.Add("Host", "example.com:8080");
  // The two X-Forwarded-For fields stand apart on purpose, so that joining them has to change one
  // field and drop another in the copy.
  r.header.Add("X-Forwarded-For", "10.0.0.1");
  r.header.Add("Connection", "X-Secret");
  r.header.Add("X-Secret", "s");
  r.header.Add("X-Forwarded-For", "10.0.0.2");
  // Taken before the rewrite, to have the client's fields as they were to compare with.
  const Model before = FieldsOf(r.header);
  web::Headers out = r.header;
  // The arguments left out take their defaults, under which Connection and the X-Secret it names
  // are removed and the client's X-Forwarded-For values are kept.
  RewriteForwardingHeaders(out, r, "proxy-host");
  EXPECT_EQ(FieldsOf(r.header), before);
  // The joined X-Forwarded-For stays at the first one's place and ends with the client's address,
  // zone included, while X-Real-Ip loses the zone. Port 8080 comes from the host, not from the
  // 5000 of the remote address.
  EXPECT_EQ(FieldsOf(out), (Model{{"Host", "example.com:8080"},
                                  {"X-Forwarded-For", "10.0.0.1, 10.0.0.2, fe80::1%eth0"},
                                  {"X-Real-Ip", "fe80::1"},
                                  {"X-Forwarded-Proto", "http"},
                                  {"X-Forwarded-Port", "8080"},
                                  {"X-Forwarded-Host", "example.com:8080"},
                                  {"X-Forwarded-Server", "proxy-host"}}));
}

}  // namespace
}  // namespace tarnwell::proxy
