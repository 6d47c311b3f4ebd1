#pragma once

// Response writers that wrap another one: headerWriter runs a header update just before the
// status goes out; RecordingWriter notes the status and how the response ended. Every other call,
// the optional capabilities included, goes through to the wrapped writer (web::ForwardingWriter).
// Each lives in one request's handler, on that request's worker, and does not own the writer it
// wraps.

#include <functional>

#include "web/http/forwarding_writer.h"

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

  // The status the request is reported with: the last status written through this writer, 200
  // when none was. A response cut short by Abort (the backend failed mid-body) counts as 502: the
  // client never got what its status line promised, so it must not be reported as served. One
  // ended by Drop counts as the status given there (the client went away: 499).
  int Status() const {
    if (dropped_ != 0) return dropped_;
    if (aborted_) return 502;
    return status_ == 0 ? 200 : status_;
  }
  // The status the client's status line says, a response cut short included; 0 when the response
  // was dropped before any status was written.
  int StatusLine() const {
    if (status_ == 0) return dropped_ != 0 ? 0 : 200;
    return status_;
  }
  // The status Drop gave, 0 when the response was not dropped.
  int Dropped() const { return dropped_; }
  // The body bytes handed to the writer inside.
  int64_t BodyBytes() const { return bodyBytes_; }

  boost::asio::awaitable<boost::system::error_code> Write(std::string_view data) override {
    bodyBytes_ += static_cast<int64_t>(data.size());
    return Inner().Write(data);
  }

  void WriteHeader(int code) override {
    status_ = code;
    Inner().WriteHeader(code);
  }
  void Abort() override {
    aborted_ = true;
    Inner().Abort();
  }
  void Drop(int status) override {
    dropped_ = status;
    Inner().Drop(status);
  }
  // The response could not be completed towards the client (a write failed after the inner
  // handlers returned): it counts as dropped for a client that went away.
  void ClientGoneAfter() {
    if (dropped_ == 0 && !aborted_) dropped_ = web::kClientClosedRequest;
  }

 private:
  int status_ = 0;
  int dropped_ = 0;
  bool aborted_ = false;
  int64_t bodyBytes_ = 0;
};

}  // namespace tarnwell::proxy
