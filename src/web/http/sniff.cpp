/*
 * Guesses a media type from the opening bytes of a body by trying tables of signatures in a fixed
 * order, where the first match wins. Markup is looked for after leading whitespace, while the
 * other signatures are compared from byte 0. Masked tables serve formats with bytes to ignore,
 * exact tables need a plain prefix test, and mp4 has a matcher of its own because its brands may
 * sit at several offsets. When nothing matches, a scan for control bytes decides between plain
 * text and arbitrary bytes. There is no state beyond the constant tables.
 */
#include "web/http/sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnwell::web {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kSniffLen = 512;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// The vertical tab (0x0B) is absent here and counts as binary in IsBinary, so it ends the skipping
// of whitespace.
bool IsWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// An HTML tag name only counts when the tag ends right after it.
bool IsTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text. So do 0x7F and bytes
// from 0x80 up, which lets UTF-8 through without decoding it.
bool IsBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Case-insensitive for the letters of `tag`, which is written in upper case.
bool MatchHtml(std::string_view data, std::string_view tag) {
  // One byte more than the tag is needed for the terminator, so a body of just "<B" does not
  // match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto db = static_cast<unsigned char>(data[i]);
    const auto b = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter, so "<", "!", digits and spaces must match exactly.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (db != b) return false;
  }
  // This keeps "<BODY>" from matching "<B": the byte after the prefix is 'O', and the search goes
  // on to the longer tag.
  return IsTagTerminator(data[tag.size()]);
}

// The mask must be at least as long as the pattern, since MatchMasked indexes both by the
// pattern's length. Only the data is masked, so a pattern byte must be zero wherever its mask byte
// is zero, or the entry can never match.
struct MaskedSignature {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

// The whole pattern must be present, even where the mask ignores the bytes.
bool MatchMasked(std::string_view data, const MaskedSignature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    const auto masked =
        static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i]);
    if (masked != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

// An ISO media file: an "ftyp" box whose brands (the major one, then the compatible ones after
// the minor version) include one starting with "mp4".
bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The box size is big-endian: 00 00 00 18 gives 24. Widening each byte before the shift keeps
  // the top one out of a signed int's sign bit.
  const uint32_t boxSize = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
                           static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
                           static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The whole box must lie within the data, which DetectContentType has already cut to 512 bytes.
  // With the multiple of 4, this keeps each brand read below in bounds.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has brands at 8, 16 and 20. A size of 8 or less leaves the loop unentered
  // and gives no match.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

constexpr MaskedSignature kXml{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8"sv};

// Text byte-order marks; the masked bytes after the mark must still be there.
constexpr std::array kByteOrderMarks = {
    MaskedSignature{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    MaskedSignature{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    MaskedSignature{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, kText},
};

struct ExactSignature {
  std::string_view prefix;
  std::string_view type;
};

constexpr std::array kDocuments = {
    ExactSignature{"%PDF-"sv, "application/pdf"sv},
    ExactSignature{"%!PS-Adobe-"sv, "application/postscript"sv},
};

// The sv suffix keeps the zero bytes: built from a plain char pointer, the first prefix would stop
// at its first zero, be empty and match any body.
constexpr std::array kImages = {
    ExactSignature{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    ExactSignature{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    ExactSignature{"BM"sv, "image/bmp"sv},
    ExactSignature{"GIF87a"sv, "image/gif"sv},
    ExactSignature{"GIF89a"sv, "image/gif"sv},
};

constexpr MaskedSignature kWebp{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                                "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"sv};

constexpr std::array kImagesAfterWebp = {
    ExactSignature{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    ExactSignature{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
};

// For containers with a four-byte tag, a four-byte length that varies by file and is ignored, then
// a four-byte form type.
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// Audio and video in the order the sniffing standard prescribes; mp4 and webm follow.
constexpr std::array kAudioVideo = {
    MaskedSignature{"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"sv},
    MaskedSignature{kRiffMask,
                    "FORM\x00\x00\x00\x00"
                    "AIFF"sv,
                    "audio/aiff"sv},
    MaskedSignature{"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"sv},
    MaskedSignature{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"sv},
    MaskedSignature{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    MaskedSignature{kRiffMask,
                    "RIFF\x00\x00\x00\x00"
                    "AVI "sv,
                    "video/avi"sv},
    MaskedSignature{kRiffMask, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv},
};

constexpr ExactSignature kWebm{"\x1A\x45\xDF\xA3"sv, "video/webm"sv};

// An embedded OpenType font: "LP" after 34 bytes of anything.
constexpr MaskedSignature kEot{
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "application/vnd.ms-fontobject"sv};

constexpr std::array kFontsArchives = {
    ExactSignature{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    ExactSignature{"OTTO"sv, "font/otf"sv},
    ExactSignature{"ttcf"sv, "font/collection"sv},
    ExactSignature{"wOFF"sv, "font/woff"sv},
    ExactSignature{"wOF2"sv, "font/woff2"sv},
    ExactSignature{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    ExactSignature{"PK\x03\x04"sv, "application/zip"sv},
    // The archiver's own documented marks (RAR 1.5 to 4, then RAR 5), not the standard's
    // mistyped one.
    ExactSignature{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    ExactSignature{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    ExactSignature{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// The result points into the table, which has static storage, so it outlives the call; null means
// no entry matched.
template <std::size_t N>
const ExactSignature* FindExact(std::string_view data, const std::array<ExactSignature, N>& sigs) {
  for (const ExactSignature& sig : sigs)
    if (data.starts_with(sig.prefix)) return &sig;
  return nullptr;
}

template <std::size_t N>
const MaskedSignature* FindMasked(std::string_view data,
                                  const std::array<MaskedSignature, N>& sigs) {
  for (const MaskedSignature& sig : sigs)
    if (MatchMasked(data, sig)) return &sig;
  return nullptr;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Cutting comes before the whitespace skip, so 600 spaces followed by "<html>" are reported as
  // plain text.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && IsWhitespace(data[firstNonWs])) ++firstNonWs;
  // Markup may follow leading whitespace; binary signatures must start the body.
  const std::string_view markup = data.substr(firstNonWs);

  for (std::string_view tag : kHtmlTags)
    if (MatchHtml(markup, tag)) return std::string(kHtml);
  if (MatchMasked(markup, kXml)) return std::string(kXml.type);
  if (auto* sig = FindExact(data, kDocuments)) return std::string(sig->type);
  // This must precede the binary scan: ASCII text in UTF-16 has a zero in each pair of bytes and
  // would otherwise end as application/octet-stream.
  if (auto* sig = FindMasked(data, kByteOrderMarks)) return std::string(sig->type);
  if (auto* sig = FindExact(data, kImages)) return std::string(sig->type);
  if (MatchMasked(data, kWebp)) return std::string(kWebp.type);
  if (auto* sig = FindExact(data, kImagesAfterWebp)) return std::string(sig->type);
  if (auto* sig = FindMasked(data, kAudioVideo)) return std::string(sig->type);
  if (MatchMp4(data)) return "video/mp4";
  if (data.starts_with(kWebm.prefix)) return std::string(kWebm.type);
  if (MatchMasked(data, kEot)) return std::string(kEot.type);
  if (auto* sig = FindExact(data, kFontsArchives)) return std::string(sig->type);

  // Scanning from the first non-whitespace byte is enough, as none of the skipped bytes is binary.
  // An empty or blank body has nothing to scan and falls through to plain text.
  for (unsigned char b : markup)
    if (IsBinary(b)) return "application/octet-stream";
  return std::string(kText);
}

}  // namespace tarnwell::web
