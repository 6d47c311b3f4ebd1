#include "web/server/socket_activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/error_text.h"

namespace tarnwell::web {
namespace {

constexpr int kFirstInheritedFd = 3;

std::optional<long> ParseCount(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view s(text);
  long v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0)
    return std::nullopt;
  return v;
}

}  // namespace

std::string CheckListeningSocket(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return ErrnoText(errno);
  if (type != SOCK_STREAM) return "not a stream socket";
  len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
    return "not a listening socket";
  sockaddr_storage addr{};
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return ErrnoText(errno);
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return "not a TCP socket";
  return {};
}

std::string LocalAddressText(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

std::optional<InheritedListener> TakeInheritedListener() {
  const std::optional<long> pid = ParseCount(std::getenv("LISTEN_PID"));
  const std::optional<long> fds = ParseCount(std::getenv("LISTEN_FDS"));
  if (!pid || *pid != static_cast<long>(::getpid())) return std::nullopt;
  const char* namesText = std::getenv("LISTEN_FDNAMES");
  const std::string names = namesText ? namesText : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  InheritedListener out;
  if (!fds || *fds < 1) {
    out.error = "LISTEN_FDS names no descriptor";
    return out;
  }
  if (const std::string bad = CheckListeningSocket(kFirstInheritedFd); !bad.empty()) {
    out.error = "inherited descriptor 3: " + bad;
    return out;
  }
  // The handed-down descriptors are ours alone: no program we might start gets them.
  for (long i = 0; i < *fds && i < 1024; ++i) {
    const int fd = kFirstInheritedFd + static_cast<int>(i);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  out.fd = kFirstInheritedFd;
  out.ignored = static_cast<int>(*fds - 1);
  std::string_view rest = names;
  for (long i = 0; i < *fds && !rest.empty(); ++i) {
    const std::size_t colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (i == 0 || name != "metrics") continue;
    const int fd = kFirstInheritedFd + static_cast<int>(i);
    if (const std::string bad = CheckListeningSocket(fd); !bad.empty()) {
      out.error = "inherited descriptor " + std::to_string(fd) + " (metrics): " + bad;
      return out;
    }
    out.metricsFd = fd;
    --out.ignored;
    break;
  }
  return out;
}

}  // namespace tarnwell::web
