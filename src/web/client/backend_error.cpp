#include "web/client/backend_error.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "base/error_text.h"

namespace tarnwell::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

class BodyErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarnwell.transport"; }
  std::string message(int ev) const override {
    switch (static_cast<BodyErrc>(ev)) {
      case BodyErrc::kGzipCorrupt:
        return "gzip: invalid compressed data";
      case BodyErrc::kGzipTruncated:
        return std::string("gzip: ") + kUnexpectedEOFText;
      case BodyErrc::kUnaskedUpgrade:
        return "101 Switching Protocols to a request that asked for no upgrade";
    }
    return "transport error";
  }
};

const BodyErrorCategory& BodyCategory() {
  static const BodyErrorCategory category;
  return category;
}

}  // namespace

error_code MakeError(BodyErrc e) { return error_code(static_cast<int>(e), BodyCategory()); }

bool IsConnectionLoss(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

TransportError SocketFailure(const error_code& ec, const std::string& op,
                             const std::string& address) {
  if (ec == asio::error::timed_out && op == "read")
    return {FailureKind::kTimeout, "read tcp " + address + ": " + kTimeoutText};
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == http::error::partial_message)
    return {FailureKind::kEndOfStream,
            ec == http::error::partial_message ? kUnexpectedEOFText : kEOFText};
  FailureKind kind = FailureKind::kOther;
  if (ec == asio::error::timed_out)
    kind = FailureKind::kTimeout;
  else if (ec.category() == boost::system::system_category() ||
           ec.category() == asio::error::get_netdb_category() ||
           ec.category() == asio::error::get_addrinfo_category())
    kind = FailureKind::kNetwork;
  else if (ec == http::error::multiple_content_length || ec == http::error::bad_content_length ||
           ec == MakeError(BodyErrc::kUnaskedUpgrade))
    return {FailureKind::kMalformed, "malformed HTTP response: " + ec.message()};
  else if (ec.category() == error_code(http::error::end_of_stream).category() ||
           ec == http::error::buffer_overflow)
    return {FailureKind::kOther, "malformed HTTP response: " + ec.message()};
  return {kind, op + " tcp " + address + ": " + ErrorText(ec)};
}

FailureKind KindOf(const error_code& ec) {
  if (ec == asio::error::timed_out) return FailureKind::kTimeout;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof)
    return FailureKind::kEndOfStream;
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category())
    return FailureKind::kNetwork;
  return FailureKind::kOther;
}

TransportError Cancelled() { return {FailureKind::kClientGone, kCanceledText}; }

TransportError RequestBodyFailure(const error_code& ec) {
  FailureKind kind = FailureKind::kClientGone;
  if (ec == asio::error::timed_out)
    kind = FailureKind::kClientTimeout;
  else if (ec.category() == error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message)
    kind = FailureKind::kBadRequestBody;  // the parser refused what the client sent
  return {kind, "reading request body: " + ec.message()};
}

}  // namespace tarnwell::web
