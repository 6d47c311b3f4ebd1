/*
 * Checks how YAML redirect rules are read, put into normal form and matched against requests. Most
 * tests turn a YAML text into a rule set with MustParse, then ask Decide for each request, which
 * folds the status and the location into one string to compare. The others call the path
 * normalisation directly, build a set from random definitions to compare with a linear scan, or
 * read the error text of refused files. Each test makes its own rules, so no state passes from one
 * to the next.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "agent/rules.h"
#include "agent/rules_file.h"

namespace tarnwell::agent {
namespace {

// Records a failure and returns null when the text does not parse. The fatal ASSERT macros cannot
// be used in a function that returns a value, so the caller must assert the pointer itself before
// it dereferences it.
std::shared_ptr<const RuleSet> MustParse(const std::string& yaml) {
  RulesLoad loaded = ParseRules(yaml, "rules.yaml");
  if (!loaded) {
    ADD_FAILURE() << loaded.error().text;
    return nullptr;
  }
  return *loaded;
}

// "301 /target", or "none".
std::string Decide(const RuleSet& rules, std::string_view uri,
                   std::string_view host = "example.com", std::string_view scheme = "http") {
  // A fresh scratch for each call, so that nothing left by one request can affect the answer to
  // the next.
  RuleSet::Scratch scratch;
  // The marker shows what Match does to the string: it must append to it when a rule matches and
  // leave it alone otherwise.
  std::string location = "untouched";
  const int status = rules.Match(RequestView{host, uri, scheme}, location, scratch);
  // A status of 0 means that no rule matched. A location changed in that case gives a text that no
  // expected value equals, so the test fails instead of missing it.
  if (status == 0) return location == "untouched" ? "none" : "none, but location was written";
  // Cuts the marker off the front, so "untouched/new" with status 301 becomes "301 /new". A 410
  // appends no location, which is why its expected value is "410 " with a space at the end.
  return std::to_string(status) + " " + location.substr(std::string("untouched").size());
}

// Each kind of rule, the restrictions, capture substitution and the query handling, through one
// file whose order matters.
TEST(AgentRulesTest, MatchesByOrderKindAndRestriction) {
  // Order matters here: /docs/v1/ stands before /docs/ and wins for /docs/v1/page, while
  // /docs/v1/deep/ comes after both and is never reached. The last rule takes every path but only
  // for the host [::1], so requests for other hosts can still end in "none".
  const auto rules = MustParse(R"(
rules:
  - path: /old
    status: 301
    to: /new
  - path: /gone
    status: 410
  - path: /dropq
    status: 302
    to: /target
    query: drop
  - path: /merge
    status: 307
    to: /t?a=1
  - path: /merge-open
    status: 307
    to: /t?
  - path: /frag
    status: 301
    to: /t#top
  - path: /only-https
    scheme: HTTPS
    status: 301
    to: /secure
  - prefix: /docs/v1/
    status: 302
    to: /docs/v1-special
  - prefix: /docs/
    status: 301
    to: /documentation/
  - prefix: /docs/v1/deep/
    status: 301
    to: /never-reached-because-docs-comes-first
  - prefix: /shop
    host: Shop.Example.com
    status: 308
    to: https://shop.example.com/
  - regex: '/blog/(\d{4})/(?P<slug>[a-z-]+)'
    status: 301
    to: /posts/$1/${slug}?from=blog
  - regex: '/price/(\d+)'
    status: 302
    to: /cost/$1$$-${0}
  - regex: '/opt(/x)?'
    status: 302
    to: /o[$1]
  - regex: 'blog'
    status: 301
    to: /anchored-so-never-matches
  - prefix: /
    host: "[::1]"
    status: 303
    to: /v6
)");
  ASSERT_TRUE(rules);
  struct Case {
    std::string uri, host, scheme, want;
  };
  // A kept query goes before the fragment of the target, and joins with "&" when the target
  // already has a query, with nothing added after a bare "?". For /price/42, $1 gives 42, $$ a
  // dollar sign and ${0} the whole match, so /cost/$1$$-${0} becomes /cost/42$-/price/42. An
  // optional group that took no part, as in /opt, gives an empty text. The host compared is the
  // one passed beside the URI, without its port, even when the URI is absolute.
  const std::vector<Case> cases = {
      {"/old", "example.com", "http", "301 /new"},
      {"/old?a=1&b=2", "example.com", "http", "301 /new?a=1&b=2"},
      {"/old?", "example.com", "http", "301 /new"},
      {"/old/", "example.com", "http", "none"},
      {"/OLD", "example.com", "http", "none"},
      {"/gone?x=1", "example.com", "http", "410 "},
      {"/dropq?x=1", "example.com", "http", "302 /target"},
      {"/merge?x=1", "example.com", "http", "307 /t?a=1&x=1"},
      {"/merge-open?x=1", "example.com", "http", "307 /t?x=1"},
      {"/frag?x=1", "example.com", "http", "301 /t?x=1#top"},
      {"/only-https", "example.com", "http", "none"},
      {"/only-https", "example.com", "Https", "301 /secure"},
      // The absolute form is matched by its path.
      {"http://example.com/old?q=1", "example.com", "http", "301 /new?q=1"},
      {"http://example.com?q=1", "[::1]:8080", "http", "303 /v6?q=1"},
      // Prefixes: the earlier rule wins, not the longer prefix.
      {"/docs/v1/page", "example.com", "http", "302 /docs/v1-special"},
      {"/docs/v1/deep/page", "example.com", "http", "302 /docs/v1-special"},
      {"/docs/v2/page", "example.com", "http", "301 /documentation/"},
      {"/docs", "example.com", "http", "none"},
      {"/shop/cart?id=3", "SHOP.example.COM:8443", "http", "308 https://shop.example.com/?id=3"},
      {"/shop/cart", "other.example.com", "http", "none"},
      {"/blog/2024/hello-world", "example.com", "http", "301 /posts/2024/hello-world?from=blog"},
      {"/blog/2024/hello-world?p=2", "example.com", "http",
       "301 /posts/2024/hello-world?from=blog&p=2"},
      {"/blog/2024/hello-world/extra", "example.com", "http", "none"},
      {"/price/42", "example.com", "http", "302 /cost/42$-/price/42"},
      {"/opt", "example.com", "http", "302 /o[]"},
      {"/opt/x", "example.com", "http", "302 /o[/x]"},
      {"/anything", "[::1]", "http", "303 /v6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(*rules, c.uri, c.host, c.scheme), c.want)
        << c.uri << " host " << c.host << " scheme " << c.scheme;
  }
}

// The path that rules see: unreserved escapes decoded, other escapes kept with upper-case digits,
// slashes merged, dot segments resolved.
TEST(AgentRulesTest, NormalizesThePathAsTheBackendWillServeIt) {
  // The views point at string literals, which live as long as the program, so the table can hold
  // them without copies.
  struct Case {
    std::string_view path, want;
  };
  // Slashes are merged before dot segments are resolved: in /x//../discontinued the ".." removes
  // x, not an empty segment. In /a/b/c/./../../g the "." goes, the two ".." remove c and b, and
  // /a/g is left. Decoding is one pass: /%25%32%46 keeps %25 and decodes the rest to 2 and F, and
  // the resulting %2F is not read as an escape again.
  const std::vector<Case> cases = {
      {"/discontinued", "/discontinued"},
      {"/%64iscontinued", "/discontinued"},
      {"/DIS%63ontinued", "/DIScontinued"},
      {"//discontinued", "/discontinued"},
      {"/a///b//", "/a/b/"},
      {"/./discontinued", "/discontinued"},
      {"/x/../discontinued", "/discontinued"},
      {"/x/..//discontinued", "/discontinued"},
      {"/x//../discontinued", "/discontinued"},
      {"/x/%2E%2E/discontinued", "/discontinued"},
      {"/x/.%2e/discontinued", "/discontinued"},
      {"/a/b/c/./../../g", "/a/g"},
      {"/../discontinued", "/discontinued"},
      {"/../../..", "/"},
      {"/a/..", "/"},
      {"/a/.", "/a/"},
      {"/a/b/..", "/a/"},
      {"/.", "/"},
      {"/", "/"},
      {"/.well-known/x", "/.well-known/x"},
      {"/a/..b/.c/...", "/a/..b/.c/..."},
      {"/%41%5a%30%2D%2e%5F%7e", "/AZ0-._~"},
      // Reserved characters and everything else stay escaped, with upper-case digits.
      {"/a%2fb", "/a%2Fb"},
      {"/%2Fdiscontinued", "/%2Fdiscontinued"},
      {"/x%2F..%2Fdiscontinued", "/x%2F..%2Fdiscontinued"},
      {"/caf%c3%a9", "/caf%C3%A9"},
      {"/a%20b%3f", "/a%20b%3F"},
      {"/%25%32%46", "/%252F"},
      // A "%" without two hex digits is a byte like any other.
      {"/100%", "/100%"},
      {"/%4", "/%4"},
      {"/%zz/./x", "/%zz/x"},
      {"*", "*"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Starts with old content on purpose: the result must not contain anything that the scratch
    // string held before the call.
    std::string scratch = "left over";
    EXPECT_EQ(NormalizePath(c.path, scratch), c.want) << c.path;
  }
  // A prefix's last part is the beginning of a segment, not a dot segment of its own.
  const std::vector<Case> prefixes = {
      {"/files/.", "/files/."},  {"/a/./b/..", "/a/b/.."}, {"/a/../b//%7e", "/b/~"},
      {"//legacy/", "/legacy/"}, {"/x%2f", "/x%2F"},
  };
  for (const Case& c : prefixes) EXPECT_EQ(NormalizePrefix(c.path), c.want) << c.path;
}

// Every spelling of a path reaches its rule, rules written in any spelling match, and a regex sees
// (and captures from) the normalised path; the query is taken as it came.
TEST(AgentRulesTest, RulesMatchTheNormalisedPath) {
  // The rules are themselves in unusual spellings: /%7Euser/./page must act as /~user/page, and
  // /legacy//x/ as /legacy/x/. The prefix /files/. keeps its dot, so it takes /files/.secret but
  // not /files/./secret, which is /files/secret by the time it is compared.
  const auto rules = MustParse(R"(
rules:
  - path: /discontinued
    status: 410
  - path: /%7Euser/./page
    status: 301
    to: /home
  - prefix: /files/.
    status: 302
    to: /hidden
  - prefix: /legacy//x/
    status: 302
    to: /archive
  - regex: '/old/(.*)'
    status: 301
    to: /new/$1
)");
  ASSERT_TRUE(rules);
  struct Case {
    std::string uri, want;
  };
  // In the last case %61 becomes "a" and the ".." removes it, so the regex sees /old/b%2Fc and
  // captures b%2Fc. The "./" in the query stays, because only the path is normalised.
  const std::vector<Case> cases = {
      {"/%64iscontinued", "410 "},
      {"//discontinued", "410 "},
      {"/./discontinued", "410 "},
      {"/x/../discontinued", "410 "},
      {"http://example.com//x/..//discontinued?q=1", "410 "},
      {"/discontinued/", "none"},
      {"/%2Fdiscontinued", "none"},
      {"/~user/page", "301 /home"},
      {"/%7euser//page?a=%2E", "301 /home?a=%2E"},
      {"/files/.secret", "302 /hidden"},
      {"/files/./secret", "none"},
      {"/legacy/x/y", "302 /archive"},
      {"/old/%61/../b%2fc?x=./", "301 /new/b%2Fc?x=./"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decide(*rules, c.uri), c.want) << c.uri;
}

// A later rule of an earlier-checked kind must not beat an earlier rule of another kind.
TEST(AgentRulesTest, FirstMatchWinsAcrossKinds) {
  const auto rules = MustParse(R"(
rules:
  - regex: '/a/.*'
    status: 302
    to: /by-regex
  - prefix: /a/
    status: 303
    to: /by-prefix
  - path: /a/b
    status: 301
    to: /by-path
  - path: /c
    host: other.example
    status: 301
    to: /c-other
  - regex: '/c'
    status: 302
    to: /c-regex
)");
  ASSERT_TRUE(rules);
  // All three rules for /a/b match, and the regex wins only because it is listed first.
  EXPECT_EQ(Decide(*rules, "/a/b"), "302 /by-regex");
  // The exact path rule for /c comes earlier but is limited to another host, so the search must go
  // on to the regex instead of stopping at the first equal path.
  EXPECT_EQ(Decide(*rules, "/c"), "302 /c-regex");
  EXPECT_EQ(Decide(*rules, "/c", "other.example"), "301 /c-other");
}

// The indexes against a plain scan of the rules in order, over random rule lists large enough to
// give deep prefix chains and regex index nodes crowded past one set.
TEST(AgentRulesTest, IndexesAgreeWithAPlainScan) {
  // A fixed seed makes every run draw the same rules and requests, so a failure can be repeated.
  std::mt19937 rng(20240501);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // A slash followed by up to four characters out of a, b, c and "/". That allows only 341
  // different texts, so among 600 rules many overlap or repeat and the order of the rules decides
  // often.
  auto randomPath = [&] {
    std::string p = "/";
    for (int i = pick(5); i > 0; --i) p += std::string(1, "abc/"[pick(4)]);
    return p;
  };
  const char* hosts[] = {"", "h1", "h2"};
  for (int round = 0; round < 10; ++round) {
    std::vector<RuleDefinition> defs;
    std::vector<std::unique_ptr<RE2>> reference;
    for (int i = 0; i < 600; ++i) {
      RuleDefinition s;
      // The cast relies on the kinds being numbered 0 to 2, and the scan below treats whatever is
      // neither path nor prefix as a regex. A new kind needs a change in both places.
      s.kind = static_cast<MatchKind>(pick(3));
      s.pattern = randomPath();
      if (s.kind == MatchKind::kRegex) {
        switch (pick(3)) {
          case 0:
            s.pattern += "[ab]*";
            break;
          case 1:
            s.pattern += "c?";
            break;
          default:  // no literal beginning beyond "/": all of these share one index node
            // Puts a character class right after the slash: "/ab" becomes "/[abc]ab".
            s.pattern = "/[abc]" + s.pattern.substr(1);
        }
      }
      s.host = hosts[pick(3)];
      s.scheme = pick(4) == 0 ? "https" : "";
      s.status = 302;
      // The target carries the rule's index, so the answer "302 /r17" tells which rule won and not
      // just that one did.
      s.to = "/r" + std::to_string(i);
      s.keepQuery = false;
      // Compiled for every kind, although only regex rules use it, so that reference[i] always
      // belongs to defs[i].
      reference.push_back(std::make_unique<RE2>(s.pattern));
      defs.push_back(s);
    }
    // Build takes its list by move, and the scan below still needs the definitions, so it is given
    // a copy.
    std::vector<RuleDefinition> copy = defs;
    RuleSet::BuildResult built = RuleSet::Build(std::move(copy));
    ASSERT_TRUE(built && *built);
    const RuleSet& rules = **built;
    for (int q = 0; q < 300; ++q) {
      const std::string path = randomPath();
      // The random paths hold "//": rules and requests meet in their normal form.
      std::string normal;
      const std::string matched(NormalizePath(path, normal));
      // "H2:80" must meet rules for "h2", which also tests that case and port are ignored. The
      // scan does not repeat that work but maps the two possible hosts by hand.
      const std::string host = pick(2) ? "h1" : "H2:80";
      const std::string scheme = pick(2) ? "http" : "https";
      std::string want = "none";
      std::size_t wantRule = RuleSet::kNoRule;
      for (std::size_t i = 0; i < defs.size(); ++i) {
        const RuleDefinition& s = defs[i];
        if (!s.host.empty() && s.host != (host == "h1" ? "h1" : "h2")) continue;
        if (!s.scheme.empty() && s.scheme != scheme) continue;
        std::string patternScratch;
        // Path and prefix patterns are normalised before comparing, but a regex is used as
        // written. A regex with "//" in it can therefore never match, since normalised paths have
        // no doubled slashes.
        const bool hit =
            s.kind == MatchKind::kPath     ? matched == NormalizePath(s.pattern, patternScratch)
            : s.kind == MatchKind::kPrefix ? matched.starts_with(NormalizePrefix(s.pattern))
                                           : RE2::FullMatch(matched, *reference[i]);
        if (hit) {
          want = "302 /r" + std::to_string(i);
          wantRule = i;
          // Stopping at the first hit is what defines the expected answer: the lowest index wins,
          // whatever its kind.
          break;
        }
      }
      ASSERT_EQ(Decide(rules, path, host, scheme), want)
          << "round " << round << " path " << path << " host " << host << " scheme " << scheme;
      // Explaining tries each rule alone: it must pass over exactly the rules before the one
      // that the indexes find, each for a reason of its own.
      const RuleSet::Explanation explained = rules.Explain(RequestView{host, path, scheme});
      RuleSet::Scratch scratch;
      ASSERT_EQ(rules.Find(RequestView{host, path, scheme}, scratch), wantRule);
      ASSERT_EQ(explained.matched, wantRule);
      // When rule 7 wins, rules 0 to 6 were passed over, which makes seven entries, the same
      // number as the index. When no rule wins, all of them were.
      ASSERT_EQ(explained.passed.size(), wantRule == RuleSet::kNoRule ? defs.size() : wantRule);
      for (const RuleSet::PassedOver& passed : explained.passed) {
        ASSERT_TRUE(passed.pattern || passed.host || passed.scheme) << "rule " << passed.rule;
      }
    }
  }
}

// Every problem names the file, the line and what is wrong; a file with a problem gives no rules.
TEST(AgentRulesTest, RefusesFilesWithTheLineAndTheProblem) {
  struct Case {
    std::string yaml, error;
  };
  // A wrong key or value is reported at its own line. A missing "to" is reported at the status
  // that needs it, and a missing status or pattern at the line where the rule begins.
  const std::vector<Case> cases = {
      {"rules:\n  - path: /a\n    status: 305\n    to: /b\n", "rules.yaml:3: unknown status 305"},
      {"rules:\n  - path: /a\n    status:\n    to: /b\n",
       "rules.yaml:3: \"status\" must be one of 301, 302, 303, 307, 308 or 410"},
      {"rules:\n  - path: /a\n    status: 301\n", "rules.yaml:3: status 301 needs a \"to\""},
      {"rules:\n  - path: /a\n    status: 410\n    to: /b\n",
       "rules.yaml:4: \"to\" is not used with status 410"},
      {"rules:\n  - path: /a\n    to: /b\n", "rules.yaml:2: a rule needs a \"status\""},
      {"rules:\n  - status: 301\n    to: /b\n",
       "rules.yaml:2: a rule needs one of \"path\", \"prefix\" or \"regex\""},
      {"rules:\n  - path: /a\n    regex: /b\n    status: 301\n    to: /c\n",
       "rules.yaml:3: a rule has one of \"path\", \"prefix\" or \"regex\", not both \"path\" and "
       "\"regex\""},
      {"rules:\n  - path: a\n    status: 301\n    to: /c\n",
       "rules.yaml:2: \"path\" must begin with \"/\""},
      {"rules:\n  - path: /a\n    status: 301\n    to: /c\n    stauts: 302\n",
       "rules.yaml:5: unknown key \"stauts\" in a rule"},
      {"rules:\n  - path: /a\n    status: 301\n    to: /c\n    to: /d\n",
       "rules.yaml:5: duplicate key \"to\""},
      {"rules:\n  - path: /a\n    status: 301\n    to: /c\n    query: maybe\n",
       "rules.yaml:5: \"query\" must be keep or drop, not maybe"},
      {"rules:\n  - path: /a\n    host: example.com:80\n    status: 301\n    to: /c\n",
       "rules.yaml:3: \"host\" must not include a port (ports are ignored)"},
      {"rules:\n  - path: [/a]\n    status: 301\n    to: /c\n",
       "rules.yaml:2: \"path\" must be a text"},
      {"rules:\n  - regex: '/a('\n    status: 301\n    to: /c\n",
       "rules.yaml:2: invalid regex: missing ): /a("},
      {"rules:\n  - regex: '/(a)'\n    status: 301\n    to: /c/$2\n",
       "rules.yaml:4: \"to\" refers to group 2 but the regex has 1 group"},
      {"rules:\n  - regex: '/(a)'\n    status: 301\n    to: /c/${name}\n",
       "rules.yaml:4: \"to\" refers to unknown group ${name}"},
      {"rules:\n  - regex: '/(a)'\n    status: 301\n    to: /c/$x\n",
       "rules.yaml:4: \"to\": \"$\" must be followed by a digit, {name} or \"$\" (\"$$\" is a "
       "dollar "
       "sign)"},
      {"rules:\n  - regex: '/(a)'\n    status: 301\n    to: /c/${1\n",
       "rules.yaml:4: \"to\": \"${\" without \"}\""},
      {"rules:\n  - path: /a\n  status: 301\n", "rules.yaml:3: end of map not found"},
      {"rules: /a\n", "rules.yaml:1: \"rules\" must be a list"},
      {"rules:\n  - /a\n", "rules.yaml:2: a rule must be a mapping"},
      {"- path: /a\n", "rules.yaml:1: expected a mapping with a \"rules\" list"},
      {"", "rules.yaml:1: expected a mapping with a \"rules\" list"},
      {"rules: []\nextra: 1\n", "rules.yaml:2: unknown key \"extra\""},
      {"rules: []\nrules: []\n", "rules.yaml:2: duplicate key \"rules\""},
      {"other: 1\n", "rules.yaml:1: unknown key \"other\""},
      {"{}\n", "rules.yaml:1: expected a mapping with a \"rules\" list"},
  };
  for (const Case& c : cases) {
    const RulesLoad loaded = ParseRules(c.yaml, "rules.yaml");
    // Has to come before the comparison, because there is an error text to read only when the file
    // was refused. The text is compared whole, so any change of wording must be made here too.
    ASSERT_FALSE(loaded) << c.yaml;
    EXPECT_EQ(loaded.error().text, c.error) << c.yaml;
  }
}

// "$" is an ordinary character outside regex rules; an empty list is a valid file.
TEST(AgentRulesTest, LiteralTargetsAndEmptyFiles) {
  const auto rules = MustParse("rules:\n  - prefix: /p\n    status: 302\n    to: /cost$1\n");
  ASSERT_TRUE(rules);
  // The "$1" comes out unchanged, where a regex rule would put a group there. /pq also shows that
  // a prefix may end in the middle of a segment.
  EXPECT_EQ(Decide(*rules, "/pq"), "302 /cost$1");
  // A "rules" key without a value counts as an empty list, unlike a wholly empty file, which the
  // test above expects to be refused.
  for (const char* yaml : {"rules: []\n", "rules:\n"}) {
    const auto empty = MustParse(yaml);
    // An empty list must still give a rule set, not a null pointer, and that set then matches
    // nothing.
    ASSERT_TRUE(empty) << yaml;
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_EQ(Decide(*empty, "/x"), "none");
  }
}

}  // namespace
}  // namespace tarnwell::agent
