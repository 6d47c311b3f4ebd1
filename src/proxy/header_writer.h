#pragma once

// Response writers that wrap another one: headerWriter runs a header update just before the
// status goes out; RecordingWriter notes the status. Both offer exactly the optional capabilities
// of the writer they wrap and pass those calls through.

#include <functional>

#include "web/http.h"

namespace tarnwell::proxy {

class headerWriter final : public web::ResponseWriter {
 public:
  headerWriter(web::ResponseWriter* rw, std::function<void(web::Headers&)> updateHeader)
      : rw_(rw), updateHeader_(std::move(updateHeader)) {}

  web::Headers& Header() override { return rw_->Header(); }
  void WriteHeader(int code) override {
    updateHeader_(rw_->Header());
    rw_->WriteHeader(code);
  }
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view data) override {
    return rw_->Write(data);
  }
  void Abort() override { rw_->Abort(); }
  boost::asio::awaitable<boost::system::error_code> Complete() override { return rw_->Complete(); }
  bool CanFlush() const override { return rw_->CanFlush(); }
  boost::asio::awaitable<boost::system::error_code> Flush() override { return rw_->Flush(); }
  bool CanHijack() const override { return rw_->CanHijack(); }
  boost::asio::awaitable<std::unique_ptr<web::HijackedConn>> Hijack(std::string* error) override {
    return rw_->Hijack(error);
  }
  bool CanCloseNotify() const override { return rw_->CanCloseNotify(); }
  void SetCloseNotify(std::function<void()> onGone) override {
    rw_->SetCloseNotify(std::move(onGone));
  }

 private:
  web::ResponseWriter* rw_;
  std::function<void(web::Headers&)> updateHeader_;
};

class RecordingWriter final : public web::ResponseWriter {
 public:
  explicit RecordingWriter(web::ResponseWriter* rw) : rw_(rw) {}

  // The last status written through this writer, 200 when none was. A response cut short by
  // Abort (the backend failed mid-body) counts as 502: the client never got what its status line
  // promised, so it must not be reported as served.
  int Status() const {
    if (aborted_) return 502;
    return status_ == 0 ? 200 : status_;
  }

  web::Headers& Header() override { return rw_->Header(); }
  void WriteHeader(int code) override {
    status_ = code;
    rw_->WriteHeader(code);
  }
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view data) override {
    return rw_->Write(data);
  }
  void Abort() override {
    aborted_ = true;
    rw_->Abort();
  }
  boost::asio::awaitable<boost::system::error_code> Complete() override { return rw_->Complete(); }
  bool CanFlush() const override { return rw_->CanFlush(); }
  boost::asio::awaitable<boost::system::error_code> Flush() override { return rw_->Flush(); }
  bool CanHijack() const override { return rw_->CanHijack(); }
  boost::asio::awaitable<std::unique_ptr<web::HijackedConn>> Hijack(std::string* error) override {
    return rw_->Hijack(error);
  }
  bool CanCloseNotify() const override { return rw_->CanCloseNotify(); }
  void SetCloseNotify(std::function<void()> onGone) override {
    rw_->SetCloseNotify(std::move(onGone));
  }

 private:
  web::ResponseWriter* rw_;
  int status_ = 0;
  bool aborted_ = false;
};

}  // namespace tarnwell::proxy
