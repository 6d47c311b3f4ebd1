#pragma once

// The response of one exchange as the caller reads it: the fields taken from the parsed head, and
// the body read as it arrives, as framed on the wire, decoded from the gzip the transport asked
// for, or viewed in place in the connection's buffer; then the trailers. Owns its connection and
// hands it back to the idle pool once the body has ended cleanly. Internal to the backend client;
// used on the connection's event loop only.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "web/client/backend_conn.h"
#include "web/client/gzip_decoder.h"
#include "web/client/response_head.h"
#include "web/client/transport.h"

namespace tarnwell::web {

class IdlePool;

class ResponseStream final : public BackendResponse {
 public:
  ResponseStream(IdlePool* pool, std::unique_ptr<BackendConn> conn,
                 std::shared_ptr<CancelState> cancelState)
      : pool_(pool), conn_(std::move(conn)), cs_(std::move(cancelState)) {}
  ~ResponseStream() override { Release(false); }

  boost::asio::awaitable<std::pair<std::size_t, boost::system::error_code>> Read(
      char* data, std::size_t size) override;
  bool CanView() const override { return viewLeft_ >= 0 || bodyDone_; }
  boost::asio::awaitable<std::pair<std::string_view, boost::system::error_code>> ReadView()
      override;
  const Headers& Trailers() const override { return trailers_; }

  // The parser of the response being read (a fresh one per interim response).
  ResponseParser& NewParser(bool head);
  BackendConn& Connection() { return *conn_; }

  // Fills the public fields from the parsed head. From here on the response owns the
  // cancellation callback and removes it when its connection is let go. The parser has checked
  // that every Content-Length value agrees; the one the client may see is written from it.
  Status<TransportError> TakeHeader(bool head, bool addedGzip, bool reusable, CancelSignal* cancel);

 private:
  using Progress = std::pair<std::size_t, boost::system::error_code>;

  boost::asio::awaitable<Progress> ReadRaw(char* data, std::size_t size);
  boost::asio::awaitable<Progress> ReadGzip(char* data, std::size_t size);
  // The caller is done with the bytes of the last view.
  void ReleaseView();
  // Ends the body with `ec`, letting the connection go.
  boost::system::error_code Failed(boost::system::error_code ec);
  void BodyDone();
  // Ends this response's hold on its connection: back to the pool or closed.
  void Release(bool reuse);

  IdlePool* pool_;
  std::unique_ptr<BackendConn> conn_;
  std::shared_ptr<CancelState> cs_;
  CancelSignal* cancel_ = nullptr;
  std::optional<ResponseParser> parser_;
  std::size_t headerFields_ = 0;
  bool reusable_ = false;
  bool bodyDone_ = false;
  boost::system::error_code error_;
  Headers trailers_;
  std::unique_ptr<GzipDecoder> gzip_;
  std::unique_ptr<char[]> gzipIn_;
  std::size_t gzipInPos_ = 0;
  std::size_t gzipInLen_ = 0;
  bool rawEnded_ = false;
  int64_t viewLeft_ = -1;   // body bytes still to come through ReadView; -1: not viewable
  std::size_t viewed_ = 0;  // bytes of the connection's buffer handed out by the last view
};

}  // namespace tarnwell::web
