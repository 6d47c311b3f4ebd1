#pragma once

// Inflates a gzip-coded response body: gzip members one after another, as concatenated members
// form one stream. One per response body, used by the exchange that reads it; not thread-safe.

#include <zlib.h>

#include <cstddef>

namespace tarnwell::web {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // False when zlib could not set up its state.
  bool Ok() const { return ok_; }
  // Whether a member has begun and not ended.
  bool MemberOpen() const { return open_; }

  // Inflates what it can of `in` into `out`, telling how much of each it used; false on corrupt
  // input.
  bool Inflate(const char* in, std::size_t inLen, std::size_t& consumed, char* out,
               std::size_t outLen, std::size_t& produced);

 private:
  z_stream zs_{};
  bool ok_ = false;
  bool open_ = false;
};

}  // namespace tarnwell::web
