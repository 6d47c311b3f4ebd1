#pragma once

// When a failed exchange may be sent again on a new connection. A pooled connection can have been
// closed by the backend while it sat idle, which the first write or read then finds; such a loss
// says nothing about the request, and sending it once more is safe when the backend cannot have
// acted on it (RFC 9110 section 9.2.2). A pure function.

namespace tarnwell::web {

// What one failed attempt had done when it failed.
struct AttemptFacts {
  bool reusedConnection = false;  // the connection came from the idle pool
  bool connectionLost = false;    // the failure was the backend ending or dropping the connection
  bool sawResponseBytes = false;  // any byte of an answer had arrived
  bool bodyRead = false;          // the request has a body and it had been read from
  bool wroteAny = false;          // bytes of the request had left
  bool idempotent = false;        // the request may be sent twice (IsIdempotent)
};

// Whether the request may go again on a new connection: the attempt lost a reused connection
// before any answer came, the body can be sent again (it was never read from), and the backend
// either got nothing or got a request that may be sent twice.
inline bool MayRetry(const AttemptFacts& f) {
  return f.reusedConnection && f.connectionLost && !f.sawResponseBytes && !f.bodyRead &&
         (f.idempotent || !f.wroteAny);
}

}  // namespace tarnwell::web
