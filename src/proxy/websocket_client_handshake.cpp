/*
 * Checks the client's half of a websocket handshake and builds the answers to it, the 101 head or
 * an error. The functions share no state. AcceptValue serves both sides, since the backend
 * handshake uses it to verify the answer to the proxy's own key.
 */
#include "proxy/websocket_client_handshake.h"

#include <boost/beast/core/detail/sha1.hpp>

#include "base/tokens.h"
#include "web/http/base64.h"
#include "web/http/field_lines.h"
#include "web/http/headers.h"
#include "web/http/status_text.h"

namespace tarnwell::proxy::ws {

namespace beast = boost::beast;

// The key is hashed as the text that was sent, not base64-decoded, with the GUID right behind it;
// the 20-byte SHA-1 digest becomes 28 base64 characters.
std::string AcceptValue(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, key.data(), key.size());
  beast::detail::update(ctx, kGuid.data(), kGuid.size());
  char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  return web::Base64(std::string_view(digest, sizeof digest));
}

// The first check that fails picks the status: a POST with both upgrade tokens gets 405, one
// without them 400.
std::optional<HandshakeError> ValidateClientHandshake(const web::Request& r) {
  static constexpr std::string_view kPrefix = "websocket: client handshake: ";
  if (!web::HasToken(r.header, "Connection", "upgrade"))
    return HandshakeError{400, std::string(kPrefix) + "no 'upgrade' token in 'Connection' header"};
  if (!web::HasToken(r.header, "Upgrade", "websocket"))
    return HandshakeError{400, std::string(kPrefix) + "no 'websocket' token in 'Upgrade' header"};
  if (r.method != "GET")
    return HandshakeError{405, std::string(kPrefix) + "method " + r.method + " is not GET"};
  if (!web::HasToken(r.header, "Sec-Websocket-Version", "13"))
    return HandshakeError{400, std::string(kPrefix) + "no '13' in 'Sec-Websocket-Version' header"};
  if (r.header.Get("Sec-Websocket-Key").empty())
    return HandshakeError{400,
                          std::string(kPrefix) + "'Sec-Websocket-Key' header missing or empty"};
  return std::nullopt;
}

boost::asio::awaitable<void> WriteHandshakeError(web::ResponseWriter& w, int status) {
  web::Headers& h = w.Header();
  // Tells a refused client which version is spoken here.
  h.Set("Sec-Websocket-Version", "13");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  co_await w.Write(std::string(web::StatusText(status)) + "\n");
}

// `backend` must no longer hold Upgrade, Connection or Sec-Websocket-Accept, which are written
// here, as its other fields are copied.
std::string SwitchingProtocols(std::string_view clientKey, const web::Headers& backend) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(AcceptValue(clientKey));
  out.append("\r\n");
  if (const std::string_view protocol = backend.Get("Sec-Websocket-Protocol"); !protocol.empty()) {
    out.append("Sec-Websocket-Protocol: ");
    web::AppendControlsAsSpaces(out, protocol);
    out.append("\r\n");
  }
  for (const auto& f : backend.Fields()) {
    // Already written above; if the backend sent several, the one value Get returned goes out.
    if (EqualsIgnoreCase(f.name, "Sec-Websocket-Protocol")) continue;
    out.append(f.name);
    out.append(": ");
    web::AppendControlsAsSpaces(out, f.value);
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace tarnwell::proxy::ws
