/*
 * Turns YAML text into a shared rule set, or into one error string for the first problem met.
 * Parsing has two stages: Reader walks the YAML tree and fills a list of RuleDefinition, checking
 * keys, value forms and which keys go together; RuleSet::Build then takes the finished list and
 * may still refuse it. Helpers hand problems up as values with a line number, and the file's name
 * is joined on only at the end, so Reader never needs to know it.
 */
#include "agent/rules_file.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "base/quote.h"

namespace tarnwell::agent {

namespace {

// yaml-cpp counts lines from 0, people from 1. A node without a position has line -1, which
// becomes 0 here, the value Located leaves out.
int LineOf(const YAML::Node& node) { return node.Mark().line + 1; }

// A problem found while reading: its line (0 when the file as a whole is at fault) and text.
struct Problem {
  int line = 0;
  std::string text;
};

class Reader {
 public:
  // Stops at the first problem, when `defs` may already hold the rules before it; the caller must
  // then discard the list.
  std::optional<Problem> Read(const YAML::Node& root, std::vector<RuleDefinition>& defs) {
    if (!root.IsMap()) {
      return Problem{root.IsDefined() && !root.IsNull() ? LineOf(root) : 1,
                     "expected a mapping with a \"rules\" list"};
    }
    YAML::Node rules;
    // Presence needs its own flag: a default YAML::Node is null too, so a missing key would
    // otherwise pass for an empty "rules:".
    bool found = false;
    for (const auto& pair : root) {
      const std::string key = pair.first.Scalar();
      if (key != "rules") return Problem{LineOf(pair.first), "unknown key " + Quote(key)};
      if (found) return Problem{LineOf(pair.first), "duplicate key \"rules\""};
      found = true;
      rules = pair.second;
    }
    if (!found) return Problem{LineOf(root), "expected a mapping with a \"rules\" list"};
    if (rules.IsNull()) return std::nullopt;  // "rules:" with nothing: no rules
    if (!rules.IsSequence()) return Problem{LineOf(rules), "\"rules\" must be a list"};
    defs.reserve(rules.size());
    for (const YAML::Node& item : rules) {
      RuleDefinition def;
      if (auto problem = ReadRule(item, def)) return problem;
      defs.push_back(std::move(def));
    }
    return std::nullopt;
  }

 private:
  // A text value: a scalar, quoted or not.
  static std::optional<Problem> Text(const YAML::Node& value, int line, std::string_view key,
                                     std::string& out, std::string_view what = "a text") {
    // A key with nothing after it has a null value, not a scalar, and is refused here. An explicit
    // "" is a scalar and gets through, which is why callers test for empty text themselves.
    if (!value.IsScalar()) {
      return Problem{line, Quote(key) + " must be " + std::string(what)};
    }
    out = value.Scalar();
    return std::nullopt;
  }

  // Changes ASCII letters only, whatever the locale; bytes of other characters stay as they are.
  static std::string Lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  std::optional<Problem> ReadRule(const YAML::Node& rule, RuleDefinition& def) {
    if (!rule.IsMap()) return Problem{LineOf(rule), "a rule must be a mapping"};
    def.line = LineOf(rule);
    std::set<std::string> seen;
    const char* matchKey = nullptr;
    bool hasStatus = false, hasTo = false;
    int statusLine = 0, toLine = 0;
    for (const auto& pair : rule) {
      const YAML::Node& keyNode = pair.first;
      const YAML::Node& value = pair.second;
      // A key that is itself a list or mapping becomes the empty string, and so ends as an unknown
      // key.
      const std::string key = keyNode.IsScalar() ? keyNode.Scalar() : std::string();
      // Problems with a value are reported on its key's line: an empty value has no line of its
      // own, and a block value starts below its key.
      const int line = LineOf(keyNode);
      // Iteration yields repeated keys one by one, so they must be caught here. A second "path"
      // stops at this check; the matchKey test below therefore only meets two different match
      // keys.
      if (!seen.insert(key).second) {
        return Problem{LineOf(keyNode), "duplicate key " + Quote(key)};
      }
      if (key == "path" || key == "prefix" || key == "regex") {
        if (matchKey) {
          return Problem{LineOf(keyNode),
                         "a rule has one of \"path\", \"prefix\" or \"regex\", "
                         "not both " +
                             Quote(matchKey) + " and " + Quote(key)};
        }
        // Points at a literal because `key` is gone after this iteration, while matchKey is read
        // in later ones.
        matchKey = key == "path" ? "path" : key == "prefix" ? "prefix" : "regex";
        def.kind = key == "path"     ? MatchKind::kPath
                   : key == "prefix" ? MatchKind::kPrefix
                                     : MatchKind::kRegex;
        if (auto p = Text(value, line, key, def.pattern)) return p;
        def.patternLine = line;
        // An empty path or prefix fails this test as well; only a regex needs a separate check for
        // emptiness.
        if (def.kind != MatchKind::kRegex && !def.pattern.starts_with('/')) {
          return Problem{line, Quote(key) + " must begin with \"/\""};
        }
        if (def.kind == MatchKind::kRegex && def.pattern.empty()) {
          return Problem{line, "\"regex\" must not be empty"};
        }
      } else if (key == "host") {
        if (auto p = Text(value, line, key, def.host)) return p;
        def.host = Lower(def.host);
        if (def.host.empty()) return Problem{line, "\"host\" must not be empty"};
        if (HostWithoutPort(def.host) != def.host) {
          return Problem{line, "\"host\" must not include a port (ports are ignored)"};
        }
      } else if (key == "scheme") {
        if (auto p = Text(value, line, key, def.scheme)) return p;
        def.scheme = Lower(def.scheme);
        if (def.scheme.empty()) return Problem{line, "\"scheme\" must not be empty"};
      } else if (key == "status") {
        std::string text;
        if (auto p = Text(value, line, key, text, "one of 301, 302, 303, 307, 308 or 410"))
          return p;
        bool known = false;
        // Compares spelling, not value: "301" passes, "0301" and "+301" do not. The std::stoi
        // below thus sees only known short numbers and cannot throw.
        for (int s : kRuleStatuses) known = known || text == std::to_string(s);
        if (!known) return Problem{line, "unknown status " + text};
        def.status = std::stoi(text);
        hasStatus = true;
        statusLine = line;
      } else if (key == "to") {
        if (auto p = Text(value, line, key, def.to)) return p;
        if (def.to.empty()) return Problem{line, "\"to\" must not be empty"};
        hasTo = true;
        toLine = line;
        def.toLine = toLine;
      } else if (key == "query") {
        std::string text;
        if (auto p = Text(value, line, key, text, "keep or drop")) return p;
        if (text != "keep" && text != "drop") {
          return Problem{line, "\"query\" must be keep or drop, not " + text};
        }
        def.keepQuery = text == "keep";
      } else {
        return Problem{LineOf(keyNode), "unknown key " + Quote(key) + " in a rule"};
      }
    }
    // Checks that span several keys wait until the loop is done, since keys may come in any order:
    // "to" can stand before the "status: 410" that rules it out.
    if (!matchKey) {
      return Problem{LineOf(rule), "a rule needs one of \"path\", \"prefix\" or \"regex\""};
    }
    if (!hasStatus) return Problem{LineOf(rule), "a rule needs a \"status\""};
    if (def.status == 410 && hasTo) {
      return Problem{toLine, "\"to\" is not used with status 410"};
    }
    // There is no "to" line to name here, so the status that calls for one is reported.
    if (def.status != 410 && !hasTo) {
      return Problem{statusLine, "status " + std::to_string(def.status) + " needs a \"to\""};
    }
    return std::nullopt;
  }
};

std::string Located(std::string_view name, int line, std::string_view text) {
  std::string out(name);
  if (line > 0) out += ":" + std::to_string(line);
  out += ": ";
  out += text;
  return out;
}

}  // namespace

RulesLoad ParseRules(std::string_view text, std::string_view name) {
  std::vector<RuleDefinition> defs;
  // yaml-cpp reports syntax errors by exception only; they become values here.
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (auto problem = Reader().Read(root, defs)) {
      return Fail(Located(name, problem->line, problem->text));
    }
  } catch (const YAML::Exception& e) {
    return Fail(Located(name, e.mark.line + 1, e.msg));
  }
  // The definitions hold their own strings, so they outlive the YAML tree, which ended with the
  // try block.
  RuleSet::BuildResult built = RuleSet::Build(std::move(defs), name);
  if (!built) return Fail(Located(name, built.error().line, built.error().message));
  return std::move(*built);
}

RulesLoad LoadRulesFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(path + ": cannot open: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(path + ": cannot read: " + std::strerror(errno));
  return ParseRules(text.str(), path);
}

}  // namespace tarnwell::agent
