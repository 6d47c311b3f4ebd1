#include "proxy/config.h"

// YAML text to the file layer of the configuration: yaml-cpp's tree converted to Values, keys
// folded to lower case, plain scalars typed the YAML 1.1 way (config_scalars.h), and a bound on
// what aliases may expand the document to.

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/tokens.h"
#include "proxy/config_scalars.h"

namespace tarnwell::config {
namespace {

constexpr std::string_view kPrefix = "While parsing config: ";

// ---- YAML tree to Value tree ----

// A problem of the document and where it is.
struct Located {
  YAML::Mark mark;
  std::string text;
};

class Converter {
 public:
  static constexpr size_t kMaxDepth = 1000;

  // `maxValues`: aliases of aliases can ask a few hundred bytes to expand into billions of
  // values; past this many the document is refused rather than exhausting memory.
  explicit Converter(std::size_t maxValues) : maxValues_(maxValues) {}

  Value Convert(const YAML::Node& node) {
    if (++values_ > maxValues_) {
      if (!tooLarge_) {
        tooLarge_ = true;
        Problem(node,
                "aliases expand the document beyond " + std::to_string(maxValues_) + " values");
      }
      return Value();
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return Value();
      case YAML::NodeType::Scalar:
        if (IsResolvableTag(node.Tag())) return ResolvePlain(node.Scalar());
        return Value(node.Scalar());
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        break;
    }
    // Aliases can nest a tree deeper than the parser allows, or make a node contain itself; either
    // would exhaust the stack here.
    if (ancestors_.size() >= kMaxDepth) {
      Problem(node, "the document nests deeper than " + std::to_string(kMaxDepth) + " levels");
      return Value();
    }
    for (const YAML::Node& ancestor : ancestors_) {
      if (ancestor.is(node)) {
        Problem(node, "an alias refers to a node that contains it");
        return Value();
      }
    }
    ancestors_.push_back(node);
    Value result = node.IsSequence() ? Value(ConvertList(node)) : Value(ConvertMap(node));
    ancestors_.pop_back();
    return result;
  }

  const std::vector<Located>& problems() const { return problems_; }

 private:
  Value::Map ConvertMap(const YAML::Node& node) {
    Value::Map map;
    std::vector<YAML::Node> merges;
    for (const auto& pair : node) {
      const YAML::Node& key = pair.first;
      if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<") {
        merges.push_back(pair.second);
        continue;
      }
      if (!key.IsScalar() && !key.IsNull()) {
        Problem(key, std::string("a mapping key must be a scalar, not a ") +
                         (key.IsMap() ? "mapping" : "list"));
        continue;
      }
      // Later keys replace earlier ones, also when they differ only in letter case.
      map[LowerAscii(key.IsScalar() ? key.Scalar() : "")] = Convert(pair.second);
    }
    // YAML 1.1 merge keys: explicit keys win, then earlier merged mappings over later ones.
    for (const YAML::Node& merge : merges) {
      if (merge.IsMap()) {
        MergeInto(map, merge);
      } else if (merge.IsSequence()) {
        for (const YAML::Node& item : merge) {
          if (!item.IsMap()) {
            Problem(item, "a merge key needs a mapping or a list of mappings");
            continue;
          }
          MergeInto(map, item);
        }
      } else {
        Problem(merge, "a merge key needs a mapping or a list of mappings");
      }
    }
    return map;
  }

  Value::List ConvertList(const YAML::Node& node) {
    Value::List list;
    for (const YAML::Node& item : node) list.push_back(Convert(item));
    return list;
  }

  void MergeInto(Value::Map& map, const YAML::Node& source) {
    Value merged = Convert(source);
    if (const Value::Map* m = merged.AsMap()) {
      for (const auto& [k, v] : *m) map.try_emplace(k, v);
    }
  }

  void Problem(const YAML::Node& node, std::string text) {
    problems_.push_back({node.Mark(), std::move(text)});
  }

  std::vector<YAML::Node> ancestors_;
  std::vector<Located> problems_;
  std::size_t maxValues_;
  std::size_t values_ = 0;
  bool tooLarge_ = false;
};

std::string KindName(const YAML::Node& node) {
  if (node.IsSequence()) return "list";
  Value v = IsResolvableTag(node.Tag()) ? ResolvePlain(node.Scalar()) : Value(node.Scalar());
  if (std::holds_alternative<bool>(v.v)) return "boolean";
  if (std::holds_alternative<int64_t>(v.v) || std::holds_alternative<double>(v.v)) return "number";
  return "text";
}

// The "yaml: unmarshal errors:" text, with the position and words of the first problem.
Failure<ParseError> UnmarshalErrors(const std::vector<Located>& problems) {
  ParseError error;
  error.text = std::string(kPrefix) + "yaml: unmarshal errors:";
  for (const auto& p : problems)
    error.text += "\n  line " + std::to_string(p.mark.line + 1) + ": " + p.text;
  error.line = problems.front().mark.line + 1;
  error.column = problems.front().mark.column + 1;
  error.reason = problems.front().text;
  if (problems.size() > 1)
    error.reason += " (and " + std::to_string(problems.size() - 1) + " more)";
  return Fail(std::move(error));
}

}  // namespace

// A tab in the indentation is the likeliest cause of a parse error on its line, and the reader's
// own words ("illegal map value") do not say so.
std::string TabHint(std::string_view text, int line) {
  std::size_t start = 0;
  for (int i = 1; i < line && start != std::string_view::npos; ++i) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start == std::string_view::npos) return "";
  for (std::size_t i = start; i < text.size() && (text[i] == ' ' || text[i] == '\t'); ++i) {
    if (text[i] == '\t')
      return " (line " + std::to_string(line) +
             " is indented with a tab; YAML indents with spaces)";
  }
  return "";
}

// ---- Parsing ----

ParseResult ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull() || !root.IsDefined()) return Value::Map{};
    if (root.IsScalar() && IsResolvableTag(root.Tag()) && IsNullWord(root.Scalar()))
      return Value::Map{};
    if (!root.IsMap()) {
      return UnmarshalErrors(
          {{root.Mark(), "the document is a " + KindName(root) + ", not a mapping"}});
    }
    Converter converter(100 * text.size() + 1000);
    Value converted = converter.Convert(root);
    if (!converter.problems().empty()) return UnmarshalErrors(converter.problems());
    return std::move(std::get<Value::Map>(converted.v));
  } catch (const YAML::Exception& e) {
    std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    ParseError error;
    error.text = std::string(kPrefix) + "yaml: " + where + e.msg;
    error.reason = e.msg;
    if (!e.mark.is_null()) {
      error.line = e.mark.line + 1;
      error.column = e.mark.column + 1;
      error.reason += TabHint(text, error.line);
    }
    return Fail(std::move(error));
  } catch (const std::exception& e) {
    return Fail(ParseError{std::string(kPrefix) + "yaml: " + e.what(), 0, 0, e.what()});
  }
}

}  // namespace tarnwell::config
