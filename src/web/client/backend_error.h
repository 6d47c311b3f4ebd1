#pragma once

// How a backend exchange fails: the failure kinds the caller maps to a status, and the texts of
// socket, parser and body errors as the transport reports them. Pure functions.
//
// An exchange can fail on the client's side too (its request body, or the client itself): those
// kinds are kept apart so that the client's doing is never answered or counted as the backend's.

#include <boost/system/error_code.hpp>
#include <string>

namespace tarnwell::web {

// Why an exchange failed, for the choice of the status the client gets.
enum class FailureKind {
  kTimeout,      // connect or read time-out
  kNetwork,      // refused, reset, unreachable, name resolution
  kEndOfStream,  // the connection ended before a response
  kMalformed,    // framing that cannot be trusted: conflicting or overflowing Content-Length, an
                 // unasked-for 101
  kOther,        // anything else (a refused forward proxy, a malformed head)
  // The client's side:
  kBadRequestBody,  // the client's request body cannot be parsed (a malformed chunk)
  kClientTimeout,   // the client's request body stopped coming for the body time limit
  kClientGone,      // the client went away: closed or reset, or its body ended early
};

// Whether the failure is the client's doing rather than the backend's.
inline bool IsClientFailure(FailureKind kind) {
  return kind == FailureKind::kBadRequestBody || kind == FailureKind::kClientTimeout ||
         kind == FailureKind::kClientGone;
}

struct TransportError {
  FailureKind kind = FailureKind::kOther;
  std::string text;
};

// Errors of a response that are neither socket nor parser errors.
enum class BodyErrc { kGzipCorrupt = 1, kGzipTruncated, kUnaskedUpgrade };
boost::system::error_code MakeError(BodyErrc e);

// Whether `ec` says the backend ended or dropped the connection.
bool IsConnectionLoss(const boost::system::error_code& ec);

// The failure of socket operation `op` ("read", "write", "dial") on the connection to `address`.
TransportError SocketFailure(const boost::system::error_code& ec, const std::string& op,
                             const std::string& address);

// The kind of a failed socket or parser operation, for a caller that words its failures itself
// (the tunnel and its handshake): a time-out, the end of the stream, a network error, or other.
FailureKind KindOf(const boost::system::error_code& ec);

// The failure of an exchange the client gave up on.
TransportError Cancelled();

// The failure of reading the client's request body with `ec`.
TransportError RequestBodyFailure(const boost::system::error_code& ec);

}  // namespace tarnwell::web
