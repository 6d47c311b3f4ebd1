#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tarnwell {

ServiceNotifier::ServiceNotifier()
    : ServiceNotifier([] {
        const char* name = std::getenv("NOTIFY_SOCKET");
        return std::string_view(name ? name : "");
      }()) {}

ServiceNotifier::ServiceNotifier(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only paths and abstract names: another kind of address (a VM socket) is not ours to reach.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return;
  if (name.size() > sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name is as long as it is written, with no terminating NUL; a path has one.
  const std::size_t length =
      offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0);
  if (length > sizeof addr) return;
  address_.assign(reinterpret_cast<const char*>(&addr), length);
  addressLength_ = static_cast<unsigned>(length);
}

bool ServiceNotifier::Send(std::string_view state) const {
  if (!Enabled()) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(address_.data()), addressLength_);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

std::string MonotonicUsecField() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
  return "MONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace tarnwell
