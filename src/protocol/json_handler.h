#pragma once

// The Boost.JSON handler skeleton both decoders of the line protocol share (the agent's reading of
// a request record, the proxy's reading of an answer): it follows the nesting, joins keys split by
// the parser, skips the members nobody asked for whatever they hold, and hands the derived handler
// only the events that decide something: the top-level value, the key of each member of the
// top-level object, and the value of each member the derived handler took. Included by the
// decoders' sources only (it pulls in Boost.JSON's parser). A handler belongs to one parser; not
// thread-safe.
//
// The derived class provides:
//   bool TakeMember(std::string_view key);  // a member of the top-level object: decode its value?
//   bool OnTopLevel(JsonKind kind, json::error_code& ec);  // the top-level value begins
//   bool OnMemberString(std::string_view part, bool complete, json::error_code& ec);
//   bool OnMemberInt64(int64_t value, json::error_code& ec);
//   bool OnMemberBool(bool value, json::error_code& ec);
//   bool WrongType(json::error_code& ec);  // a taken member holds another kind of value
// and may shadow OnMemberNumberPart (called before the number's value; accepts by default).
// A null member value is accepted and leaves the member as it was. Returning false stops the
// parse; the derived handler sets `ec` then.

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tarnwell::protocol::detail {

namespace json = boost::json;

enum class JsonKind { kObject, kArray, kString, kNumber, kBool, kNull };

template <class Derived>
class MemberHandler {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return Open(JsonKind::kObject, ec); }
  bool on_object_end(std::size_t, json::error_code&) { return Close(); }
  bool on_array_begin(json::error_code& ec) { return Open(JsonKind::kArray, ec); }
  bool on_array_end(std::size_t, json::error_code&) { return Close(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(key);
      key = key_;
    }
    taken_ = Self().TakeMember(key);
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return Self().OnTopLevel(JsonKind::kString, ec);
    if (!InTakenMember()) return true;
    return Self().OnMemberString({s.data(), s.size()}, false, ec);
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return Self().OnTopLevel(JsonKind::kString, ec);
    if (!InTakenMember()) return true;
    return Self().OnMemberString({s.data(), s.size()}, true, ec);
  }

  bool on_number_part(json::string_view, json::error_code& ec) {
    if (depth_ == 0) return Self().OnTopLevel(JsonKind::kNumber, ec);
    if (!InTakenMember()) return true;
    return Self().OnMemberNumberPart(ec);
  }
  // Boost.JSON reports a number through on_int64 exactly when it is written without fraction and
  // exponent and fits in 64 signed bits ("-0" included); larger integers arrive as uint64 or
  // double.
  bool on_int64(int64_t i, json::string_view, json::error_code& ec) {
    if (depth_ == 0) return Self().OnTopLevel(JsonKind::kNumber, ec);
    if (!InTakenMember()) return true;
    return Self().OnMemberInt64(i, ec);
  }
  bool on_uint64(uint64_t, json::string_view, json::error_code& ec) {
    return OtherValue(JsonKind::kNumber, ec);
  }
  bool on_double(double, json::string_view, json::error_code& ec) {
    return OtherValue(JsonKind::kNumber, ec);
  }
  bool on_bool(bool b, json::error_code& ec) {
    if (depth_ == 0) return Self().OnTopLevel(JsonKind::kBool, ec);
    if (!InTakenMember()) return true;
    return Self().OnMemberBool(b, ec);
  }
  bool on_null(json::error_code& ec) {
    if (depth_ == 0) return Self().OnTopLevel(JsonKind::kNull, ec);
    return true;
  }

  bool OnMemberNumberPart(json::error_code&) { return true; }

 protected:
  // Back to the state before a document.
  void ResetMembers() {
    depth_ = 0;
    taken_ = false;
    key_.clear();
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
  bool InTakenMember() const { return depth_ == 1 && taken_; }
  // An object or an array begins.
  bool Open(JsonKind kind, json::error_code& ec) {
    if (depth_ == 0 && !Self().OnTopLevel(kind, ec)) return false;
    if (InTakenMember()) return Self().WrongType(ec);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool OtherValue(JsonKind kind, json::error_code& ec) {
    if (depth_ == 0) return Self().OnTopLevel(kind, ec);
    if (InTakenMember()) return Self().WrongType(ec);
    return true;
  }

  int depth_ = 0;       // 1 inside the top-level object
  bool taken_ = false;  // the current member of the top-level object is one the derived takes
  std::string key_;     // parts of a key split by the parser
};

}  // namespace tarnwell::protocol::detail
