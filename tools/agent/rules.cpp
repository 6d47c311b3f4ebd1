/*
 * Turns a list of redirect rules into lookup indexes and answers requests from them. Build
 * normalises each pattern, compiles the regex and the target, and BuildIndexes then files the rule
 * numbers under exact paths, prefixes and regex literals. A lookup splits and normalises the
 * request target, and FirstRule hands the lowest rule number found so far from one index to the
 * next, so a later search stops once it can't beat it. Match then assembles the target from its
 * compiled pieces. Lookups change only the caller's Scratch and location; the captured groups are
 * views into the normalised path, which must stay unchanged until they are copied out.
 */
#include "agent/rules.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstring>

namespace tarnwell::agent {

// Consecutive regex rules of one index node, tried together: one pass of the set's automaton tells
// which of them match. Sets are tried in rule order, so the first set with an applicable match
// holds the node's winner.
struct RuleSet::RegexChunk {
  std::unique_ptr<re2::RE2::Set> set;  // null when it could not be compiled: try one by one
  std::vector<uint32_t> rules;         // rule numbers, ascending; set index i is rules[i]
};

namespace {

// A node with more regex rules than this tries them through sets, of at most kRegexChunkSize
// rules each: small sets keep each automaton within its memory budget.
constexpr std::size_t kRegexSetThreshold = 4;
constexpr std::size_t kRegexChunkSize = 512;
// How much of a regex's literal beginning is worth indexing.
constexpr int kLiteralPrefixMax = 64;

// Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `lower` is already lower case.
bool EqualsFolded(std::string_view lower, std::string_view text) {
  if (lower.size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (LowerAscii(text[i]) != lower[i]) return false;
  return true;
}

// Shared by the single regexes and the sets, so a pattern means the same in both. RE2's own
// logging is off because Build reports a bad pattern through its error result.
re2::RE2::Options RegexOptions() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return options;
}

re2::StringPiece ToPiece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Whether NormalizePath would change the path: an escape, "//", or a segment that begins with ".".
bool NeedsNormalizing(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // A true answer may be a false alarm that costs only a copy: "/a%2Fb" and "/.well-known" come
    // out of normalising as they went in. A false answer has to be exact, since the path is then
    // used as it stands.
    if (c == '%') return true;
    if (c == '/' && i + 1 < path.size() && (path[i + 1] == '/' || path[i + 1] == '.')) return true;
  }
  return false;
}

// Appends `text` with unreserved escapes decoded, the others in upper case, and runs of "/" merged
// into one. A "%" without two hex digits after it is an ordinary byte.
void AppendNormalEscapes(std::string_view text, std::string& out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The bound leaves room for two digits, so a path ending in "%4" keeps those bytes. "%7e"
    // gives 7 and 14, so 0x7E, which is "~" and is decoded; "%2f" gives 0x2F, which is reserved
    // and becomes "%2F".
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        const auto v = static_cast<unsigned char>(hi << 4 | lo);
        if (Unreserved(v)) {
          out += static_cast<char>(v);
        } else {
          out += '%';
          out += kHex[hi];
          out += kHex[lo];
        }
        // Skips the two digits, and the loop skips the "%". Output is not scanned again, so
        // escapes are decoded once: "%2541" stays "%2541" and does not turn into "A".
        i += 2;
        continue;
      }
    }
    // Looks at the output rather than the input, so a slash also merges with one that was in `out`
    // before the call. An escaped slash ends in "F" there and so does not merge.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
}

// RFC 3986 5.2.4 in place, on a path that begins with "/" and has no empty segments: each "."
// goes, each ".." takes the segment before it (none above the root), and a path that ended in a
// dot segment keeps its final "/".
void RemoveDotSegments(std::string& path) {
  const std::size_t n = path.size();
  std::size_t w = 1;  // path[0, w) is the result so far, ending in "/"; never past the reading
  for (std::size_t r = 1; r <= n;) {
    std::size_t e = path.find('/', r);
    if (e == std::string::npos) e = n;
    const std::string_view segment(path.data() + r, e - r);
    if (segment == "..") {
      // Steps back over the "/" at w - 1 to the one before it. In "/a/b/../c", w is 5 when ".." is
      // read; the search from index 3 finds the "/" at 2, w becomes 3, and "c" then lands there to
      // give "/a/c". At w == 1 only the root is left, and ".." is dropped.
      if (w > 1) w = path.rfind('/', w - 2) + 1;
    } else if (segment != ".") {
      // Source and destination can overlap once a segment has been dropped, hence memmove.
      std::memmove(path.data() + w, path.data() + r, e - r);
      w += e - r;
      if (e < n) path[w++] = '/';
    }
    // When the path ends in "/", r reaches n and one last empty segment is read, which adds
    // nothing. After the final segment r is n + 1 and the loop ends.
    r = e + 1;
  }
  path.resize(w);
}

}  // namespace

// The result views either `path` or `out`, so both must outlive it and `out` must not be changed
// while it is in use. Escapes are decoded before dot segments are resolved, because decoding can
// create them: "/a/%2e%2e/b" becomes "/a/../b" and then "/b".
std::string_view NormalizePath(std::string_view path, std::string& out) {
  if (!path.starts_with('/') || !NeedsNormalizing(path)) return path;
  out.clear();
  AppendNormalEscapes(path, out);
  RemoveDotSegments(out);
  return out;
}

std::string NormalizePrefix(std::string_view prefix) {
  const std::size_t slash = prefix.rfind('/');
  if (slash == std::string_view::npos) return std::string(prefix);
  std::string head;
  // Cutting just after the last "/" means the head holds only whole segments, so its dot segments
  // can be resolved: "/a/../b/.c" has the head "/a/../b/", which becomes "/b/", and the tail ".c"
  // is put back after it.
  std::string out(NormalizePath(prefix.substr(0, slash + 1), head));
  // The tail holds no "/", so merging cannot reach into the head.
  AppendNormalEscapes(prefix.substr(slash + 1), out);
  return out;
}

TargetParts SplitRequestTarget(std::string_view target) {
  if (!target.empty() && target[0] != '/') {
    // Absolute form: skip "scheme://authority".
    const std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos && target.find_first_of("/?") > scheme) {
      const std::size_t pathStart = target.find_first_of("/?", scheme + 3);
      target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
      if (target.empty() || target[0] == '?') {
        const std::string_view query = target.empty() ? target : target.substr(1);
        return TargetParts{"/", query};
      }
    }
  }
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return TargetParts{target, {}};
  return TargetParts{target.substr(0, q), target.substr(q + 1)};
}

std::string_view HostWithoutPort(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // A bracketed IPv6 address has colons of its own, so the cut is made at "]". Without a closing
    // bracket the text is returned whole.
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

// The searches begin at targetStart, so a "?" or "#" in text that `target` held before this rule's
// part has no effect.
void AppendQuery(std::string& target, std::size_t targetStart, std::string_view query) {
  if (query.empty()) return;
  const std::size_t hash = target.find('#', targetStart);
  const std::size_t end = hash == std::string::npos ? target.size() : hash;
  const std::size_t q = target.find('?', targetStart);
  std::string insert;
  const char* sep = "?";
  // A "?" after the "#" is part of the fragment and doesn't count as a query. With the query
  // "x=1", "/n?a=2" becomes "/n?a=2&x=1", while "/n?" and "/n?a=2&" need no separator, and
  // "/n#top" becomes "/n?x=1#top".
  if (q != std::string::npos && q < end) {
    const char last = target[end - 1];
    sep = last == '?' || last == '&' ? "" : "&";
  }
  if (hash == std::string::npos) {
    target += sep;
    target += query;
    return;
  }
  // Rare: the target carries a fragment, which must stay last.
  insert.reserve(query.size() + 1);
  insert += sep;
  insert += query;
  target.insert(end, insert);
}

// Defined here because the header only declares RE2 and RegexChunk, and destroying the members
// that own them needs the complete types.
RuleSet::~RuleSet() = default;

// Cuts the target into literal runs, stored as offsets into `to`, and group references, so that
// Match only has to append. For a regex rule the regex must already have compiled, since its
// groups are counted and looked up by name here.
std::optional<std::string> RuleSet::CompileTarget(Rule& rule) {
  const std::string& to = rule.def.to;
  std::size_t run = 0;  // start of the literal text not yet stored
  auto literal = [&](std::size_t end) {
    if (end > run) {
      rule.target.push_back(Piece{static_cast<uint32_t>(run), static_cast<uint32_t>(end - run)});
    }
  };
  // Only regex rules have groups; elsewhere "$" is an ordinary character.
  if (rule.def.kind != MatchKind::kRegex) {
    literal(to.size());
    return std::nullopt;
  }
  constexpr std::string_view kBadDollar =
      "\"to\": \"$\" must be followed by a digit, {name} or \"$\" (\"$$\" is a dollar sign)";
  const int groupCount = rule.regex->NumberOfCapturingGroups();
  std::size_t p = to.find('$');
  for (; p != std::string::npos; p = to.find('$', p)) {
    literal(p);
    const char next = p + 1 < to.size() ? to[p + 1] : '\0';
    int group = -1;
    if (next == '$') {
      // "a$$b" is stored as the runs "a" and "$b", so the escaped dollar needs no piece of its
      // own.
      run = p + 1;  // the second "$" opens the next literal run
      p += 2;
      continue;
    }
    if (next >= '0' && next <= '9') {
      // One digit only: "$12" is group 1 followed by the text "2", and group 12 has to be written
      // "${12}".
      group = next - '0';
      p += 2;
    } else if (next == '{') {
      const std::size_t close = to.find('}', p + 2);
      if (close == std::string::npos) return "\"to\": \"${\" without \"}\"";
      const std::string name = to.substr(p + 2, close - p - 2);
      p = close + 1;
      if (name.empty()) return "\"to\": empty group name in \"${}\"";
      if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // More than six digits would risk overflowing stoi. INT32_MAX exceeds the group count, so
        // the check below rejects it before the `group + 1` that would overflow.
        group = name.size() > 6 ? INT32_MAX : std::stoi(name);
      } else {
        const auto& names = rule.regex->NamedCapturingGroups();
        const auto it = names.find(name);
        if (it == names.end()) return "\"to\" refers to unknown group ${" + name + "}";
        group = it->second;
      }
    } else {
      return std::string(kBadDollar);
    }
    run = p;
    if (group > groupCount) {
      return "\"to\" refers to group " + std::to_string(group) + " but the regex has " +
             std::to_string(groupCount) + (groupCount == 1 ? " group" : " groups");
    }
    rule.target.push_back(Piece{0, 0, group});
    rule.groupsNeeded = std::max(rule.groupsNeeded, group + 1);
  }
  literal(to.size());
  return std::nullopt;
}

// Rules keep their position in `defs` as their number, which is both their priority and what the
// indexes store. The first failure returns at once and the partly built set is dropped.
RuleSet::BuildResult RuleSet::Build(std::vector<RuleDefinition> defs, std::string_view source) {
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<RuleSet> set(new RuleSet());
  set->rules_.reserve(defs.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    Rule rule;
    rule.def = std::move(defs[i]);
    rule.where = rule.def.line > 0 && !source.empty()
                     ? std::string(source) + ":" + std::to_string(rule.def.line)
                     : "rule " + std::to_string(i + 1);
    // Written as requests are matched, so that "/%7Euser" still names "/~user".
    if (rule.def.kind == MatchKind::kPath) {
      std::string normal;
      rule.def.pattern = std::string(NormalizePath(rule.def.pattern, normal));
    } else if (rule.def.kind == MatchKind::kPrefix) {
      rule.def.pattern = NormalizePrefix(rule.def.pattern);
    }
    const RuleDefinition& def = rule.def;
    auto fail = [&](int line, std::string message) -> BuildResult {
      return Fail(BuildError{i, line, std::move(message)});
    };
    if (def.kind == MatchKind::kRegex) {
      // The pattern is not normalised, yet it is matched against normalised paths: a regex that
      // demands "/a//b" can't match a request, because the request's slashes have been merged.
      rule.regex = std::make_unique<re2::RE2>(ToPiece(def.pattern), RegexOptions());
      if (!rule.regex->ok()) return fail(def.patternLine, "invalid regex: " + rule.regex->error());
    }
    if (auto error = CompileTarget(rule)) return fail(def.toLine, std::move(*error));
    if (rule.regex) {
      // With three groups in the regex and a target that uses "$2", this is max(3, 2) = 3. With
      // one group and none used it is max(0, 2) = 2, and with no groups at all it is 1, the whole
      // match.
      rule.submatches =
          std::max(rule.groupsNeeded, std::min(2, 1 + rule.regex->NumberOfCapturingGroups()));
    }
    set->rules_.push_back(std::move(rule));
  }
  // Runs after the last rule is in place, because the index is built through views into the stored
  // patterns.
  set->BuildIndexes();
  return set;
}

// Makes one node for each distinct prefix, then links the nodes. The map first collects the
// distinct prefixes and then holds each one's position in sorted order. Since entries come in
// ascending rule order, each node's list is ascending too, which the searches rely on when they
// stop early.
void RuleSet::PrefixIndex::Build(
    const std::vector<std::pair<std::string_view, uint32_t>>& entries) {
  std::unordered_map<std::string_view, uint32_t> nodeOf;
  for (const auto& [prefix, rule] : entries) nodeOf.emplace(prefix, 0);
  std::vector<std::string_view> sorted;
  sorted.reserve(nodeOf.size());
  for (const auto& [prefix, unused] : nodeOf) sorted.push_back(prefix);
  std::sort(sorted.begin(), sorted.end());
  nodes.resize(sorted.size());
  for (uint32_t n = 0; n < sorted.size(); ++n) {
    nodes[n].prefix.assign(sorted[n]);
    nodeOf[sorted[n]] = n;
  }
  for (const auto& [prefix, rule] : entries) nodes[nodeOf[prefix]].rules.push_back(rule);
  // Sorted order visits ancestors before descendants, so a stack of the current chain finds every
  // parent in one pass.
  std::vector<uint32_t> chain;
  for (uint32_t n = 0; n < nodes.size(); ++n) {
    PrefixNode& node = nodes[n];
    // Drops nodes that do not begin this one. For "/a", "/a/b", "/a/c" the chain is "/a", "/a/b"
    // when "/a/c" arrives; "/a/b" is popped and "/a" becomes the parent.
    while (!chain.empty() &&
           !std::string_view(node.prefix).starts_with(nodes[chain.back()].prefix)) {
      chain.pop_back();
    }
    node.parent = chain.empty() ? kNone : chain.back();
    // The parent comes earlier in sorted order, so its chainFirst is already final and one
    // comparison covers all the ancestors.
    node.chainFirst = node.rules.front();
    if (node.parent != kNone) {
      node.chainFirst = std::min(node.chainFirst, nodes[node.parent].chainFirst);
    }
    chain.push_back(n);
  }
}

// With nodes "/a", "/a/b", "/a/b/c" and the path "/a/b/d", the last node not after the path is
// "/a/b/c". It doesn't begin the path, so the walk moves to its parent "/a/b", which does. Gives
// kNone when no node begins the path.
uint32_t RuleSet::PrefixIndex::Deepest(std::string_view path) const {
  const auto it = std::upper_bound(
      nodes.begin(), nodes.end(), path,
      [](std::string_view p, const PrefixNode& node) { return p < std::string_view(node.prefix); });
  if (it == nodes.begin()) return kNone;
  uint32_t n = static_cast<uint32_t>(it - nodes.begin() - 1);
  while (n != kNone && !path.starts_with(nodes[n].prefix)) n = nodes[n].parent;
  return n;
}

void RuleSet::BuildIndexes() {
  std::vector<std::pair<std::string_view, uint32_t>> prefixEntries;
  // Sized up front: regexEntries holds views into these strings, and a vector that grew would move
  // them and leave the views dangling.
  std::vector<std::string> literals(rules_.size());
  std::vector<std::pair<std::string_view, uint32_t>> regexEntries;
  for (uint32_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    switch (rule.def.kind) {
      case MatchKind::kPath:
        exact_[rule.def.pattern].push_back(i);
        break;
      case MatchKind::kPrefix:
        prefixEntries.emplace_back(rule.def.pattern, i);
        break;
      case MatchKind::kRegex: {
        // Every match lies between min and max, so it begins with their common prefix.
        std::string min, max;
        // When RE2 can give no range the literal stays empty. The rule then sits on the "" node,
        // which begins every path, so it is still tried. Bounds of "/a/0" and "/a/9" would give
        // the literal "/a/".
        if (rule.regex->PossibleMatchRange(&min, &max, kLiteralPrefixMax)) {
          const auto [a, b] = std::mismatch(min.begin(), min.end(), max.begin(), max.end());
          literals[i].assign(min.begin(), a);
        }
        regexEntries.emplace_back(literals[i], i);
        break;
      }
    }
  }
  prefixes_.Build(prefixEntries);
  regexes_.Build(regexEntries);
  for (PrefixNode& node : regexes_.nodes) {
    if (node.rules.size() <= kRegexSetThreshold) continue;
    for (std::size_t first = 0; first < node.rules.size(); first += kRegexChunkSize) {
      AddRegexSets(node, first, std::min(node.rules.size(), first + kRegexChunkSize));
    }
  }
}

// Halves a range whose set fails to build, down to single rules if need be. The left half is added
// first, so node.sets stays in rule order and covers each rule once, as FirstRegexInNode requires.
void RuleSet::AddRegexSets(PrefixNode& node, std::size_t begin, std::size_t end) {
  auto set = std::make_unique<re2::RE2::Set>(RegexOptions(), re2::RE2::ANCHOR_BOTH);
  bool ok = true;
  for (std::size_t i = begin; i < end && ok; ++i) {
    ok = set->Add(ToPiece(rules_[node.rules[i]].def.pattern), nullptr) >= 0;
  }
  if (ok && set->Compile()) {
    RegexChunk& chunk = node.sets.emplace_back();
    chunk.set = std::move(set);
    chunk.rules.assign(node.rules.begin() + begin, node.rules.begin() + end);
  } else if (end - begin == 1) {
    // A chunk with a null set keeps the rule reachable through its own regex.
    node.sets.emplace_back().rules.push_back(node.rules[begin]);  // tried on its own
  } else {
    const std::size_t middle = begin + (end - begin) / 2;
    AddRegexSets(node, begin, middle);
    AddRegexSets(node, middle, end);
  }
}

// An empty condition accepts anything. The rule's side must be lower case already; the request's
// may be in any case, and its host must come without the port.
bool RuleSet::Applies(const Rule& rule, std::string_view host, std::string_view scheme) const {
  return (rule.def.host.empty() || EqualsFolded(rule.def.host, host)) &&
         (rule.def.scheme.empty() || EqualsFolded(rule.def.scheme, scheme));
}

// Walks from the longest matching prefix to the shorter ones, lowering `best`. With rule 3 on
// "/a/b" and rule 7 on "/a", the path "/a/b/c" settles on 3 and stops, since 7 can't beat it; if
// rule 3 is for another host, the walk goes on and finds 7.
uint32_t RuleSet::FirstPrefixRule(std::string_view path, std::string_view host,
                                  std::string_view scheme, uint32_t best) const {
  const std::vector<PrefixNode>& nodes = prefixes_.nodes;
  for (uint32_t n = prefixes_.Deepest(path); n != kNone && nodes[n].chainFirst < best;
       n = nodes[n].parent) {
    for (uint32_t r : nodes[n].rules) {
      if (r >= best) break;
      if (Applies(rules_[r], host, scheme)) {
        best = r;
        break;
      }
    }
  }
  return best;
}

// A node on the chain only shows that the path has the right beginning, so each regex still has to
// be run. The bound on chainFirst avoids that work where no rule on the node or its ancestors
// could win.
uint32_t RuleSet::FirstRegexRule(std::string_view path, std::string_view host,
                                 std::string_view scheme, uint32_t best, Scratch& scratch) const {
  const std::vector<PrefixNode>& nodes = regexes_.nodes;
  for (uint32_t n = regexes_.Deepest(path); n != kNone && nodes[n].chainFirst < best;
       n = nodes[n].parent) {
    best = FirstRegexInNode(nodes[n], path, host, scheme, best, scratch);
  }
  return best;
}

uint32_t RuleSet::FirstRegexInNode(const PrefixNode& node, std::string_view path,
                                   std::string_view host, std::string_view scheme, uint32_t best,
                                   Scratch& scratch) const {
  const re2::StringPiece text = ToPiece(path);
  auto oneByOne = [&](const std::vector<uint32_t>& rules) {
    for (uint32_t r : rules) {
      // The numbers ascend, so nothing after this one can win either; kNone here means "nothing
      // better than best".
      if (r >= best) return kNone;
      if (Applies(rules_[r], host, scheme) && TryRegex(r, path, scratch)) return r;
    }
    return kNone;
  };
  // kNone is the largest uint32_t, so min leaves `best` as it was when nothing was found.
  if (node.sets.empty()) return std::min(best, oneByOne(node.rules));
  for (const RegexChunk& chunk : node.sets) {
    if (chunk.rules.front() >= best) break;
    uint32_t found = kNone;
    re2::RE2::Set::ErrorInfo info{re2::RE2::Set::kNoError};
    scratch.hits.clear();
    if (chunk.set &&
        (chunk.set->Match(text, &scratch.hits, &info) || info.kind == re2::RE2::Set::kNoError)) {
      for (int h : scratch.hits) {
        const uint32_t r = chunk.rules[static_cast<std::size_t>(h)];
        // Keeps the lowest number, so the order in which the set reports its hits does not matter.
        if (r < found && r < best && Applies(rules_[r], host, scheme)) found = r;
      }
    } else {
      // No set, or its automaton ran out of memory on this text.
      found = oneByOne(chunk.rules);
    }
    if (found != kNone) return found;
  }
  return best;
}

bool RuleSet::TryRegex(uint32_t r, std::string_view path, Scratch& scratch) const {
  const Rule& rule = rules_[r];
  const auto n = static_cast<std::size_t>(rule.submatches);
  if (scratch.trial.size() < n) scratch.trial.resize(n);
  const re2::StringPiece text = ToPiece(path);
  if (!rule.regex->Match(text, 0, text.size(), re2::RE2::ANCHOR_BOTH, scratch.trial.data(),
                         rule.submatches)) {
    return false;
  }
  // Swapped only on success, so a later candidate that fails can't spoil the groups of the best
  // rule so far. Both buffers keep their capacity for the next lookup.
  scratch.groups.swap(scratch.trial);
  scratch.groupsRule = r;
  return true;
}

uint32_t RuleSet::FirstRule(std::string_view path, std::string_view host, std::string_view scheme,
                            Scratch& scratch) const {
  // Clears the owner left by the previous request, whose groups point into a path that may be
  // gone.
  scratch.groupsRule = kNone;
  uint32_t best = kNone;
  if (!exact_.empty()) {
    if (const auto it = exact_.find(path); it != exact_.end()) {
      for (uint32_t r : it->second) {
        if (Applies(rules_[r], host, scheme)) {
          best = r;
          break;
        }
      }
    }
  }
  // The regexes come last so that they start with the tightest bound: if an exact path gave rule
  // 2, only rules 0 and 1 can still cause a regex to run.
  if (!prefixes_.nodes.empty()) best = FirstPrefixRule(path, host, scheme, best);
  if (!regexes_.nodes.empty()) best = FirstRegexRule(path, host, scheme, best, scratch);
  return best;
}

std::size_t RuleSet::Find(const RequestView& request, Scratch& scratch) const {
  const TargetParts target = SplitRequestTarget(request.requestUri);
  const uint32_t r = FirstRule(NormalizePath(target.path, scratch.path),
                               HostWithoutPort(request.host), request.scheme, scratch);
  // kNone is 32 bits wide and kNoRule is a size_t, so the value has to be translated.
  return r == kNone ? kNoRule : r;
}

int RuleSet::Match(const RequestView& request, std::string& location, Scratch& scratch) const {
  const TargetParts target = SplitRequestTarget(request.requestUri);
  // What the backend will serve, whichever of its spellings the client sent; the groups of a
  // regex rule point into it.
  const std::string_view path = NormalizePath(target.path, scratch.path);
  const uint32_t best = FirstRule(path, HostWithoutPort(request.host), request.scheme, scratch);
  if (best == kNone) return 0;

  const Rule& rule = rules_[best];
  const std::size_t start = location.size();
  // A winner found through a set has not given its groups yet.
  if (rule.groupsNeeded > 0 && scratch.groupsRule != best && !TryRegex(best, path, scratch)) {
    return 0;
  }
  for (const Piece& piece : rule.target) {
    if (piece.group < 0) {
      location.append(rule.def.to, piece.offset, piece.length);
    } else {
      const re2::StringPiece& g = scratch.groups[static_cast<std::size_t>(piece.group)];
      // A group that took no part in the match, such as an optional one, has null data and adds
      // nothing.
      if (g.data() != nullptr) location.append(g.data(), g.size());
    }
  }
  // `start` limits the query handling to what this call appended.
  if (rule.def.keepQuery && rule.def.status != 410) AppendQuery(location, start, target.query);
  return rule.def.status;
}

RuleSet::Explanation RuleSet::Explain(const RequestView& request) const {
  Explanation out;
  Scratch scratch;
  out.status = Match(request, out.location, scratch);
  out.matched = Find(request, scratch);
  const TargetParts target = SplitRequestTarget(request.requestUri);
  std::string normal;
  // Normalised into a string of its own and copied, so the answer doesn't depend on the scratch
  // space, which ends with this call.
  out.path = std::string(NormalizePath(target.path, normal));
  const std::string_view host = HostWithoutPort(request.host);
  // Rules after the winner were not passed over, so the list stops just before it; with no winner
  // it covers all of them.
  const std::size_t end = out.matched == kNoRule ? rules_.size() : out.matched;
  for (std::size_t r = 0; r < end; ++r) {
    const RuleDefinition& def = rules_[r].def;
    PassedOver passed{r};
    switch (def.kind) {
      case MatchKind::kPath:
        passed.pattern = out.path != def.pattern;
        break;
      case MatchKind::kPrefix:
        passed.pattern = !std::string_view(out.path).starts_with(def.pattern);
        break;
      case MatchKind::kRegex:
        // Uses the rule's own regex rather than a set, which keeps this check independent of the
        // indexes.
        passed.pattern = !re2::RE2::FullMatch(ToPiece(out.path), *rules_[r].regex);
        break;
    }
    passed.host = !def.host.empty() && !EqualsFolded(def.host, host);
    passed.scheme = !def.scheme.empty() && !EqualsFolded(def.scheme, request.scheme);
    out.passed.push_back(passed);
  }
  return out;
}

}  // namespace tarnwell::agent
