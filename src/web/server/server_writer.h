#pragma once

// The server's response writer for one request: it holds the header map and the status until the
// head goes out, buffers a small body so that it can be sent with a Content-Length, frames the
// rest, and offers flush, take-over and close notification. Owned by the connection's coroutine
// for the length of one request; used on that connection's event loop only.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/http/http.h"
#include "web/server/response_framing.h"

namespace tarnwell::web {

class Connection;
class RequestBody;

class ServerWriter final : public ResponseWriter {
 public:
  ServerWriter(Connection& c, const Request& r, const RequestBody& body)
      : conn_(c), req_(r), body_(body), isHead_(r.method == "HEAD") {}
  ~ServerWriter() override { StopWatching(); }

  Headers& Header() override { return header_; }
  void WriteHeader(int code) override;
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view data) override;
  void Abort() override { aborted_ = true; }
  void Drop(int) override { aborted_ = dropped_ = true; }
  // Sends what is still held and ends the body: the response is completed on the wire now, while
  // the handler may still have work to do that the client need not wait for.
  boost::asio::awaitable<boost::system::error_code> Complete() override;

  bool CanFlush() const override { return true; }
  boost::asio::awaitable<boost::system::error_code> Flush() override;
  bool CanHijack() const override { return true; }
  boost::asio::awaitable<std::unique_ptr<HijackedConn>> Hijack(std::string* error) override;
  bool CanCloseNotify() const override { return true; }
  void SetCloseNotify(std::function<void()> onGone) override;
  // The connection runs the work alongside its next request.
  boost::asio::awaitable<void> RunAfter(boost::asio::awaitable<void> work) override;

  // The request body has been read to its end: the socket can be watched for the client leaving.
  void BodyDone();
  // The server closed the client's connection: the close notification runs now.
  void ClientGone();
  // The watch's delay is over: the client is looked at now.
  void WatchDue();

  // Completes the response if the handler did not; gives whether the connection may stay open.
  boost::asio::awaitable<bool> Finish();

 private:
  boost::asio::awaitable<bool> FinishNow();
  // Sends the head and the body held so far; `direct`, when given, is the body instead (nothing is
  // held then) and is sent from where it lies.
  boost::asio::awaitable<boost::system::error_code> SendHead(bool handlerDone,
                                                             std::string_view direct = {});
  boost::asio::awaitable<boost::system::error_code> SendBody(std::string_view data);
  void StartWatching();
  void StopWatching();

  Connection& conn_;
  const Request& req_;
  const RequestBody& body_;
  Headers header_;
  std::string pending_;
  ResponseFraming framing_;
  int status_ = 0;
  int64_t written_ = 0;
  bool isHead_ = false;
  bool headSent_ = false;
  bool hijacked_ = false;
  bool bodyDone_ = false;
  bool aborted_ = false;
  bool dropped_ = false;  // ended without an answer of any kind (Drop)
  bool finished_ = false;
  bool keep_ = false;
  bool watching_ = false;
  bool peeking_ = false;
  std::function<void()> onGone_;
  boost::system::error_code writeError_;
};

}  // namespace tarnwell::web
