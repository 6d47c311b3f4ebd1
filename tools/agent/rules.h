#pragma once

// The redirect rules and the matcher over them. A RuleSet is built once from a list of
// RuleDefinition (the rules file's content, already checked for form) and is then read-only: any
// number of threads may call Match at once, each with its own Scratch.
//
// First match wins by rule order. Exact paths are indexed in a hash map, prefixes in a sorted
// array with parent links, regular expressions in the same kind of array by the literal text that
// begins every match (and in RE2 sets where many share one); each index gives its lowest matching
// rule number and the lowest of those wins, so the indexes never change which rule wins.

#include <re2/stringpiece.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace tarnwell::agent {

enum class MatchKind { kPath, kPrefix, kRegex };

// The statuses a rule may give: redirects, and 410 for gone.
inline constexpr int kRuleStatuses[] = {301, 302, 303, 307, 308, 410};

// One rule as the rules file states it.
struct RuleDefinition {
  MatchKind kind = MatchKind::kPath;
  std::string pattern;  // the exact path, the prefix, or the regular expression (whole path)
  std::string host;     // empty: any host; otherwise lower case, without a port
  std::string scheme;   // empty: any scheme; otherwise lower case
  int status = 301;
  std::string to;  // the target; empty with 410
  bool keepQuery = true;
  // Lines in the rules file: where the rule begins (it names the rule in the access log and in
  // explanations) and, for error messages, where its parts are; 0 when it did not come from a file.
  int line = 0;
  int patternLine = 0;
  int toLine = 0;
};

// The parts of a GET record that rules look at.
struct RequestView {
  std::string_view host;        // may carry a port
  std::string_view requestUri;  // path and query, or the absolute form
  std::string_view scheme;
};

// The path and query of a request target; the absolute form gives its path ("/" when it has none).
struct TargetParts {
  std::string_view path;
  std::string_view query;  // without the "?"; empty when there is none
};
TargetParts SplitRequestTarget(std::string_view target);

// The path that rules match: percent-escapes of unreserved characters (letters, digits, "-", ".",
// "_", "~") decoded and the hex digits of every other escape in upper case, repeated slashes
// merged, then "." and ".." segments resolved (RFC 3986 5.2.4, never above the root). Other
// escapes stay escaped: "%2F" inside a segment is not a "/" to a backend that keeps it, so the
// two forms name different resources. Gives `path` itself when it is already in that form (the
// common case, no copy), else the form written into `out`. A path that does not begin with "/"
// ("*") is given unchanged.
std::string_view NormalizePath(std::string_view path, std::string& out);

// A prefix rule's text in the same form, where the part after the last "/" is the beginning of a
// segment rather than a whole one: only its escapes are normalised ("/files/." still begins
// "/files/.hidden").
std::string NormalizePrefix(std::string_view prefix);

// The host without its port ("[::1]:80" gives "[::1]").
std::string_view HostWithoutPort(std::string_view host);

// Appends the request's query to a target: "?q" when the target has none, "&q" when it has one,
// before any "#fragment" of the target.
void AppendQuery(std::string& target, std::size_t targetStart, std::string_view query);

class RuleSet {
 public:
  struct BuildError {
    std::size_t rule = 0;  // index into the rules given
    int line = 0;          // the line of the faulty part of that rule
    std::string message;
  };
  using BuildResult = Result<std::shared_ptr<const RuleSet>, BuildError>;
  // Compiles regular expressions and targets; the first rule that does not compile is the error.
  // `source` names the rules file in each rule's Where.
  static BuildResult Build(std::vector<RuleDefinition> defs, std::string_view source = {});

  static constexpr std::size_t kNoRule = SIZE_MAX;

  // Space reused between lookups so that a warm lookup allocates nothing. One per thread or
  // connection.
  struct Scratch {
    std::vector<int> hits;
    std::vector<re2::StringPiece> groups;  // the groups of `groupsRule`'s match
    std::vector<re2::StringPiece> trial;   // the groups of a candidate being tried
    uint32_t groupsRule = UINT32_MAX;
    std::string path;  // the normalised path, when it differs from the request's
  };

  // The status of the first rule that matches the request's normalised path (NormalizePath), with
  // its target (captures substituted, query handled) appended to `location`; 0, and `location`
  // untouched, when no rule matches.
  int Match(const RequestView& request, std::string& location, Scratch& scratch) const;

  // The number of the rule that Match applies to the request, or kNoRule; its target is not built.
  std::size_t Find(const RequestView& request, Scratch& scratch) const;

  // Why a request gets the answer it gets: each rule before the one that matches (every rule when
  // none does) with the reason it was passed over, then the answer. The answer is Match's own;
  // the reasons come from trying each rule alone, in the order of the file. For an operator's
  // question, not for serving: its cost grows with the number of rules.
  struct PassedOver {
    std::size_t rule = 0;
    // Which of the rule's conditions the request failed. None at all would mean that trying the
    // rule alone and the indexes disagree, a fault to show rather than hide.
    bool pattern = false;
    bool host = false;
    bool scheme = false;
  };
  struct Explanation {
    std::string path;  // the normalised path that rules were matched against
    std::vector<PassedOver> passed;
    std::size_t matched = kNoRule;
    int status = 0;  // 0: no match
    std::string location;
  };
  Explanation Explain(const RequestView& request) const;

  const RuleDefinition& definition(std::size_t rule) const { return rules_[rule].def; }
  // "FILE:LINE" of a rule from a file, else "rule N" (counted from 1).
  std::string_view Where(std::size_t rule) const { return rules_[rule].where; }
  std::size_t size() const { return rules_.size(); }

  ~RuleSet();
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

 private:
  RuleSet() = default;

  static constexpr uint32_t kNone = UINT32_MAX;

  // A piece of a compiled target: literal text, or a capture group.
  struct Piece {
    uint32_t offset = 0;
    uint32_t length = 0;
    int group = -1;  // -1: the literal text at [offset, offset + length) of Rule::to
  };
  struct Rule {
    RuleDefinition def;
    std::string where;
    std::unique_ptr<re2::RE2> regex;
    std::vector<Piece> target;
    int groupsNeeded = 0;  // highest group the target uses, plus one for the whole match
    // Submatches asked of a regex when it is tried alone: the target's, and at least one group
    // when the regex has one, because RE2 then uses its one-pass or bit-state matchers, much
    // faster on a short text than the lazily built automaton of a regex that is rarely used.
    int submatches = 0;
  };
  struct RegexChunk;
  struct PrefixNode {
    std::string prefix;
    uint32_t parent = kNone;       // the longest other node that is a prefix of this one
    uint32_t chainFirst = kNone;   // lowest rule number on this node and its ancestors
    std::vector<uint32_t> rules;   // ascending
    std::vector<RegexChunk> sets;  // regex rules of a crowded node, in sets of consecutive rules
  };
  // Nodes sorted by prefix. Every node sorted between a prefix P of a path and the path itself
  // begins with P, so the deepest node that begins the path is the last node not after the path,
  // or one of its ancestors.
  struct PrefixIndex {
    std::vector<PrefixNode> nodes;
    // `entries` (prefix, rule number) in ascending rule order.
    void Build(const std::vector<std::pair<std::string_view, uint32_t>>& entries);
    uint32_t Deepest(std::string_view path) const;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Splits the target into pieces; gives the problem when it refers to a group that is not there.
  static std::optional<std::string> CompileTarget(Rule& rule);
  bool Applies(const Rule& rule, std::string_view host, std::string_view scheme) const;
  uint32_t FirstPrefixRule(std::string_view path, std::string_view host, std::string_view scheme,
                           uint32_t best) const;
  uint32_t FirstRegexRule(std::string_view path, std::string_view host, std::string_view scheme,
                          uint32_t best, Scratch& scratch) const;
  uint32_t FirstRegexInNode(const PrefixNode& node, std::string_view path, std::string_view host,
                            std::string_view scheme, uint32_t best, Scratch& scratch) const;
  // Whether rule r's regex matches the whole path; its groups are then in scratch.groups.
  bool TryRegex(uint32_t r, std::string_view path, Scratch& scratch) const;
  // The first rule that applies to the normalised path, or kNone.
  uint32_t FirstRule(std::string_view path, std::string_view host, std::string_view scheme,
                     Scratch& scratch) const;
  void BuildIndexes();
  // Sets for node.rules[begin, end), in order.
  void AddRegexSets(PrefixNode& node, std::size_t begin, std::size_t end);

  std::vector<Rule> rules_;
  std::unordered_map<std::string, std::vector<uint32_t>, Hash, std::equal_to<>> exact_;
  PrefixIndex prefixes_;  // prefix rules by their prefix
  PrefixIndex regexes_;   // regex rules by the literal text that every match begins with
};

}  // namespace tarnwell::agent
