#pragma once

// An HTTP parser that refuses a header or trailer field it cannot store. Beast's field storage
// keeps 16-bit offsets and throws std::length_error for a name or value near 64 KiB, from inside
// the read operation where nothing can catch it: one such field would end the process. This
// parser reports http::error::header_limit for it instead, as for a head over the size limit.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>

namespace tarnwell::web {

// The longest name or value a stored field may have, for every peer's fields (two bytes of each
// go to the separators in Beast's storage).
inline constexpr std::size_t kMaxFieldText = std::numeric_limits<std::uint16_t>::max() - 2;

template <bool isRequest, class Body>
class BoundedParser : public boost::beast::http::parser<isRequest, Body> {
 public:
  using boost::beast::http::parser<isRequest, Body>::parser;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (nameText.size() > kMaxFieldText || value.size() > kMaxFieldText) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, nameText, value);
  }
};

}  // namespace tarnwell::web
