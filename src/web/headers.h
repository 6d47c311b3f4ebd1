#pragma once

// HTTP header fields in arrival order. Names are kept as written and compared without regard to
// case; several fields of one name keep their order. Not thread-safe (one request owns it).

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::web {

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of a name, or nullptr.
  const std::string* Find(std::string_view name) const;
  // The first value of a name, or the empty text.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  // Appends a field after every field already there.
  void Add(std::string name, std::string value);
  // Replaces every field of the name with one, kept at the place of the first.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<Field>& MutableFields() { return fields_; }
  std::size_t Size() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// Replaces CR, LF and NUL with a space, so that a value can never split a header line.
std::string SanitizeHeaderValue(std::string_view value);
// The same, appended to `out` without a copy of its own.
void AppendSanitized(std::string& out, std::string_view value);

// The standard reason phrase of a status code, or the empty text.
std::string_view StatusText(int code);

}  // namespace tarnwell::web
