#include "web/client/gzip_decoder.h"

#include <algorithm>
#include <limits>

namespace tarnwell::web {

GzipDecoder::GzipDecoder() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }

GzipDecoder::~GzipDecoder() {
  if (ok_) inflateEnd(&zs_);
}

bool GzipDecoder::Inflate(const char* in, std::size_t inLen, std::size_t& consumed, char* out,
                          std::size_t outLen, std::size_t& produced) {
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
  zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(inLen, std::numeric_limits<uInt>::max()));
  zs_.next_out = reinterpret_cast<Bytef*>(out);
  zs_.avail_out =
      static_cast<uInt>(std::min<std::size_t>(outLen, std::numeric_limits<uInt>::max()));
  const uInt inBefore = zs_.avail_in, outBefore = zs_.avail_out;
  const int ret = inflate(&zs_, Z_NO_FLUSH);
  consumed = inBefore - zs_.avail_in;
  produced = outBefore - zs_.avail_out;
  if (consumed > 0) open_ = true;
  if (ret == Z_STREAM_END) {
    open_ = false;
    inflateReset(&zs_);
    return true;
  }
  return ret == Z_OK || ret == Z_BUF_ERROR;
}

}  // namespace tarnwell::web
