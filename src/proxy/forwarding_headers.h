#pragma once

// The header rewrite of a request forwarded to a backend: the X-Forwarded-* fields, X-Real-Ip and
// the removal of hop-by-hop fields and of those the Connection header names. Pure functions over a
// header map; no shared state, safe on any thread.

#include <string>
#include <string_view>

#include "web/http/headers.h"
#include "web/http/request.h"

namespace tarnwell::proxy {

// The header rewriter: hop-by-hop removal (when `removeHopByHop`), then X-Real-Ip,
// X-Forwarded-Proto/-Port/-Host/-Server and X-Forwarded-For, in that order, so that whatever the
// client's Connection names, the values the proxy sets reach the backend. Reads the client's
// address and Host from `r`; changes only `out`.
//
// `trustClient`: the client's own X-Forwarded-For, X-Real-Ip, X-Forwarded-Proto/-Host/-Port/
// -Server and Forwarded are kept (the proxy stands behind a TLS terminator or a proxy that sets
// them); when false they are dropped first, in any spelling with underscores for dashes too, and
// the proxy writes its own. Whatever the trust, a field whose name reads as Content-Length or
// Transfer-Encoding once its underscores are read as dashes ("Content_Length") is dropped: a
// backend that folds underscores would see a second framing header.
void RewriteForwardingHeaders(web::Headers& out, const web::Request& r,
                              const std::string& serverName, bool removeHopByHop = true,
                              bool trustClient = true);

// Removes the hop-by-hop headers and those the Connection header names ("Trailers" too with
// `includeTrailers`), except Via, which every hop appends to. Bounded work for any number of
// names: never names x fields.
void RemoveHopByHop(web::Headers& h, bool includeTrailers);

// The client's IP address from a remote address ("ip:port", "[v6%zone]:port").
std::string ClientIP(std::string_view remoteAddr, bool cutZone);

}  // namespace tarnwell::proxy
