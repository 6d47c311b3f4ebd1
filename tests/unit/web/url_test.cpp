#include "web/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::web {
namespace {

// ---------------------------------------------------------------------------------------------
// Request targets

struct TargetCase {
  std::string_view target;
  std::string_view scheme;
  std::string_view host;
  std::string_view path;
  std::string_view rawPath;
  std::string_view rawQuery;
  bool forceQuery;
  std::string_view requestURI;
};

// Each form of request target yields its parts and the path-and-query the backend is sent.
TEST(UrlRequestTarget, ParsesEveryForm) {
  const TargetCase cases[] = {
      {"/", "", "", "/", "", "", false, "/"},
      {"/search?q=a%20b", "", "", "/search", "", "q=a%20b", false, "/search?q=a%20b"},
      // An escaped "/" is kept as received, so the backend sees the same target.
      {"/a%2Fb?x=1", "", "", "/a/b", "/a%2Fb", "x=1", false, "/a%2Fb?x=1"},
      {"/a%2fb", "", "", "/a/b", "/a%2fb", "", false, "/a%2fb"},
      {"/a%20b", "", "", "/a b", "", "", false, "/a%20b"},
      {"/caf%c3%a9", "", "", "/caf\xC3\xA9", "/caf%c3%a9", "", false, "/caf%c3%a9"},
      // A raw non-ASCII path is not a valid escaped form, so it is escaped anew.
      {"/caf\xC3\xA9", "", "", "/caf\xC3\xA9", "", "", false, "/caf%C3%A9"},
      {"/p?", "", "", "/p", "", "", true, "/p?"},
      {"/p?a?", "", "", "/p", "", "a?", false, "/p?a?"},
      {"/p?q=%zz", "", "", "/p", "", "q=%zz", false, "/p?q=%zz"},
      // A request target has no fragment: "#" belongs to the path.
      {"/a#b", "", "", "/a#b", "", "", false, "/a%23b"},
      {"//x/y", "", "", "//x/y", "", "", false, "//x/y"},
      {"*", "", "", "*", "", "", false, "*"},
      {"http://example.com/p?x", "http", "example.com", "/p", "", "x", false, "/p?x"},
      {"http://example.com", "http", "example.com", "", "", "", false, "/"},
      {"http://example.com?x", "http", "example.com", "", "", "x", false, "/?x"},
      {"HTTP://u:pw@example.com:8080/a%2Fb", "http", "example.com:8080", "/a/b", "/a%2Fb", "",
       false, "/a%2Fb"},
      {"http://[::1]:8080/p", "http", "[::1]:8080", "/p", "", "", false, "/p"},
      {"http://[fe80::1%25en0]/", "http", "[fe80::1%en0]", "/", "", "", false, "/"},
      {"example.com:443", "", "example.com:443", "", "", "", false, "/"},
      {"[::1]:443", "", "[::1]:443", "", "", "", false, "/"},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<URL> url = ParseRequestTarget(c.target);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->rawPath, c.rawPath);
    EXPECT_EQ(url->rawQuery, c.rawQuery);
    EXPECT_EQ(url->forceQuery, c.forceQuery);
    EXPECT_EQ(url->RequestURI(), c.requestURI);
  }
}

TEST(UrlRequestTarget, KeepsUserinfoAsWritten) {
  const std::optional<URL> url = ParseRequestTarget("http://u%41:p@h/");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->hasUser);
  EXPECT_EQ(url->user, "u%41:p");
  EXPECT_EQ(url->host, "h");
}

TEST(UrlRequestTarget, RejectsMalformedTargets) {
  const std::string_view cases[] = {
      "",
      "/a b",
      "/a\tb",
      std::string_view("/a\0b", 4),
      "/a\x7f",
      "/a\r\nX: y",
      "/a%zz",
      "/a%4",
      "/a%",
      "relative/path",
      "host",  // authority form needs a port
      ":80",
      "http://exa mple.com/",
      "http://host:80a/",
      "http://ho{st/",
      "http://h%41st/",  // a host may escape only non-ASCII bytes
      "http://[::1/",
      "http://u{ser@h/",
      "http://h/%zz",
  };
  for (std::string_view target : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(target)));
    EXPECT_FALSE(ParseRequestTarget(target).has_value());
  }
}

// Handlers may replace the URL; the escaped form must then follow the decoded path, never a
// stale or unsafe received form.
TEST(UrlEscapedPath, UsesRawPathOnlyWhenItEncodesPath) {
  struct Case {
    std::string_view path, rawPath, want;
  } cases[] = {
      {"/a/b", "/a%2Fb", "/a%2Fb"}, {"/a/b", "/x%2Fy", "/a/b"},  // does not decode to path
      {"/a b", "/a b", "/a%20b"},                                // a space may not go out raw
      {"/a?b", "/a?b", "/a%3Fb"},                                // nor a "?"
      {"/a\"b", "/a\"b", "/a%22b"},                              // nor a quote
      {"/a:b", "/a%3Ab", "/a%3Ab"}, {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rawPath);
    URL url;
    url.path = c.path;
    url.rawPath = c.rawPath;
    EXPECT_EQ(url.EscapedPath(), c.want);
  }
}

TEST(UrlRequestURI, OpaqueAndEmptyPaths) {
  URL empty;
  EXPECT_EQ(empty.RequestURI(), "/");
  empty.forceQuery = true;
  EXPECT_EQ(empty.RequestURI(), "/?");

  const std::optional<URL> opaque = ParseReference("mailto:x?subject=y");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->RequestURI(), "x?subject=y");
}

// ---------------------------------------------------------------------------------------------
// References

struct ReferenceCase {
  std::string_view ref;
  std::string_view scheme;
  std::string_view opaque;
  std::string_view host;
  std::string_view path;
  std::string_view rawQuery;
  std::string_view fragment;
};

TEST(UrlReference, ParsesRelativeAndAbsoluteReferences) {
  const ReferenceCase cases[] = {
      {"d", "", "", "", "d", "", ""},
      {"../x", "", "", "", "../x", "", ""},
      {"?q=1", "", "", "", "", "q=1", ""},
      {"#f%20g", "", "", "", "", "", "f g"},
      {"//host/p", "", "", "host", "/p", "", ""},
      {"///host/p", "", "", "", "///host/p", "", ""},
      {"HTTP://h/p?x#y", "http", "", "h", "/p", "x", "y"},
      {"mailto:x", "mailto", "x", "", "", "", ""},
      {"./a:b", "", "", "", "./a:b", "", ""},
      {"a b", "", "", "", "a b", "", ""},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.ref);
    const std::optional<URL> url = ParseReference(c.ref);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->opaque, c.opaque);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->rawQuery, c.rawQuery);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(UrlReference, RejectsMalformedReferences) {
  const std::string_view cases[] = {
      "1a:b",  // no scheme (starts with a digit), so a colon in the first segment
      "a/b:c%zz", ":x", "d\r\nX: y", "http://h:x/", "http://h/#%zz",
  };
  for (std::string_view ref : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(ref)));
    EXPECT_FALSE(ParseReference(ref).has_value());
  }
}

// ---------------------------------------------------------------------------------------------
// Escaping and cleaning

TEST(UrlEscape, PathEscapingAndUnescaping) {
  EXPECT_EQ(EscapePath("/a b/\xC3\xA9"), "/a%20b/%C3%A9");
  EXPECT_EQ(EscapePath("/$&+,/:;=@-_.~AZaz09"), "/$&+,/:;=@-_.~AZaz09");
  EXPECT_EQ(EscapePath("/?#%!\"<>"), "/%3F%23%25%21%22%3C%3E");

  EXPECT_EQ(Unescape("a%2Fb%c3%A9"), "a/b\xC3\xA9");
  EXPECT_EQ(Unescape("a+b"), "a+b");
  EXPECT_EQ(Unescape("%41"), "A");
  EXPECT_FALSE(Unescape("%").has_value());
  EXPECT_FALSE(Unescape("%4").has_value());
  EXPECT_FALSE(Unescape("%g1").has_value());
}

TEST(UrlEscape, NonASCIIBytesBecomeLowerCaseEscapes) {
  EXPECT_EQ(EscapeNonASCII("/caf\xC3\xA9"), "/caf%c3%a9");
  EXPECT_EQ(EscapeNonASCII("\x80\xFF"), "%80%ff");
  EXPECT_EQ(EscapeNonASCII("/a%20b?x=<y>"), "/a%20b?x=<y>");
}

TEST(UrlEscape, HTMLEscapesMarkupAndQuotes) {
  EXPECT_EQ(HTMLEscape("<a href=\"x\">&'</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(HTMLEscape("/caf\xC3\xA9?a=1"), "/caf\xC3\xA9?a=1");
}

TEST(UrlCleanPath, CleansLexically) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/", "/a/b"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"a/b/../../c", "c"},
      {"a/../..", ".."},
      {"../../x/..", "../.."},
      {"./", "."},
      {"/..a/b.", "/..a/b."},
      {"/a/...", "/a/..."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

// ---------------------------------------------------------------------------------------------
// Redirect location

TEST(UrlResolveLocation, ResolvesAgainstTheRequestPath) {
  struct Case {
    std::string_view location, requestPath /* escaped */, want;
  } cases[] = {
      {"d", "/a/b/c", "/a/b/d"},
      {"../x", "/a/b/c", "/a/x"},
      {"", "/a/b/c", "/a/b/"},
      {"?q=1", "/a/b/c", "/a/b/?q=1"},
      {"/x/./y/", "/a/b/c", "/x/y/"},
      {"../../../../x", "/a/b/c", "/x"},
      {"a//b/", "/a/b/c", "/a/b/a/b/"},
      {"d?next=../y", "/a/b/c", "/a/b/d?next=../y"},  // the query is not cleaned
      {"#top", "/a/b/c", "/a/b/#top"},
      {"d", "", "/d"},
      {".", "/", "/"},
      {"d/\xC3\xA9", "/a/b/c", "/a/b/d/%c3%a9"},
      // "///" is a path, not a host, so it cannot lead off-site.
      {"///evil/x", "/a/b/c", "/evil/x"},
      // A scheme or a host leaves the location as it is, apart from non-ASCII bytes.
      {"//evil/x", "/a/b/c", "//evil/x"},
      {"http://h/\xC3\xA9", "/a/b/c", "http://h/%c3%a9"},
      {"https://h/a/../b", "/a/b/c", "https://h/a/../b"},
      {"mailto:x", "/a/b/c", "mailto:x"},
      // So does a location that does not parse.
      {"1a:b", "/a/b/c", "1a:b"},
      {"%zz/../x", "/a/b/c", "%zz/../x"},
      {"d\r\nX: y", "/a/b/c", "d\r\nX: y"},
      // The request path is taken escaped, so its own segments stay segments: an escaped "\\",
      // "?", "#" or "/" neither leaves the site nor ends the path.
      {"new", "/%5Cevil.example/x", "/%5Cevil.example/new"},
      {"new", "/a%3Fb/c", "/a%3Fb/new"},
      {"new", "/a%23b/c", "/a%23b/new"},
      {"new", "/a%2Fb/c", "/a%2Fb/new"},
      {"?q=1", "/a%3Fb/c", "/a%3Fb/?q=1"},
      // Handed a path with such bytes unescaped, the result escapes them.
      {"new", "/\\evil.example/x", "/%5Cevil.example/new"},
      {"new", "/a?b/c", "/a%3Fb/new"},
      {"new", "/a#b/c", "/a%23b/new"},
      // Neither empty segments of the request path nor dot segments make "//".
      {"new", "//evil.example/x", "/evil.example/new"},
      {"new", "///evil.example/x", "/evil.example/new"},
      {"../..//evil.example/x", "/a/b/c", "/evil.example/x"},
      {".//evil.example/x", "/", "/evil.example/x"},
      {"..", "/%2e%2e//evil.example/x", "/%2e%2e"},
      // A "\\" of the agent's own path is escaped too: after the resolved "/" a browser would
      // read it as the start of another host.
      {"\\evil.example", "/a", "/%5Cevil.example"},
      {"\\\\evil.example/x", "/a", "/%5C%5Cevil.example/x"},
      {"/\\evil.example/x", "/a", "/%5Cevil.example/x"},
      {"..\\..\\x", "/a/b", "/a/..%5C..%5Cx"},
      // The agent's query and fragment are kept as given, "\\", "/.." and all.
      {"d?r=/a/../b\\c#f", "/a/b/c", "/a/b/d?r=/a/../b\\c#f"},
      {"d#/../x", "/a/b/c", "/a/b/d#/../x"},
      {"d#f?g", "/a/b/c", "/a/b/d#f?g"},
      // An unrooted request path ("*" of OPTIONS) resolves against the root.
      {"new", "*", "/new"},
      {"", "*", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.location)));
    EXPECT_EQ(EscapeNonASCII(ResolveLocation(c.location, c.requestPath)), c.want);
  }
}

}  // namespace
}  // namespace tarnwell::web
