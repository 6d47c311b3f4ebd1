/*
 * Turns the text of configuration scalars into typed Values and back. ResolvePlain tries null,
 * boolean, integer and float in that order and falls back to text, so a form that a stricter step
 * refuses is offered to the next one. Both integer readers, ResolveInt for YAML and ParseIntText
 * for reads of text values, share AccumulateDigits and ApplySign but accept different spellings.
 * DoubleToText goes the other way and writes plain decimals without an exponent. Nothing here
 * keeps state, and refusal is reported by nullopt or false rather than by an exception.
 */
#include "proxy/config_scalars.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace tarnwell::config {
namespace {

// ---- YAML 1.1 typing of plain scalars ----

bool IsTrueWord(std::string_view s) {
  // Exact spellings only: "yEs" matches nothing here and ends up as text, and "1" becomes an
  // integer, although ParseBoolText accepts it as a boolean.
  static constexpr std::array<std::string_view, 11> kWords = {
      "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

bool IsFalseWord(std::string_view s) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base in use, so the caller's d >= base test rejects foreign characters and
  // too-large digits alike.
  return 99;
}

// Accumulates digits of the given base into a magnitude; underscores are skipped when allowed.
// False on a foreign character, on no digit at all, or when the magnitude exceeds 2^64-1.
bool AccumulateDigits(std::string_view digits, int base, bool allowUnderscore, uint64_t& out) {
  uint64_t value = 0;
  bool any = false;
  for (char c : digits) {
    if (c == '_' && allowUnderscore) continue;
    int d = DigitValue(c);
    if (d >= base) return false;
    // Tests before multiplying, because unsigned arithmetic would wrap silently. In base 10 with
    // value 1844674407370955161, a next digit 5 gives exactly 2^64-1 and passes, while a 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                    static_cast<uint64_t>(base)) {
      return false;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any = true;
  }
  // Written only when the whole text was read; on an early false the caller's variable keeps its
  // value. Text made of underscores alone gets here with any still false.
  out = value;
  return any;
}

// The negative range reaches one further than the positive one. Magnitude 2^63 is therefore
// returned as the minimum directly, since negating it as an int64_t would overflow.
std::optional<int64_t> ApplySign(bool negative, uint64_t magnitude) {
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    if (magnitude == kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// YAML 1.1 integers: [-+]? then 0b binary, 0x hexadecimal, 0 octal or decimal, with underscores.
// A number beyond the 64-bit range is not an integer (it stays text rather than lose digits).
std::optional<int64_t> ResolveInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign is not a number, and the s[0] tests below need at least one character.
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  bool ok;
  // The prefixes must be tested before the plain leading 0, whose octal branch would refuse the b
  // or x. "0b101" gives 5, "0x1F" 31, "010" 8 and "1_000" 1000; "08" is refused and, having no
  // fraction or exponent, stays text.
  if (s.starts_with("0b")) {
    ok = AccumulateDigits(s.substr(2), 2, true, magnitude);
  } else if (s.starts_with("0x")) {
    ok = AccumulateDigits(s.substr(2), 16, true, magnitude);
  } else if (s[0] == '0') {
    ok = AccumulateDigits(s, 8, true, magnitude);
  } else if (s[0] >= '1' && s[0] <= '9') {
    // Requiring a digit first keeps "_1" from being read as 1, since AccumulateDigits skips
    // underscores wherever they stand.
    ok = AccumulateDigits(s, 10, true, magnitude);
  } else {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return ApplySign(negative, magnitude);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// YAML 1.1 floats: .inf/.nan forms, or digits (underscores allowed) with a fraction and/or an
// exponent; "1.2.3" or a lone "." stay text.
std::optional<double> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  bool signedForm = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    signedForm = true;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // NaN takes no sign: "-.nan" passes on to the digit scan, finds no digit and stays text.
  if (!signedForm && (body == ".nan" || body == ".NaN" || body == ".NAN")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Collects the number without sign and underscores, neither of which from_chars would take at
  // those places. For "-1_0.5e3" it holds "10.5e3", and the result is -10500.
  std::string cleaned;
  size_t i = 0;
  bool mantissaDigit = false;
  bool fraction = false;
  bool exponent = false;
  if (i < body.size() && body[i] == '_') return std::nullopt;
  for (; i < body.size() && (IsDigit(body[i]) || body[i] == '_'); ++i) {
    if (body[i] == '_') continue;
    cleaned += body[i];
    mantissaDigit = true;
  }
  if (i < body.size() && body[i] == '.') {
    fraction = true;
    cleaned += '.';
    for (++i; i < body.size() && (IsDigit(body[i]) || body[i] == '_'); ++i) {
      if (body[i] == '_') continue;
      cleaned += body[i];
      mantissaDigit = true;
    }
  }
  // One digit on either side of the point is enough, so ".5" continues and "." does not.
  if (!mantissaDigit) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exponent = true;
    cleaned += 'e';
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) cleaned += body[i++];
    size_t digitsStart = i;
    for (; i < body.size() && IsDigit(body[i]); ++i) cleaned += body[i];
    // "1e" and "1e+" have no exponent digits and stay text.
    if (i == digitsStart) return std::nullopt;
  }
  // Leftover characters refuse "1.2.3", where the scan stops at the second point. Demanding a
  // fraction or exponent also keeps an integer beyond 64 bits from coming back as a rounded
  // double.
  if (i != body.size() || (!fraction && !exponent)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value);
  // A number outside the range of double, such as "1e400", fails here and stays text.
  if (ec != std::errc() || end != cleaned.data() + cleaned.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

Value ResolvePlain(const std::string& s) {
  if (IsNullWord(s)) return Value();
  if (IsTrueWord(s)) return Value(true);
  if (IsFalseWord(s)) return Value(false);
  if (auto i = ResolveInt(s)) return Value(*i);
  if (auto d = ResolveFloat(s)) return Value(*d);
  return Value(s);
}

bool IsResolvableTag(const std::string& tag) {
  // "?" marks a plain scalar; the core scalar tags ask for the same resolution explicitly.
  return tag == "?" || tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
         tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
}

bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Unlike ResolveInt, this takes "0X" as well as "0x" but neither underscores nor "0b". "0755"
// gives 493, while "08" and "1_000" give nullopt; an empty text or lone sign fails for want of a
// digit.
std::optional<int64_t> ParseIntText(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  bool ok;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    ok = AccumulateDigits(s.substr(2), 16, false, magnitude);
  } else if (s.size() > 1 && s[0] == '0') {
    ok = AccumulateDigits(s.substr(1), 8, false, magnitude);
  } else {
    ok = AccumulateDigits(s, 10, false, magnitude);
  }
  if (!ok) return std::nullopt;
  return ApplySign(negative, magnitude);
}

std::string DoubleToText(double d) {
  // NaN and infinity have no exponent part, which the splitting below relies on.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The shortest scientific form carries the shortest round-trip digits; only the exponent is
  // rewritten as a shift of the decimal point.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus.
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  int point = exponent + 1;  // digits before the decimal point
  int length = static_cast<int>(digits.size());
  // The digits are placed by where the point falls. 0.00025 is "2.5e-04": digits "25", point -3,
  // giving "0." then "000" then "25". 1500 is "1.5e+03": point 4, two digits, so two zeros are
  // appended. 12.5 has point 2 and is split into "12" and "5". Whole numbers get no ".0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace tarnwell::config
