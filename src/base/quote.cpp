#include "base/quote.h"

#include <cstdint>
#include <utility>

namespace tarnwell {
namespace {

// Decodes one UTF-8 sequence at s[i]; gives the code point and its length, or length 0 when the
// byte at i does not start a valid sequence.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  // Reads s[i] unchecked, so callers must keep i below the size.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp, min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // within bounds.
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects what the lead byte alone can't: overlong forms (E0 80 80 decodes to 0, below min
  // 0x800), values past the Unicode range and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Characters that are not printable: controls, separators other than the ASCII space, format
// characters, private use and non-characters. Everything else counts as printable.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c < 0x7F) return true;
  switch (c) {
    case 0x00A0:
    case 0x00AD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return false;
    default:
      break;
  }
  if ((c >= 0x0600 && c <= 0x0605) || (c >= 0x2000 && c <= 0x200F) ||
      (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
      (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x13430 && c <= 0x1343F) ||
      (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
      (c >= 0xE0020 && c <= 0xE007F))
    return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c >= 0xF0000) return false;                // supplementary private use
  // The mask ignores the plane and the lowest bit, so it catches the last two code points of every
  // plane, such as 0x1FFFE and 0x1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first, zero-padded: 0x1B with 2 digits gives "1b". Bits above the requested
  // digits are dropped, so callers choose a width that fits.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::size_t CountRunes(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const auto [cp, len] = DecodeRune(text, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // A run of printable ASCII other than the quote and the backslash stands for itself: it goes
    // out in one piece, without the decoding below.
    std::size_t plain = i;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '"' &&
           text[plain] != '\\')
      ++plain;
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    const auto [cp, len] = DecodeRune(text, i);
    if (len == 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x20 || cp == 0x7F) {
          out.append("\\x");
          AppendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out.append("\\u");
          AppendHex(out, cp, 4);
        } else {
          out.append("\\U");
          AppendHex(out, cp, 8);
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace tarnwell
