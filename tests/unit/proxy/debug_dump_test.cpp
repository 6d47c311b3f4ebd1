// The request dump of the debug entries: every field in order, with the values of the fields
// that carry credentials left out whatever their letter case and however often they come.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proxy/forwarder.h"

namespace tarnwell::proxy {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string HeaderPart(const std::string& dump) {
  const auto start = dump.find("\"Header\":{");
  const auto end = dump.find("},\"ContentLength\"");
  if (start == std::string::npos || end == std::string::npos) return "(no header part) " + dump;
  return dump.substr(start + 10, end - start - 10);
}

TEST(DebugDumpTest, CredentialValuesAreMasked) {
  struct Case {
    std::string name;
    Fields fields;
    std::vector<std::string> secrets;  // texts that must appear nowhere in the dump
    std::string header;                // the dump's header object, without its braces
  };
  const std::vector<Case> cases = {
      {"the four names as usually written",
       {{"Host", "h"},
        {"Authorization", "Basic dXNlcjpwYXNz"},
        {"Proxy-Authorization", "Bearer tok.en.sig"},
        {"Cookie", "session=abc123; theme=dark"},
        {"Set-Cookie", "id=xyz789; HttpOnly"},
        {"Accept", "*/*"}},
       {"dXNlcjpwYXNz", "tok.en.sig", "abc123", "theme=dark", "xyz789", "HttpOnly"},
       R"("Host":"h","Authorization":"[masked]","Proxy-Authorization":"[masked]",)"
       R"("Cookie":"[masked]","Set-Cookie":"[masked]","Accept":"*/*")"},
      {"any letter case",
       {{"authorization", "Digest username=\"u\", response=\"d41d8c\""},
        {"PROXY-AUTHORIZATION", "Basic cHJveHk6cHc="},
        {"cOoKiE", "a=lower"},
        {"SET-COOKIE", "b=upper"}},
       {"d41d8c", "cHJveHk6cHc=", "lower", "upper", "username"},
       R"("authorization":"[masked]","PROXY-AUTHORIZATION":"[masked]","cOoKiE":"[masked]",)"
       R"("SET-COOKIE":"[masked]")"},
      {"repeated fields, each masked",
       {{"Cookie", "one=1111"},
        {"X-Trace", "t"},
        {"Cookie", "two=2222"},
        {"Authorization", "Bearer first"},
        {"Authorization", "Bearer second"}},
       {"1111", "2222", "first", "second"},
       R"("Cookie":"[masked]","X-Trace":"t","Cookie":"[masked]","Authorization":"[masked]",)"
       R"("Authorization":"[masked]")"},
      {"empty and escaped values",
       {{"Cookie", ""}, {"Authorization", "Basic \"q\\\x01"}},
       {"Basic", "\\u0001"},
       R"("Cookie":"[masked]","Authorization":"[masked]")"},
      {"names that only resemble them stay visible",
       {{"Authorization-Info", "nextnonce=n1"},
        {"X-Cookie", "visible"},
        {"Cookie2", "$Version=1"},
        {"WWW-Authenticate", "Basic realm=r"}},
       {},
       R"("Authorization-Info":"nextnonce=n1","X-Cookie":"visible","Cookie2":"$Version=1",)"
       R"("WWW-Authenticate":"Basic realm=r")"},
  };
  for (const Case& c : cases) {
    web::Request r;
    r.method = "GET";
    r.target = "/p?q=1";
    r.proto = "HTTP/1.1";
    r.host = "h";
    r.remoteAddr = "127.0.0.1:5000";
    for (const auto& [name, value] : c.fields) r.header.Add(name, value);
    const std::string dump = DumpRequest(r);
    EXPECT_EQ(HeaderPart(dump), c.header) << c.name;
    for (const std::string& secret : c.secrets)
      EXPECT_EQ(dump.find(secret), std::string::npos) << c.name << ": " << secret << " in " << dump;
    EXPECT_TRUE(dump.starts_with(R"({"Method":"GET","URL":"/p?q=1","Proto":"HTTP/1.1",)")) << dump;
    EXPECT_TRUE(dump.ends_with(
        R"("ContentLength":0,"Host":"h","RemoteAddr":"127.0.0.1:5000","RequestURI":"/p?q=1"})"))
        << dump;
  }
}

}  // namespace
}  // namespace tarnwell::proxy
