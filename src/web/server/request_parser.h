#pragma once

// The request parser: Beast's parsing, with the request line and the fields stored straight into
// a Request (Beast's own field container would hold a second copy of the head, with an object per
// field) and the body read into the buffer the body reader gives. One per request, used by the
// connection's coroutine alone.

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <limits>

#include "web/http/bounded_parser.h"
#include "web/http/request.h"

namespace tarnwell::web {

class RequestParser final : public boost::beast::http::basic_parser<true> {
  // Short names for the Beast types of the callbacks below.
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  struct http {
    using verb = boost::beast::http::verb;
    using field = boost::beast::http::field;
    using error = boost::beast::http::error;
  };

 public:
  // A head may take up to `maxHeaderBytes`; the body has no limit here (the handler reads it).
  RequestParser(Request& r, std::size_t maxHeaderBytes) : req_(r) {
    header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    body_limit(boost::none);
  }

  // The HTTP version as Beast gives it (11 for HTTP/1.1).
  int Version() const { return version_; }
  // Where the next body bytes go; like Beast's buffer_body, a full buffer stops the parse with
  // http::error::need_buffer.
  char* bodyData = nullptr;
  std::size_t bodySize = 0;

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code& ec) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
    ec = {};
  }
  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = http::error::bad_version;  // never called for a request parser
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code& ec) override {
    if (name.size() > kMaxFieldText || value.size() > kMaxFieldText) {
      ec = http::error::header_limit;
      return;
    }
    req_.header.Add(name, value);
    ec = {};
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(string_view body, error_code& ec) override { return Put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::size_t Put(string_view body, error_code& ec) {
    if (bodyData == nullptr) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size(), bodySize);
    if (n > 0) std::memcpy(bodyData, body.data(), n);
    bodyData += n;
    bodySize -= n;
    if (n == body.size()) {
      ec = {};
    } else {
      ec = http::error::need_buffer;
    }
    return n;
  }

  Request& req_;
  int version_ = 11;
};

}  // namespace tarnwell::web
