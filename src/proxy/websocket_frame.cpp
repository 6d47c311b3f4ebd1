#include "proxy/websocket_frame.h"

namespace tarnwell::proxy::ws {

namespace {

// Header bytes of a frame whose first two bytes are `b0 b1`: the extended length and the key.
std::size_t HeadSize(std::uint8_t b1) {
  const std::uint8_t len = b1 & 0x7f;
  return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
}

std::uint64_t PayloadSize(const std::uint8_t* head) {
  const std::uint8_t len = head[1] & 0x7f;
  if (len < 126) return len;
  const std::size_t n = len == 126 ? 2 : 8;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < n; ++i) size = (size << 8) | head[2 + i];
  return size;
}

}  // namespace

bool CloseCodeAllowed(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

std::string EncodeFrame(std::uint8_t opcode, bool fin, std::string_view payload,
                        const MaskKey* mask) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0f)));
  const std::uint8_t maskBit = mask ? 0x80 : 0x00;
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out.push_back(static_cast<char>(maskBit | size));
  } else if (size <= 0xffff) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xff));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  }
  if (!mask) return out.append(payload);
  out.append(reinterpret_cast<const char*>(mask->data()), mask->size());
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(payload[i] ^ (*mask)[i % 4]));
  return out;
}

std::string ClosePayload(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) return {};
  if (reason.size() > kMaxCloseReason) {
    std::size_t cut = kMaxCloseReason;
    // Back to the start of the sequence that the cut falls in: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xc0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  std::string out{static_cast<char>(*code >> 8), static_cast<char>(*code & 0xff)};
  return out.append(reason);
}

std::optional<CloseFrame> ParseCloseFrame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if ((b[0] & 0x0f) != kOpClose || (b[0] & 0x80) == 0 || (b[1] & 0x7f) > 125) return std::nullopt;
  const std::size_t head = HeadSize(b[1]);
  const std::size_t len = b[1] & 0x7f;
  if (bytes.size() < head + len) return std::nullopt;
  CloseFrame f;
  f.size = head + len;
  if (b[1] & 0x80) f.mask = MaskKey{b[2], b[3], b[4], b[5]};
  if (len >= 2) {
    const std::uint8_t k0 = f.mask ? (*f.mask)[0] : 0, k1 = f.mask ? (*f.mask)[1] : 0;
    f.code = static_cast<std::uint16_t>(((b[head] ^ k0) << 8) | (b[head + 1] ^ k1));
  }
  return f;
}

void FrameBoundary::Sent(std::string_view bytes) {
  while (!bytes.empty()) {
    if (payloadLeft_ > 0) {
      const std::size_t n = payloadLeft_ < bytes.size() ? payloadLeft_ : bytes.size();
      payloadLeft_ -= n;
      bytes.remove_prefix(n);
      continue;
    }
    head_[headSeen_++] = static_cast<std::uint8_t>(bytes.front());
    bytes.remove_prefix(1);
    if (headSeen_ < 2 || headSeen_ < HeadSize(head_[1])) continue;
    payloadLeft_ = PayloadSize(head_.data());
    headSeen_ = 0;
  }
}

}  // namespace tarnwell::proxy::ws
