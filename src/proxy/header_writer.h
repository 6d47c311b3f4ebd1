#pragma once

// Response writers that wrap another one: headerWriter runs a header update just before the
// status goes out; RecordingWriter notes the status. Every other call, the optional capabilities
// included, goes through to the wrapped writer (web::ForwardingWriter). Each lives in one
// request's handler, on that request's worker, and does not own the writer it wraps.

#include <functional>

#include "web/forwarding_writer.h"

namespace tarnwell::proxy {

class headerWriter final : public web::ForwardingWriter {
 public:
  headerWriter(web::ResponseWriter* rw, std::function<void(web::Headers&)> updateHeader)
      : ForwardingWriter(rw), updateHeader_(std::move(updateHeader)) {}

  void WriteHeader(int code) override {
    updateHeader_(Inner().Header());
    Inner().WriteHeader(code);
  }

 private:
  std::function<void(web::Headers&)> updateHeader_;
};

class RecordingWriter final : public web::ForwardingWriter {
 public:
  explicit RecordingWriter(web::ResponseWriter* rw) : ForwardingWriter(rw) {}

  // The last status written through this writer, 200 when none was. A response cut short by
  // Abort (the backend failed mid-body) counts as 502: the client never got what its status line
  // promised, so it must not be reported as served.
  int Status() const {
    if (aborted_) return 502;
    return StatusLine();
  }
  // The status the client's status line says, a response cut short included.
  int StatusLine() const { return status_ == 0 ? 200 : status_; }

  void WriteHeader(int code) override {
    status_ = code;
    Inner().WriteHeader(code);
  }
  void Abort() override {
    aborted_ = true;
    Inner().Abort();
  }

 private:
  int status_ = 0;
  bool aborted_ = false;
};

}  // namespace tarnwell::proxy
