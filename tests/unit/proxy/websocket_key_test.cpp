// The Sec-WebSocket-Key the pass-through sends the backend: 16 random bytes in base64.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "proxy/websocket_backend_handshake.h"

namespace tarnwell::proxy::ws {
namespace {

TEST(WebsocketKeyTest, SixteenRandomBytesInBase64) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string key = NewHandshakeKey();
    // 16 bytes are 22 base64 digits and two of padding; the last digit holds 2 bits only.
    ASSERT_EQ(key.size(), 24u) << key;
    EXPECT_EQ(key.substr(22), "==") << key;
    EXPECT_EQ(key.substr(0, 22).find_first_not_of(alphabet), std::string::npos) << key;
    EXPECT_NE(std::string("AQgw").find(key[21]), std::string::npos) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 64u);  // 128 random bits never repeat
}

}  // namespace
}  // namespace tarnwell::proxy::ws
