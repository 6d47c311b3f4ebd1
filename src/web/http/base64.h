#pragma once

// Standard base64 (RFC 4648 alphabet, with padding), as Basic credentials and the websocket
// handshake's accept value carry it. A pure function.

#include <string>
#include <string_view>

namespace tarnwell::web {

std::string Base64(std::string_view in);

}  // namespace tarnwell::web
