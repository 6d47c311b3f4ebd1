/*
 * Delivers log lines to a syslog daemon over a Unix, TCP or UDP socket. SyslogHook::Render
 * produces the line with the logger's formatter, and Deliver later maps the level to a severity
 * and calls SyslogWriter::Send. Send frames the text with priority, time, tag and process id,
 * writes it, and on failure closes, reconnects and tries once more. The descriptor belongs to the
 * writer, and Send holds the mutex throughout because Connect and Close replace it.
 */
#include "log/syslog_plugin.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/error_text.h"
#include "base/host_port.h"
#include "base/quote.h"
#include "base/tokens.h"
#include "log/configure.h"
#include "log/logger_formatter.h"

namespace tarnwell::logging {
namespace {

using tarnwell::ErrnoText;

// Connects a Unix-domain socket of the given type; gives the descriptor or -1 with errno set.
int DialUnix(int type, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path that fills sun_path leaves no room for the terminating zero, which the zeroed structure
  // supplies for shorter ones.
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close may overwrite errno, and the caller builds its message from connect's error.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Tries the resolved addresses in order and gives the first connected descriptor, or -1 with
// *error set, so error must not be null. When all of them fail, only the last failure is reported.
int DialInet(const std::string& network, const std::string& address, std::string* error) {
  std::string host, port;
  if (!SplitHostPortLoose(address, host, port)) {
    *error = "dial " + network + " " + address + ": missing port in address";
    return -1;
  }
  addrinfo hints{};
  // The last character picks the family: "tcp4" asks for IPv4, "udp6" for IPv6, and plain "tcp"
  // accepts either. The network name must not be empty.
  hints.ai_family = network.back() == '4' ? AF_INET : network.back() == '6' ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = network.starts_with("udp") ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* res = nullptr;
  // With a null host and no AI_PASSIVE flag, getaddrinfo gives the loopback address, so ":514"
  // means this machine.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    *error = "dial " + network + " " + address + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1, err = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) *error = "dial " + network + " " + address + ": connect: " + ErrnoText(err);
  return fd;
}

// Stands in for the host name when none is known. Numeric flags avoid a name lookup; IPv6 hosts
// are bracketed to keep their colons apart from the port's, as in "[::1]:5000".
std::string LocalAddressText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (ss.ss_family == AF_UNIX) return reinterpret_cast<sockaddr_un*>(&ss)->sun_path;
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  if (ss.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + serv;
  return std::string(host) + ":" + serv;
}

}  // namespace

SyslogFacility ParseSyslogFacility(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kFacilities[] = {
      {"kern", 0},      {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
      {"syslog", 5},    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
      {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
      {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
  };
  const std::string lower = LowerAscii(name);
  for (const auto& [known, code] : kFacilities)
    if (lower == known) return {code, std::nullopt};
  // Code 0 is also "kern", so callers must test error, not the code.
  return {0, "[logger] not a valid syslog facility: " + Quote(name)};
}

std::unique_ptr<SyslogWriter> SyslogWriter::Open(std::string network, std::string address,
                                                 int priority, std::string tag,
                                                 std::string* error) {
  std::unique_ptr<SyslogWriter> w(new SyslogWriter());
  w->network_ = std::move(network);
  w->address_ = std::move(address);
  w->priority_ = priority;
  w->tag_ = tag.empty() ? InvocationName() : std::move(tag);
  char host[256] = {};
  // The last byte of the zeroed buffer is never offered to gethostname, so even a cut name stays
  // terminated.
  if (::gethostname(host, sizeof host - 1) == 0) w->hostname_ = host;
  if (auto err = w->Connect()) {
    if (error) *error = *err;
    return nullptr;
  }
  return w;
}

SyslogWriter::~SyslogWriter() { Close(); }

void SyslogWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Expects fd_ to be closed already, as it overwrites the descriptor; Send calls Close first for
// that reason.
std::optional<std::string> SyslogWriter::Connect() {
  if (network_.empty()) {
    local_ = true;
    // All three paths are tried as datagram sockets before any is tried as a stream.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
        fd_ = DialUnix(type, path);
        if (fd_ >= 0) return std::nullopt;
      }
    }
    return "Unix syslog delivery error";
  }
  local_ = false;
  int type = -1;
  if (network_ == "unix") type = SOCK_STREAM;
  if (network_ == "unixgram") type = SOCK_DGRAM;
  if (network_ == "unixpacket") type = SOCK_SEQPACKET;
  if (type >= 0) {
    fd_ = DialUnix(type, address_);
    if (fd_ < 0) return "dial " + network_ + " " + address_ + ": connect: " + ErrnoText(errno);
  } else if (network_ == "tcp" || network_ == "tcp4" || network_ == "tcp6" || network_ == "udp" ||
             network_ == "udp4" || network_ == "udp6") {
    std::string error;
    fd_ = DialInet(network_, address_, &error);
    if (fd_ < 0) return error;
  } else {
    return "dial " + network_ + ": unknown network " + network_;
  }
  if (hostname_.empty()) hostname_ = LocalAddressText(fd_);
  return std::nullopt;
}

std::string SyslogWriter::Frame(int severity, std::string_view text,
                                std::chrono::system_clock::time_point now) const {
  // Keeps the facility bits and replaces the low three: priority_ 24 (daemon, 3 * 8) with severity
  // 6 gives 30, sent as "<30>".
  const int pri = (priority_ & 0xF8) | (severity & 0x07);
  std::string msg = "<" + std::to_string(pri) + ">";
  if (local_) {
    msg += FormatStamp(now);
  } else {
    msg += FormatRFC3339(now);
    msg += ' ';
    msg += hostname_;
  }
  msg += ' ';
  msg += tag_;
  msg += '[';
  msg += std::to_string(::getpid());
  msg += "]: ";
  msg += text;
  // The line feed marks the end of a message on stream connections; text that already has one gets
  // no second.
  if (text.empty() || text.back() != '\n') msg += '\n';
  return msg;
}

std::optional<std::string> SyslogWriter::WriteAll(std::string_view message) {
  std::size_t done = 0;
  while (done < message.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; otherwise SIGPIPE
    // would by default end the process. A stream may accept only part, hence the loop.
    const ssize_t n = ::send(fd_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write: " + ErrnoText(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> SyslogWriter::Send(int severity, std::string_view text,
                                              std::chrono::system_clock::time_point when) {
  std::lock_guard lock(mu_);
  // WriteAll gives no value on success, hence the negation. A negative fd_ means an earlier
  // reconnect failed, so this call goes straight to connecting.
  if (fd_ >= 0 && !WriteAll(Frame(severity, text, when))) return std::nullopt;
  Close();
  if (auto err = Connect()) return err;
  // The frame is built again because Connect may just have filled hostname_; the time stays that
  // of the entry.
  return WriteAll(Frame(severity, text, when));
}

void SyslogHook::Render(const Entry& entry, std::string& out) const {
  const Formatter* f = entry.logger ? entry.logger->GetFormatter() : nullptr;
  (f ? *f : static_cast<const Formatter&>(formatter())).Format(entry, out);
}

std::optional<std::string> SyslogHook::Deliver(const Rendered& rendered) {
  const int severity = InfoOf(rendered.level).severity;
  // A level with a negative severity is not sent, and this counts as success.
  if (severity < 0) return std::nullopt;
  return writer_->Send(severity, rendered.text, rendered.time);
}

}  // namespace tarnwell::logging
