#include "web/http/http.h"

#include "web/http/hijack.h"

namespace tarnwell::web {

// What a writer without the optional capabilities does when asked for them anyway.

boost::asio::awaitable<boost::system::error_code> ResponseWriter::Flush() {
  co_return boost::system::error_code{};
}

boost::asio::awaitable<std::unique_ptr<HijackedConn>> ResponseWriter::Hijack(std::string* error) {
  if (error) *error = "http: the response writer cannot take the connection over";
  co_return nullptr;
}

void ResponseWriter::SetCloseNotify(std::function<void()>) {}

boost::asio::awaitable<void> ResponseWriter::RunAfter(boost::asio::awaitable<void> work) {
  co_await std::move(work);
}

}  // namespace tarnwell::web
