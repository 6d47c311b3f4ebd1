#pragma once

// The base of response writers that wrap another one: every call goes to the wrapped writer, so a
// wrapper overrides only what it changes and offers exactly the optional capabilities of the
// writer inside, including any added to ResponseWriter later. It does not own the wrapped writer,
// which must outlive it; like every writer it belongs to one request's coroutine.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/http/http.h"

namespace tarnwell::web {

class ForwardingWriter : public ResponseWriter {
 public:
  explicit ForwardingWriter(ResponseWriter* inner) : inner_(inner) {}

  Headers& Header() override { return inner_->Header(); }
  void WriteHeader(int code) override { inner_->WriteHeader(code); }
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view data) override {
    return inner_->Write(data);
  }
  void Abort() override { inner_->Abort(); }
  void Drop(int status) override { inner_->Drop(status); }
  boost::asio::awaitable<boost::system::error_code> Complete() override {
    return inner_->Complete();
  }
  bool CanFlush() const override { return inner_->CanFlush(); }
  boost::asio::awaitable<boost::system::error_code> Flush() override { return inner_->Flush(); }
  bool CanHijack() const override { return inner_->CanHijack(); }
  boost::asio::awaitable<std::unique_ptr<HijackedConn>> Hijack(std::string* error) override {
    return inner_->Hijack(error);
  }
  bool CanCloseNotify() const override { return inner_->CanCloseNotify(); }
  void SetCloseNotify(std::function<void()> onGone) override {
    inner_->SetCloseNotify(std::move(onGone));
  }
  boost::asio::awaitable<void> RunAfter(boost::asio::awaitable<void> work) override {
    return inner_->RunAfter(std::move(work));
  }

 protected:
  ResponseWriter& Inner() const { return *inner_; }

 private:
  ResponseWriter* inner_;
};

}  // namespace tarnwell::web
