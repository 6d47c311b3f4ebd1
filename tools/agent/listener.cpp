/*
 * Turns an address into a listening socket and passes the connections accepted on it to the
 * serving loops. Open chooses the Unix or the TCP way by the first character; both give back
 * either a listener or a null pointer with an error text. Start then spawns AcceptLoop on the
 * listener's io_context, while Serve runs on the loop chosen for the connection. The coroutine
 * only refers to the acceptor and the context, so both must outlive its running.
 */
#include "agent/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <type_traits>
#include <vector>

#include "agent/session.h"

namespace tarnwell::agent {

namespace asio = boost::asio;

namespace {

// Accepts until the acceptor is closed, giving the connections to the loops in turn (each loop
// runs on one thread, so a connection needs no strand). A loop makes room for a connection when
// it starts serving it; while more accepted connections wait for their loop than there are loops,
// accepting waits too, so that the descriptors held stay within the limit and its reserve.
// Failures such as running out of descriptors are logged and retried after a pause instead of
// ending the loop.
template <class Acceptor>
asio::awaitable<void> AcceptLoop(asio::io_context& ioc, Acceptor& acceptor,
                                 std::vector<Listener::Loop> loops, ServerContext& context) {
  constexpr bool kTcp = std::is_same_v<typename Acceptor::protocol_type, asio::ip::tcp>;
  asio::steady_timer pause(ioc);
  ThrottledReport failures;
  std::size_t held = 0;
  for (const Listener::Loop& loop : loops) held += loop.connections->Share();
  // One connection beyond the shares is allowed per loop: two loops with shares of 512 give 1024 +
  // 2 = 1026.
  const std::size_t mostOpen = held + loops.size();
  std::size_t next = 0;
  for (;;) {
    while (context.connections.load(std::memory_order_relaxed) >= mostOpen) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The turn advances even when the accept then fails. With three loops the indexes go 0, 1, 2,
    // 0; an empty vector would divide by zero here.
    const Listener::Loop& target = loops[next++ % loops.size()];
    // The new socket is tied to the target's io_context, though this coroutine goes on running on
    // the listener's own.
    auto [ec, socket] =
        co_await acceptor.async_accept(*target.ioc, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (failures.Count()) context.log.Errorf("cannot accept a connection: %s", ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if constexpr (kTcp) {
      boost::system::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    // The generic socket type lets one Serve take both Unix and TCP connections; the move keeps
    // the executor of the target loop.
    asio::generic::stream_protocol::socket connection(std::move(socket));
    const auto executor = connection.get_executor();
    // Spawning on the socket's executor is what moves the work to the target loop's thread. The
    // slot is built here, before the next pass reads the connection count.
    asio::co_spawn(executor,
                   Serve(std::move(connection), context, *target.connections,
                         ConnectionSlot(context.connections)),
                   [&context](std::exception_ptr e) {
                     // A null pointer means that Serve ended normally. Both catch clauses are
                     // needed: an exception leaving this handler would come out of the loop's
                     // run().
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       context.log.Errorf("connection ended by an error: %s", x.what());
                     } catch (...) {
                       context.log.Error("connection ended by an unknown error");
                     }
                   });
  }
}

class TcpListener final : public Listener {
 public:
  TcpListener(asio::io_context& ioc, asio::ip::tcp::acceptor acceptor)
      : ioc_(ioc), acceptor_(std::move(acceptor)) {}
  void Start(ServerContext& context, const std::vector<Loop>& loops) override {
    // AcceptLoop takes `loops` by value, so the coroutine keeps its own copy and the caller's
    // vector need not last.
    asio::co_spawn(ioc_, AcceptLoop(ioc_, acceptor_, loops, context), asio::detached);
  }

 private:
  asio::io_context& ioc_;
  asio::ip::tcp::acceptor acceptor_;
};

class UnixListener final : public Listener {
 public:
  UnixListener(asio::io_context& ioc, asio::local::stream_protocol::acceptor acceptor,
               std::string path, ino_t inode)
      : ioc_(ioc), acceptor_(std::move(acceptor)), path_(std::move(path)), inode_(inode) {}
  ~UnixListener() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Only our own socket file: another agent may have taken the path since.
    struct stat st {};
    // lstat looks at the path itself rather than at the target of a symbolic link, so a link put
    // there does not pass for our file.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }
  void Start(ServerContext& context, const std::vector<Loop>& loops) override {
    asio::co_spawn(ioc_, AcceptLoop(ioc_, acceptor_, loops, context), asio::detached);
  }

 private:
  asio::io_context& ioc_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
  ino_t inode_;
};

// Removes a socket file that nobody listens on any more; refuses anything else at the path.
std::string ClearStaleSocket(const std::string& path) {
  struct stat st {};
  // A failed lstat counts as nothing to clear; if the path is unusable for another reason, the
  // bind that follows reports it.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // No length check here: OpenUnix has already refused paths that do not fit, and the zeroed
  // struct supplies the terminating null.
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc == 0) return "another process is listening on " + path;
  // Connecting to a socket file without a listener gives ECONNREFUSED. Another error, such as
  // missing permission, proves nothing about the owner, so the file stays.
  if (err != ECONNREFUSED) return "cannot check " + path + ": " + std::strerror(err);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return "cannot remove stale socket " + path + ": " + std::strerror(errno);
  }
  return {};
}

Listener::Opened OpenUnix(asio::io_context& ioc, const std::string& path, unsigned mode) {
  auto fail = [&](const std::string& why) {
    return Listener::Opened{nullptr, "cannot listen on " + path + ": " + why};
  };
  // The `>=` keeps a byte for the terminating null: where sun_path has 108 bytes, the longest path
  // accepted is 107.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return fail("the path is too long");
  if (std::string problem = ClearStaleSocket(path); !problem.empty()) return fail(problem);
  asio::local::stream_protocol::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
  // Nothing is unlinked here, since after a failed bind the file at the path may belong to someone
  // else. Once bind has succeeded, the failure exits below must remove the file themselves, as no
  // UnixListener exists yet to do it.
  if (ec) return fail(ec.message());
  struct stat st {};
  // The mode is set between bind and listen: until listen, connections are refused, so no client
  // gets in under the permissions that the umask gave.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(path.c_str());
    return fail(why);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return fail(ec.message());
  }
  return {std::make_unique<UnixListener>(ioc, std::move(acceptor), path, st.st_ino), {}};
}

Listener::Opened OpenTcp(asio::io_context& ioc, const std::string& address) {
  auto fail = [&](const std::string& why) {
    return Listener::Opened{nullptr, "cannot listen on " + address + ": " + why};
  };
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080", and the
  // brackets are taken off below.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return fail("expected a Unix socket path beginning with \"/\", or host:port");
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    return fail("the port must be a number");
  }
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(ioc);
  // With `passive`, an empty host (":8080") stands for the wildcard address. The call blocks,
  // which is why it belongs before the loops run.
  const auto results = resolver.resolve(
      host, port, asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  if (results.empty()) return fail("the host has no address");
  // Only the first address is used: a name that resolves to several is listened on at one of them.
  const asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
  asio::ip::tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  // Must come before bind to have effect; it lets a restarted agent bind while old connections on
  // the port are still in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return {std::make_unique<TcpListener>(ioc, std::move(acceptor)), {}};
}

}  // namespace

Listener::Opened Listener::Open(asio::io_context& ioc, const std::string& address,
                                unsigned socketMode) {
  // The socket mode matters to Unix sockets only; for TCP it is dropped.
  if (address.starts_with('/')) return OpenUnix(ioc, address, socketMode);
  return OpenTcp(ioc, address);
}

}  // namespace tarnwell::agent
