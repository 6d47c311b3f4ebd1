// The frames the websocket tunnel writes itself, the close codes a close frame may carry, and the
// tracking of frame starts in what the websocket layer writes, which decides where the tunnel's
// own frames may go in.

#include "proxy/websocket_frame.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarnwell::proxy::ws {
namespace {

TEST(WebsocketFrameTest, CloseCodesAllowedOnTheWire) {
  const std::vector<std::pair<int, bool>> cases = {
      {0, false},    {999, false},  {1000, true},  {1003, true},   {1004, false},
      {1005, false}, {1006, false}, {1007, true},  {1011, true},   {1012, true},
      {1014, true},  {1015, false}, {1016, false}, {2999, false},  {3000, true},
      {4999, true},  {5000, false}, {9999, false}, {65535, false},
  };
  for (const auto& [code, allowed] : cases)
    EXPECT_EQ(CloseCodeAllowed(static_cast<std::uint16_t>(code)), allowed) << code;
}

// The length in its shortest form at each boundary, FIN and opcode, and the masked payload.
TEST(WebsocketFrameTest, EncodesHeaderLengthAndMask) {
  using namespace std::string_literals;
  struct Case {
    std::uint8_t opcode;
    bool fin;
    std::size_t size;
    std::string head;
  };
  const std::vector<Case> cases = {
      {kOpText, true, 0, "\x81\x00"s},
      {kOpBinary, true, 125, "\x82\x7d"s},
      {kOpContinuation, false, 126, "\x00\x7e\x00\x7e"s},
      {kOpText, false, 65535, "\x01\x7e\xff\xff"s},
      {kOpBinary, true, 65536, "\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s},
  };
  for (const Case& c : cases) {
    const std::string payload(c.size, 'a');
    EXPECT_EQ(EncodeFrame(c.opcode, c.fin, payload, nullptr), c.head + payload) << c.size;
  }
  const MaskKey key{0x01, 0x02, 0x04, 0x08};
  // Header, key, then 03 e8 61 62 masked.
  EXPECT_EQ(EncodeFrame(kOpClose, true, "\x03\xe8\x61\x62"s, &key),
            "\x88\x84\x01\x02\x04\x08\x02\xea\x65\x6a"s);
}

// The reason is cut to what a close frame holds, never inside a UTF-8 sequence.
TEST(WebsocketFrameTest, ClosePayloadCutsTheReasonWhole) {
  const std::string e = "\xc3\xa9";         // 2 bytes
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  struct Case {
    std::string name, reason, kept;
  };
  const std::vector<Case> cases = {
      {"fits", std::string(123, 'r'), std::string(123, 'r')},
      {"one over", std::string(124, 'r'), std::string(123, 'r')},
      {"2-byte sequence across the cut", std::string(122, 'r') + e, std::string(122, 'r')},
      {"2-byte sequence ending at the cut", std::string(121, 'r') + e + "x",
       std::string(121, 'r') + e},
      {"3-byte sequence across the cut", std::string(121, 'r') + euro, std::string(121, 'r')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClosePayload(1001, c.reason), std::string("\x03\xe9", 2) + c.kept) << c.name;
  EXPECT_EQ(ClosePayload(std::nullopt, "ignored"), "");
}

TEST(WebsocketFrameTest, ParsesWholeCloseFramesOnly) {
  const MaskKey key{0x11, 0x22, 0x33, 0x44};
  const std::string masked = EncodeFrame(kOpClose, true, std::string("\x13\x88", 2), &key);
  auto f = ParseCloseFrame(masked);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->code, 5000);
  EXPECT_EQ(f->mask, key);
  EXPECT_EQ(f->size, masked.size());

  f = ParseCloseFrame(EncodeFrame(kOpClose, true, "", nullptr));
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->code.has_value());
  EXPECT_FALSE(f->mask.has_value());
  EXPECT_EQ(f->size, 2u);

  EXPECT_FALSE(ParseCloseFrame(masked.substr(0, masked.size() - 1))) << "incomplete";
  EXPECT_FALSE(ParseCloseFrame(EncodeFrame(kOpText, true, "\x03\xe8", nullptr))) << "text";
  EXPECT_FALSE(ParseCloseFrame(EncodeFrame(kOpClose, false, "\x03\xe8", nullptr))) << "no FIN";
}

// Frames of every length form, masked or not, and empty, cut at every byte: the tracker is at a
// frame start exactly where a frame ends.
TEST(WebsocketFrameTest, FrameBoundaryFollowsSplitWrites) {
  const MaskKey key{1, 2, 3, 4};
  const std::vector<std::string> frames = {
      EncodeFrame(kOpText, false, "abc", nullptr),
      EncodeFrame(kOpContinuation, true, std::string(300, 'x'), &key),
      EncodeFrame(kOpBinary, true, "", nullptr),
      EncodeFrame(kOpBinary, true, std::string(70000, 'y'), nullptr),
      EncodeFrame(kOpClose, true, "\x03\xe8", &key),
  };
  std::string stream;
  std::set<std::size_t> ends;
  for (const std::string& f : frames) ends.insert((stream += f).size());

  FrameBoundary oneByOne;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    oneByOne.Sent(std::string_view(stream).substr(i, 1));
    ASSERT_EQ(oneByOne.AtFrameStart(), ends.count(i + 1) == 1) << "after byte " << i + 1;
  }
  // Two writes, the first cut short at every place within the first frames and their headers.
  for (std::size_t cut = 1; cut < 320; ++cut) {
    FrameBoundary split;
    split.Sent(std::string_view(stream).substr(0, cut));
    EXPECT_EQ(split.AtFrameStart(), ends.count(cut) == 1) << "cut at " << cut;
    split.Sent(std::string_view(stream).substr(cut));
    EXPECT_TRUE(split.AtFrameStart()) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace tarnwell::proxy::ws
