#pragma once

// The rules a request head must meet before a handler sees it: unambiguous body framing (the
// checks against request smuggling), the Host field, the target and Expect. Pure functions over a
// parsed head and a byte scanner for folded header lines; no I/O, no shared state, safe on any
// thread.

#include <cstddef>
#include <optional>
#include <string_view>

#include "web/http/request.h"
#include "web/http/url.h"

namespace tarnwell::web {

// The server's refusal of a request: the status and the body of its plain answer. Status 0: the
// request is accepted.
struct Refusal {
  int status = 0;
  std::string_view body;
};

// The longest request target served. A target is copied, escaped, into the agent's question and
// report and into the forwarded request: past this, those copies would make a connection's memory
// several times its head (a field is copied once at most).
inline constexpr std::size_t kMaxTarget = 64 * 1024;

// Checks the framing of a request the way a careful server does: Transfer-Encoding and
// Content-Length (alone, once, well formed), and one well-formed Host. One pass over the fields.
Refusal CheckFraming(const Request& r);

// Whether the target's form is one the method may use, for a server that is not a forward proxy:
// origin form for any method but CONNECT, which is refused (405) in every form; absolute form with
// a host and no user information; "*" only for OPTIONS; anything else, the authority form
// included, is 400. `url` is the target's parse.
Refusal CheckTargetForm(std::string_view method, std::string_view target, const URL& url);

// Every check of a parsed head, in the order the server applies them: the framing, the target's
// length, parse (to `url`) and form, and Expect.
Refusal CheckRequestHead(const Request& r, std::optional<URL>& url);

// Looks at the bytes of a header block, in the pieces the parser takes them, for obs-fold (a
// header line that starts with SP or HTAB). The parser joins such a line to the previous value,
// and a proxy that reads a folded header differently from the backend behind it lets a request be
// smuggled past one of them, so the server refuses it instead. The last byte of a piece is
// remembered, so a fold that straddles two pieces is found too.
class FoldDetector {
 public:
  void Scan(std::string_view taken);
  bool Folded() const { return folded_; }

 private:
  bool afterLineFeed_ = false;
  bool folded_ = false;
};

}  // namespace tarnwell::web
