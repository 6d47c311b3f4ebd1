#include "web/http/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwell::web {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

struct SniffCase {
  std::string_view data;
  std::string_view want;
};

TEST(SniffContentType, RecognisesSignatures) {
  const SniffCase cases[] = {
      {""sv, kText},
      // The note written under a redirect.
      {"<a href=\"/x\">Moved Permanently</a>.\n\n"sv, kHtml},
      {" \t\r\n\x0c<!DOCTYPE html><html>"sv, kHtml},
      {"<HtMl>"sv, kHtml},
      {"<p class=x>"sv, kHtml},
      {"<!-- c -->"sv, kHtml},
      {"<br>"sv, kHtml},
      // A tag name counts only when a space or ">" ends it.
      {"<html"sv, kText},
      {"<htmlx>"sv, kText},
      {"<bx>"sv, kText},
      {"\n<?xml version=\"1.0\"?>"sv, "text/xml; charset=utf-8"},
      {"<?XML"sv, kText},
      {"%PDF-1.7"sv, "application/pdf"},
      {" %PDF-1.7"sv, kText},  // binary signatures do not skip whitespace
      {"%!PS-Adobe-3.0"sv, "application/postscript"},
      {"\xFE\xFF\x00\x41"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi"sv, kText},
      {"\xFE\xFF"sv, kText},  // a mark needs two more bytes after it
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM\x36\x00"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a\x01\x00"sv, "image/gif"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00"sv, "image/png"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {".snd\x00\x00"sv, "audio/basic"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "audio/aiff"},
      {"ID3\x03\x00"sv, "audio/mpeg"},
      {"OggS\x00\x02"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"sv, "audio/midi"},
      {"RIFF\x24\x00\x00\x00"
       "AVI LIST"sv,
       "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00mp41iso2"sv,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01"sv, "video/webm"},
      // Any 34 bytes, then "LP".
      {"0123456789012345678901234567890123LP"sv, "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0F"sv, "font/ttf"},
      {"OTTO\x00\x0B"sv, "font/otf"},
      {"ttcf\x00\x01"sv, "font/collection"},
      {"wOFF\x00\x01"sv, "font/woff"},
      {"wOF2\x00\x01"sv, "font/woff2"},
      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"sv, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00\x33"sv, "application/x-rar-compressed"},
      {"\x00\x61sm\x01\x00"sv, "application/wasm"},
  };
  for (const SniffCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.data)));
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

// Without a signature the choice is text or binary, by the bytes a text file never holds.
TEST(SniffContentType, TellsTextFromBinary) {
  const SniffCase cases[] = {
      {"plain words\n"sv, kText},
      {"caf\xC3\xA9 \x80\xFF"sv, kText},
      {"\x1B[0m colour"sv, kText},  // ESC is allowed
      {"page\x0C break"sv, kText},  // so is form feed
      {"nul\x00"sv, kBinary},
      {"tab\x0B"sv, kBinary},
      {"   \x01"sv, kBinary},
      {"\x1F"sv, kBinary},
      // A box size larger than the data is not an mp4 file.
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"sv,
       kBinary},
      // The four bytes after the major brand are a version number, not a brand.
      {"\x00\x00\x00\x10"
       "ftypisommp42"sv,
       kBinary},
  };
  for (const SniffCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.data)));
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(SniffContentType, LooksOnlyAtTheFirst512Bytes) {
  const std::string text(512, 'a');
  EXPECT_EQ(DetectContentType(text + '\0'), kText);
  EXPECT_EQ(DetectContentType(text.substr(1) + '\0'), kBinary);
  // The whitespace skip is bounded too: markup after 512 bytes of blanks is not seen.
  EXPECT_EQ(DetectContentType(std::string(512, ' ') + "<html>"), kText);
  EXPECT_EQ(DetectContentType(std::string(505, ' ') + "<html>"), kHtml);
}

}  // namespace
}  // namespace tarnwell::web
