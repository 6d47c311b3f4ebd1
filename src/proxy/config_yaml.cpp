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

// ---- YAML tree to Value tree ----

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

  const std::vector<std::string>& problems() const { return problems_; }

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
    problems_.push_back("line " + std::to_string(node.Mark().line + 1) + ": " + std::move(text));
  }

  std::vector<YAML::Node> ancestors_;
  std::vector<std::string> problems_;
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

std::string UnmarshalErrors(const std::vector<std::string>& problems) {
  std::string text = "yaml: unmarshal errors:";
  for (const auto& p : problems) text += "\n  " + p;
  return text;
}

}  // namespace

// ---- Parsing ----

ParseResult ParseYaml(std::string_view text) {
  constexpr std::string_view kPrefix = "While parsing config: ";
  ParseResult result;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull() || !root.IsDefined()) return result;
    if (root.IsScalar() && IsResolvableTag(root.Tag()) && IsNullWord(root.Scalar())) return result;
    if (!root.IsMap()) {
      result.error = std::string(kPrefix) +
                     UnmarshalErrors({"line " + std::to_string(root.Mark().line + 1) +
                                      ": the document is a " + KindName(root) + ", not a mapping"});
      return result;
    }
    Converter converter(100 * text.size() + 1000);
    Value converted = converter.Convert(root);
    if (!converter.problems().empty()) {
      result.error = std::string(kPrefix) + UnmarshalErrors(converter.problems());
      return result;
    }
    result.map = std::move(std::get<Value::Map>(converted.v));
  } catch (const YAML::Exception& e) {
    std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    result.error = std::string(kPrefix) + "yaml: " + where + e.msg;
  } catch (const std::exception& e) {
    result.error = std::string(kPrefix) + "yaml: " + e.what();
  }
  return result;
}

}  // namespace tarnwell::config
