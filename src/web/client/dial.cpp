#include "web/client/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <vector>

namespace tarnwell::web {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

asio::awaitable<Status<TcpDialError>> ConnectTcp(tcp::socket& socket, tcp::resolver& resolver,
                                                 const std::string& host, const std::string& port,
                                                 const std::function<bool()>& stop) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  char* portEnd = nullptr;
  const unsigned long portNumber = std::strtoul(port.c_str(), &portEnd, 10);
  if (!ec && !port.empty() && *portEnd == '\0' && portNumber <= 65535) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(portNumber));
  } else {
    auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
    if (stop()) co_return Fail(TcpDialError{asio::error::operation_aborted});
    if (rec) co_return Fail(TcpDialError{rec, true});
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  error_code last = asio::error::host_not_found;
  for (const tcp::endpoint& ep : endpoints) {
    error_code oec;
    if (socket.is_open()) socket.close(oec);
    socket.open(ep.protocol(), oec);
    if (oec) {
      last = oec;
      continue;
    }
    auto [cec] = co_await socket.async_connect(ep, kAwait);
    if (stop()) co_return Fail(TcpDialError{asio::error::operation_aborted});
    if (!cec) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return Status<TcpDialError>{};
    }
    last = cec;
  }
  co_return Fail(TcpDialError{last});
}

}  // namespace tarnwell::web
