#pragma once

// Websocket frames as bytes, for the few frames the tunnel writes around its websocket layer (close
// frames, and the messages that still go to a peer whose close is held back), and the RFC 6455
// rules on close codes and close payloads. Pure functions and one small parser; no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::proxy::ws {

inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;

// A close frame's payload is at most 125 bytes, two of which hold the code.
inline constexpr std::size_t kMaxCloseReason = 123;

using MaskKey = std::array<std::uint8_t, 4>;

// Whether a close frame may carry `code` (RFC 6455 section 7.4 and the IANA registry): 1000-1003,
// 1007-1014 and 3000-4999. 1004 is reserved, 1005, 1006 and 1015 stand for what no frame can say,
// and 0-999, 1016-2999 and 5000 and above are not assigned.
bool CloseCodeAllowed(std::uint16_t code);

// One whole frame: FIN when `fin`, the opcode, the payload length in its shortest form and, with
// `mask` (a client's frames), the key and the masked payload.
std::string EncodeFrame(std::uint8_t opcode, bool fin, std::string_view payload,
                        const MaskKey* mask);

// The payload of a close frame: the code, big-endian, then `reason` cut to kMaxCloseReason bytes
// without splitting a UTF-8 sequence; no code: an empty payload.
std::string ClosePayload(std::optional<std::uint16_t> code, std::string_view reason);

// A whole close frame at the start of `bytes`, as a websocket layer writes it.
struct CloseFrame {
  std::optional<std::uint16_t> code;  // none: the frame has no payload
  std::optional<MaskKey> mask;
  std::size_t size = 0;  // of the frame, header included
};
// The close frame that `bytes` starts with; nothing when they start with another frame or hold
// only part of it.
std::optional<CloseFrame> ParseCloseFrame(std::string_view bytes);

// Follows the bytes of a stream of frames as they are written, so that a writer knows when the
// next byte starts a frame: a write that was cut short leaves the rest of its frame to come.
class FrameBoundary {
 public:
  bool AtFrameStart() const { return payloadLeft_ == 0 && headSeen_ == 0; }
  // `bytes` went out, in order.
  void Sent(std::string_view bytes);

 private:
  std::uint64_t payloadLeft_ = 0;
  std::array<std::uint8_t, 14> head_{};
  std::size_t headSeen_ = 0;
};

}  // namespace tarnwell::proxy::ws
