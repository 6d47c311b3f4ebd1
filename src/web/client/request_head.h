#pragma once

// The head of a request to a backend as it goes on the wire: the request line, Host, the client's
// fields less the ones the transport frames itself, and the framing of the body. Pure functions.

#include <string>
#include <string_view>

#include "web/client/transport.h"

namespace tarnwell::web {

// The head for `req` with `target` as its request target (as it stands: the origin form, or the
// absolute form a forward proxy takes). Host, Content-Length and Transfer-Encoding are ours, as is
// a Connection field that asks for close; a field name that is not a token is dropped, and CR, LF
// and NUL in a value from outside become spaces. `userAgent` goes in when the request has no
// User-Agent (none when empty); `addGzip` asks for gzip; `proxyAuthorization` (when not empty)
// goes in unless the request carries its own.
std::string BuildRequestHead(const OutgoingRequest& req, std::string_view target,
                             std::string_view userAgent, bool addGzip,
                             std::string_view proxyAuthorization);

// Whether the request may be sent twice: its method is one of the safe ones (RFC 9110 section
// 9.2.1), or it carries an idempotency key.
bool IsIdempotent(const OutgoingRequest& req);

}  // namespace tarnwell::web
