/*
 * Produces an acceptor that is already listening, by one of two routes: Adopt wraps a descriptor
 * that is passed in, while Listen resolves the address, then opens, configures, binds and listens
 * in that order. The socket steps report through an error code, which becomes the text of a failed
 * result.
 */
#include "web/server/listen_socket.h"

#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>

#include "base/error_text.h"
#include "base/host_port.h"

namespace tarnwell::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

ListenResult Adopt(asio::io_context& ioc, int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  tcp::acceptor acc(ioc);
  error_code ec;
  // The acceptor has to be told the descriptor's protocol, so it is taken from the socket's own
  // address.
  acc.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    return Fail("listen on inherited descriptor " + std::to_string(fd) + ": " + ErrorText(ec));
  }
  return acc;
}

ListenResult Listen(asio::io_context& ioc, const std::string& address, bool reusePort) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return Fail("listen tcp " + address + ": address " + address + ": missing port in address");
  }
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // The IPv6 wildcard stands for every interface; clearing v6_only below lets the same socket
    // take IPv4 too.
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Fail("listen tcp " + address + ": lookup " + host + ": " +
                  (ec ? ec.message() : "no such host"));
    }
    ep = results.begin()->endpoint();
  }
  if (host.empty()) {
    unsigned long p = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    // The pointer check refuses trailing text such as "80x", and the range check must precede the
    // cast, which would turn 70000 into 4464.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) {
      return Fail("listen tcp " + address + ": address " + port + ": invalid port");
    }
    ep.port(static_cast<unsigned short>(p));
  }
  tcp::acceptor acc(ioc);
  acc.open(ep.protocol(), ec);
  if (!ec && ep.protocol() == tcp::v6() && host.empty())
    acc.set_option(asio::ip::v6_only(false), ec);
  // These options matter to the bind, so they precede it; the first failure skips the rest and is
  // reported below.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && reusePort) {
    const int one = 1;
    if (::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = error_code(errno, boost::system::system_category());
  }
  if (ec) {
    return Fail("listen tcp " + address + ": socket: " + ErrorText(ec));
  }
  acc.bind(ep, ec);
  if (ec) {
    return Fail("listen tcp " + address + ": bind: " + ErrorText(ec));
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Fail("listen tcp " + address + ": listen: " + ErrorText(ec));
  }
  return acc;
}

}  // namespace tarnwell::web
