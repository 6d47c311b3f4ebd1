#include "web/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <unordered_map>

#include "base/error_text.h"
#include "base/host_port.h"
#include "base/lazy_deadline.h"
#include "base/tokens.h"
#include "base/watchdog.h"
#include "web/bounded_parser.h"
#include "web/url.h"
#include "web/whole_write.h"

namespace tarnwell::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkSize = 32 * 1024;
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// Largest single read from a backend. A head and a 64 KiB body, or half of a 128 KiB one, come in
// one system call instead of two: the stream stack hands over up to 64 KiB per segment on
// loopback, and reads of 64 KiB exactly split every such response.
constexpr std::size_t kReadSize = 128 * 1024;
// Room for a full header block plus one socket read beyond it.
constexpr std::size_t kReadBufferMax = kHeaderLimit + kReadSize;
// Interim (1xx) answers passed over before the final one; a backend that sends more is broken.
constexpr int kMaxInterimResponses = 16;
// A connection keeps a larger read buffer only while it serves a response.
constexpr std::size_t kIdleBufferCapacity = kReadSize;

using ResponseParser = BoundedParser<false, http::buffer_body>;
using Clock = std::chrono::steady_clock;

// Errors of the response that are neither socket nor parser errors.
enum class BodyErrc { kGzipCorrupt = 1, kGzipTruncated, kUnaskedUpgrade };

class BodyErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarnwell.transport"; }
  std::string message(int ev) const override {
    switch (static_cast<BodyErrc>(ev)) {
      case BodyErrc::kGzipCorrupt:
        return "gzip: invalid compressed data";
      case BodyErrc::kGzipTruncated:
        return "gzip: unexpected EOF";
      case BodyErrc::kUnaskedUpgrade:
        return "101 Switching Protocols to a request that asked for no upgrade";
    }
    return "transport error";
  }
};

const BodyErrorCategory& BodyCategory() {
  static const BodyErrorCategory category;
  return category;
}

error_code MakeError(BodyErrc e) { return error_code(static_cast<int>(e), BodyCategory()); }

std::optional<std::string> PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Forward proxy selection

// An IP literal as 4 bytes (IPv4 and IPv4-mapped IPv6) or 16 bytes, so that both spellings of
// one IPv4 address compare equal.
std::optional<std::vector<unsigned char>> IPBytes(std::string_view text) {
  error_code ec;
  const auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) {
    const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  const auto b = v6.to_bytes();
  return std::vector<unsigned char>(b.begin(), b.end());
}

bool IsLoopbackIP(const std::vector<unsigned char>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

struct NoProxyRule {
  enum class Kind { kIP, kNetwork, kDomain } kind = Kind::kDomain;
  std::vector<unsigned char> ip;  // kIP, kNetwork
  int prefixBits = 0;             // kNetwork
  std::string domain;             // kDomain: ".example.com"
  bool matchBare = false;         // kDomain: "example.com" itself matches too
  std::string port;               // empty: any port
};

bool InNetwork(const std::vector<unsigned char>& ip, const NoProxyRule& rule) {
  if (ip.size() != rule.ip.size()) return false;
  int bits = rule.prefixBits;
  for (std::size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((ip[i] & mask) != (rule.ip[i] & mask)) return false;
  }
  return true;
}

std::optional<URL> ParseProxyURL(std::string_view raw) {
  raw = TrimOws(raw);
  if (raw.empty()) return std::nullopt;
  URL url;
  std::string_view rest = raw;
  const auto sep = raw.find("://");
  if (sep == std::string_view::npos) {
    url.scheme = "http";
  } else {
    url.scheme = LowerAscii(raw.substr(0, sep));
    rest = raw.substr(sep + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view hostport = authority;
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.user = std::string(authority.substr(0, at));
    url.hasUser = true;
    hostport = authority.substr(at + 1);
  }
  if (hostport.empty()) return std::nullopt;
  std::string host, port;
  if (SplitHostPort(hostport, host, port)) {
    if (host.empty()) return std::nullopt;
    if (!port.empty() &&
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  url.host = std::string(hostport);
  url.path = std::string(rest.substr(authority.size()));
  return url;
}

std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// The forward-proxy settings of the environment, read once.
struct ProxyEnv {
  std::optional<URL> proxy;
  bool cgi = false;
  bool bypassAll = false;
  std::vector<NoProxyRule> rules;

  static ProxyEnv FromEnvironment() {
    ProxyEnv env;
    env.proxy = ParseProxyURL(GetEnvAny("HTTP_PROXY", "http_proxy"));
    const char* method = std::getenv("REQUEST_METHOD");
    env.cgi = method != nullptr && *method != '\0';
    env.ParseNoProxy(GetEnvAny("NO_PROXY", "no_proxy"));
    return env;
  }

  void ParseNoProxy(std::string_view list) {
    ForEachListElement(list, [&](std::string_view element) {
      if (bypassAll) return;
      const std::string entry = LowerAscii(element);
      if (entry == "*") {
        bypassAll = true;
        return;
      }
      NoProxyRule rule;
      if (const auto slash = entry.find('/'); slash != std::string::npos) {
        const auto ip = IPBytes(std::string_view(entry).substr(0, slash));
        const std::string bits = entry.substr(slash + 1);
        if (!ip || bits.empty() || bits.size() > 3 ||
            !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return;
        rule.kind = NoProxyRule::Kind::kNetwork;
        rule.prefixBits = std::stoi(bits);
        // An IPv4 network written in IPv6 form ("::ffff:10.0.0.0/104") counts 96 bits less.
        if (ip->size() == 4 && entry.find(':') != std::string::npos) rule.prefixBits -= 96;
        if (rule.prefixBits < 0 || rule.prefixBits > static_cast<int>(ip->size() * 8)) return;
        rule.ip = *ip;
        rules.push_back(std::move(rule));
        return;
      }
      std::string host;
      if (!SplitHostPort(entry, host, rule.port)) {
        host = entry;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
          host = host.substr(1, host.size() - 2);
      }
      if (host.empty()) return;
      if (auto ip = IPBytes(host)) {
        rule.kind = NoProxyRule::Kind::kIP;
        rule.ip = std::move(*ip);
        rules.push_back(std::move(rule));
        return;
      }
      if (host.starts_with("*.")) host.erase(0, 1);
      if (host.front() != '.') {
        rule.matchBare = true;
        host.insert(0, 1, '.');
      }
      rule.kind = NoProxyRule::Kind::kDomain;
      rule.domain = std::move(host);
      rules.push_back(std::move(rule));
    });
  }

  // Whether a request to `address` (host:port) goes through the proxy.
  bool UseProxy(const std::string& address) const {
    std::string host, port;
    if (!SplitHostPort(address, host, port)) {
      host = address;
      port = "80";
    }
    host = LowerAscii(TrimOws(host));
    if (host == "localhost") return false;
    const auto ip = IPBytes(host);
    if (ip && IsLoopbackIP(*ip)) return false;
    if (bypassAll) return false;
    for (const NoProxyRule& rule : rules) {
      switch (rule.kind) {
        case NoProxyRule::Kind::kIP:
          if (ip && *ip == rule.ip && (rule.port.empty() || rule.port == port)) return false;
          break;
        case NoProxyRule::Kind::kNetwork:
          if (ip && InNetwork(*ip, rule)) return false;
          break;
        case NoProxyRule::Kind::kDomain:
          if ((host.ends_with(rule.domain) ||
               (rule.matchBare && std::string_view(host) == rule.domain.substr(1))) &&
              (rule.port.empty() || rule.port == port))
            return false;
          break;
      }
    }
    return true;
  }

  ProxyChoice Choose(const std::string& address) const {
    ProxyChoice choice;
    if (!proxy || !UseProxy(address)) return choice;
    choice.proxy = proxy;
    choice.refused = cgi;
    return choice;
  }
};

// ---------------------------------------------------------------------------------------------
// Connections, time limits, cancellation

// One backend connection. Owned by exactly one exchange or by the idle pool at a time.
struct Conn {
  Conn(const asio::any_io_executor& ex, std::chrono::milliseconds limit)
      : socket(ex), buffer(kReadBufferMax), ioLimit(limit), ioDeadline(ex, [this] {
          timedOut = true;
          error_code ignored;
          socket.close(ignored);
        }) {}
  tcp::socket socket;
  beast::flat_buffer buffer;  // bytes read but not yet parsed
  std::string key;            // pool key
  std::string address;        // dialled address, for error texts
  Clock::time_point idleSince{};
  // How long the backend may leave an exchange waiting on this connection, for the next bytes of
  // its answer or to take more of the request. Armed around each socket operation only, so that
  // a slow client is not counted against the backend.
  std::chrono::milliseconds ioLimit;
  LazyDeadline ioDeadline;
  bool timedOut = false;

  void ArmIo() {
    if (ioLimit.count() > 0) ioDeadline.Arm(Clock::now() + ioLimit);
  }
  void DisarmIo() { ioDeadline.Disarm(); }
};

// What a client's cancellation closes; shared with the callback so that a late call finds the
// exchange gone instead of a dangling socket.
struct CancelState {
  tcp::socket* socket = nullptr;
  tcp::resolver* resolver = nullptr;
  bool cancelled = false;

  void Fire() {
    cancelled = true;
    if (resolver != nullptr) resolver->cancel();
    if (socket != nullptr) {
      error_code ignored;
      socket->close(ignored);
    }
  }
};

bool IsConnectionLoss(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

TransportError SocketFailure(const error_code& ec, const std::string& op,
                             const std::string& address) {
  if (ec == asio::error::timed_out && op == "read")
    return {FailureKind::kTimeout, "read tcp " + address + ": i/o timeout"};
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == http::error::partial_message)
    return {FailureKind::kEndOfStream,
            ec == http::error::partial_message ? "unexpected EOF" : "EOF"};
  FailureKind kind = FailureKind::kOther;
  if (ec == asio::error::timed_out)
    kind = FailureKind::kTimeout;
  else if (ec.category() == boost::system::system_category() ||
           ec.category() == asio::error::get_netdb_category() ||
           ec.category() == asio::error::get_addrinfo_category())
    kind = FailureKind::kNetwork;
  else if (ec == http::error::multiple_content_length || ec == http::error::bad_content_length ||
           ec == MakeError(BodyErrc::kUnaskedUpgrade))
    return {FailureKind::kMalformed, "malformed HTTP response: " + ec.message()};
  else if (ec.category() == error_code(http::error::end_of_stream).category() ||
           ec == http::error::buffer_overflow)
    return {FailureKind::kOther, "malformed HTTP response: " + ec.message()};
  return {kind, op + " tcp " + address + ": " + ErrorText(ec)};
}

TransportError Cancelled() { return {FailureKind::kOther, "context canceled"}; }

// ---------------------------------------------------------------------------------------------
// gzip

// Inflates gzip members one after another, as concatenated members form one stream.
class GzipDecoder {
 public:
  GzipDecoder() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipDecoder() {
    if (ok_) inflateEnd(&zs_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  bool Ok() const { return ok_; }
  // Whether a member has begun and not ended.
  bool MemberOpen() const { return open_; }

  // False on corrupt input.
  bool Inflate(const char* in, std::size_t inLen, std::size_t& consumed, char* out,
               std::size_t outLen, std::size_t& produced) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    zs_.avail_in =
        static_cast<uInt>(std::min<std::size_t>(inLen, std::numeric_limits<uInt>::max()));
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out =
        static_cast<uInt>(std::min<std::size_t>(outLen, std::numeric_limits<uInt>::max()));
    const uInt inBefore = zs_.avail_in, outBefore = zs_.avail_out;
    const int ret = inflate(&zs_, Z_NO_FLUSH);
    consumed = inBefore - zs_.avail_in;
    produced = outBefore - zs_.avail_out;
    if (consumed > 0) open_ = true;
    if (ret == Z_STREAM_END) {
      open_ = false;
      inflateReset(&zs_);
      return true;
    }
    return ret == Z_OK || ret == Z_BUF_ERROR;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  bool open_ = false;
};

// ---------------------------------------------------------------------------------------------
// The pool of idle connections of one event loop; its lock is never held across a suspension.

// Bytes or an end of stream on an idle connection are a response that belongs to no request (or a
// backend that closed it). Taking a connection checks, with one peeking receive, that nothing
// unread waits on it: that check is what keeps a stray response from the next request. Besides,
// the idle connections are looked at every kSweepInterval, and those that heard anything are
// closed, so that they hold no descriptor or slot. (A readiness wait per idle connection would
// close them sooner, but on this reactor every wait started re-arms the descriptor with a system
// call, on every request.)
class IdlePool {
 public:
  explicit IdlePool(const TransportOptions& options)
      : maxIdle_(options.maxIdleConns),
        // 0 per address keeps the default of 2 (a pool that keeps nothing is not a pool);
        // 0 in all means no limit.
        maxIdlePerKey_(options.maxIdleConnsPerHost == 0 ? 2 : options.maxIdleConnsPerHost),
        idleTimeout_(options.idleConnTimeout) {}
  ~IdlePool() {
    *alive_ = false;
    if (sweep_) sweep_->cancel();
  }
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  std::unique_ptr<Conn> Take(const std::string& key) {
    for (;;) {
      std::vector<std::unique_ptr<Conn>> stale;
      std::unique_ptr<Conn> conn;
      {
        std::lock_guard lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        auto& q = it->second;
        const auto now = Clock::now();
        while (!q.empty() && Expired(*q.front(), now)) {
          stale.push_back(std::move(q.front()));
          q.pop_front();
          --total_;
        }
        if (!q.empty()) {
          conn = std::move(q.back());
          q.pop_back();
          --total_;
        }
      }
      stale.clear();  // closes them, outside the lock
      if (!conn) return nullptr;
      if (conn->buffer.size() == 0 && NothingUnread(*conn)) return conn;
    }
  }

  // Keeps a connection whose response ended cleanly; one with unread bytes is closed instead.
  void Put(std::unique_ptr<Conn> conn) {
    if (conn->buffer.size() != 0 || conn->timedOut || !conn->socket.is_open()) return;
    conn->DisarmIo();
    if (conn->buffer.capacity() > kIdleBufferCapacity) conn->buffer.shrink_to_fit();
    conn->idleSince = Clock::now();
    std::unique_ptr<Conn> evicted;
    std::lock_guard lock(mu_);
    auto& q = idle_[conn->key];
    if (q.size() >= maxIdlePerKey_) {
      evicted = std::move(conn);
      return;
    }
    if (maxIdle_ > 0 && total_ >= maxIdle_) {
      // Make room by closing the connection that has been idle longest.
      std::deque<std::unique_ptr<Conn>>* oldest = nullptr;
      for (auto& [k, other] : idle_)
        if (!other.empty() &&
            (oldest == nullptr || other.front()->idleSince < oldest->front()->idleSince))
          oldest = &other;
      if (oldest != nullptr) {
        evicted = std::move(oldest->front());
        oldest->pop_front();
        --total_;
      }
    }
    if (!sweep_) sweep_.emplace(conn->socket.get_executor());
    q.push_back(std::move(conn));
    ++total_;
    if (!sweeping_) ScheduleSweep();
  }

  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return total_;
  }

  void CloseAll() {
    std::unordered_map<std::string, std::deque<std::unique_ptr<Conn>>> gone;
    std::lock_guard lock(mu_);
    gone.swap(idle_);
    total_ = 0;
    if (sweep_) sweep_->cancel();
    sweeping_ = false;
  }

 private:
  bool Expired(const Conn& c, Clock::time_point now) const {
    return idleTimeout_.count() > 0 && now - c.idleSince >= idleTimeout_;
  }

  // An idle connection must have nothing to read: end of stream means the backend closed it,
  // and bytes are a response nobody asked for.
  static bool NothingUnread(Conn& conn) {
    char c;
    const ssize_t n = ::recv(conn.socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Called with the lock held.
  void ScheduleSweep() {
    sweeping_ = true;
    sweep_->expires_after(kSweepInterval);
    sweep_->async_wait([this, alive = alive_](const error_code& ec) {
      if (!*alive || ec) return;
      Sweep();
    });
  }

  // Closes the idle connections that heard anything; runs again while any are idle.
  void Sweep() {
    std::vector<std::unique_ptr<Conn>> gone;
    std::lock_guard lock(mu_);
    for (auto& [key, q] : idle_) {
      for (auto i = q.begin(); i != q.end();) {
        if (NothingUnread(**i)) {
          ++i;
          continue;
        }
        gone.push_back(std::move(*i));
        i = q.erase(i);
        --total_;
      }
    }
    sweeping_ = false;
    if (total_ > 0) ScheduleSweep();
  }

  static constexpr std::chrono::milliseconds kSweepInterval{1000};

  const std::size_t maxIdle_;
  const std::size_t maxIdlePerKey_;
  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mu_;
  // Per key, oldest first; connections are taken from the back (most recently used).
  std::unordered_map<std::string, std::deque<std::unique_ptr<Conn>>> idle_;
  std::size_t total_ = 0;
  std::optional<asio::steady_timer> sweep_;  // on the loop of the first connection kept
  bool sweeping_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The names the "Trailer" fields announce, each once (the first spelling), in order. Sorted to
// find the repeats, so that a backend listing many names costs n log n, not n squared.
std::vector<std::string> DistinctTrailerNames(const Headers& header) {
  std::vector<std::pair<std::string, std::size_t>> seen;  // lower-cased name, position
  std::vector<std::string_view> names;
  for (std::string_view v : header.Values("Trailer"))
    ForEachListElement(v, [&](std::string_view name) {
      seen.emplace_back(LowerAscii(name), names.size());
      names.push_back(name);
    });
  std::sort(seen.begin(), seen.end());
  std::vector<bool> keep(names.size(), false);
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (i == 0 || seen[i].first != seen[i - 1].first) keep[seen[i].second] = true;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (keep[i]) out.emplace_back(names[i]);
  return out;
}

// Reads what has arrived, up to `most` bytes, into the connection's buffer, within the
// connection's time limit; a read cut off by that limit fails with timed_out.
asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(Conn& conn, std::size_t most) {
  auto& buffer = conn.buffer;
  conn.ArmIo();
  auto [ec, n] = co_await conn.socket.async_read_some(
      buffer.prepare(std::min(most, buffer.max_size() - buffer.size())), kAwait);
  conn.DisarmIo();
  buffer.commit(n);
  if (conn.timedOut && n == 0) ec = asio::error::timed_out;
  co_return std::pair{ec, n};
}

// Writes all of `buffers` within the connection's time limit for the backend taking them.
template <class Buffers>
asio::awaitable<std::pair<error_code, std::size_t>> WriteAllTo(Conn& conn, const Buffers& buffers) {
  conn.ArmIo();
  auto [ec, n] = co_await asio::async_write(conn.socket, buffers, WholeWrite{}, kAwait);
  conn.DisarmIo();
  if (conn.timedOut && ec) ec = asio::error::timed_out;
  co_return std::pair{ec, n};
}

// ---------------------------------------------------------------------------------------------
// The response

class ResponseImpl final : public BackendResponse {
 public:
  ResponseImpl(IdlePool* pool, std::unique_ptr<Conn> conn, std::shared_ptr<CancelState> cancelState)
      : pool_(pool), conn_(std::move(conn)), cs_(std::move(cancelState)) {}

  ~ResponseImpl() override { Release(false); }

  boost::asio::awaitable<std::pair<std::size_t, error_code>> Read(char* data,
                                                                  std::size_t size) override {
    ReleaseView();
    if (error_) co_return std::pair<std::size_t, error_code>{0, error_};
    if (size == 0) co_return std::pair<std::size_t, error_code>{0, {}};
    std::pair<std::size_t, error_code> r =
        gzip_ ? co_await ReadGzip(data, size) : co_await ReadRaw(data, size);
    if (r.second) {
      error_ = r.second;
      Release(false);
      // Bytes that came before the error are handed over; the error follows on the next call.
      if (r.first > 0) r.second = {};
    }
    co_return r;
  }

  bool CanView() const override { return viewLeft_ >= 0 || bodyDone_; }

  asio::awaitable<std::pair<std::string_view, error_code>> ReadView() override {
    using Result = std::pair<std::string_view, error_code>;
    ReleaseView();
    if (error_) co_return Result{{}, error_};
    if (bodyDone_) co_return Result{{}, {}};
    if (viewLeft_ < 0) co_return Result{{}, asio::error::operation_not_supported};
    if (viewLeft_ == 0) {
      BodyDone();
      co_return Result{{}, {}};
    }
    for (;;) {
      if (!conn_) co_return Result{{}, Fail(asio::error::operation_aborted)};
      auto& buffer = conn_->buffer;
      if (buffer.size() > 0) {
        const auto n = static_cast<std::size_t>(
            std::min<int64_t>(viewLeft_, static_cast<int64_t>(buffer.size())));
        viewed_ = n;
        viewLeft_ -= static_cast<int64_t>(n);
        co_return Result{std::string_view(static_cast<const char*>(buffer.data().data()), n), {}};
      }
      auto [ec, n] = co_await ReadSome(*conn_, kReadSize);
      if (cs_->cancelled) co_return Result{{}, Fail(asio::error::operation_aborted)};
      if (n == 0)
        co_return Result{{},
                         Fail(ec == asio::error::eof || !ec ? http::error::partial_message : ec)};
    }
  }

  const Headers& Trailers() const override { return trailers_; }

  // The parser of the response being read (a fresh one per interim response).
  ResponseParser& NewParser(bool head) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    if (head) parser_->skip(true);
    return *parser_;
  }
  ResponseParser& Parser() { return *parser_; }
  Conn& Connection() { return *conn_; }

  // Fills the public fields from the parsed header. From here on the response owns the
  // cancellation callback and removes it when its connection is let go. The parser has checked
  // that every Content-Length value agrees; the one the client may see is written from it.
  std::optional<TransportError> TakeHeader(bool head, bool addedGzip, bool reusable,
                                           CancelSignal* cancel) {
    cancel_ = cancel;
    auto& msg = parser_->get();
    status = msg.result_int();
    reason = std::string(msg.reason());
    const auto length = parser_->content_length();
    if (length && *length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return TransportError{FailureKind::kMalformed,
                            "malformed HTTP response: Content-Length out of range"};
    headerFields_ = static_cast<std::size_t>(std::distance(msg.begin(), msg.end()));
    bool lengthWritten = false;
    for (const auto& f : msg) {
      if (f.name() == http::field::content_length) {
        if (!lengthWritten && length && !parser_->chunked())
          header.Add(f.name_string(), std::to_string(*length));
        lengthWritten = true;
        continue;
      }
      header.Add(f.name_string(), f.value());
    }
    if (status / 100 == 1 || status == 204 || status == 304)
      contentLength = 0;
    else
      contentLength = length ? static_cast<int64_t>(*length) : -1;
    trailerNames = DistinctTrailerNames(header);
    // A switched protocol no longer speaks HTTP on this connection.
    reusable_ = reusable && status != 101 && parser_->keep_alive();
    if (addedGzip && !head && contentLength != 0 &&
        EqualsIgnoreCase(header.Get("Content-Encoding"), "gzip")) {
      gzip_ = std::make_unique<GzipDecoder>();
      if (!gzip_->Ok()) return TransportError{FailureKind::kOther, "gzip: out of memory"};
      gzipIn_.reset(new char[kChunkSize]);
      header.Del("Content-Encoding");
      header.Del("Content-Length");
      contentLength = -1;
    }
    parser_->eager(true);
    if (parser_->is_done()) {
      BodyDone();
    } else if (!gzip_ && !parser_->chunked()) {
      // A body of known length is handed out as it arrives, without the parser.
      if (const auto left = parser_->content_length_remaining())
        viewLeft_ = static_cast<int64_t>(*left);
    }
    return std::nullopt;
  }

 private:
  // The raw body as framed on the wire.
  asio::awaitable<std::pair<std::size_t, error_code>> ReadRaw(char* data, std::size_t size) {
    using Result = std::pair<std::size_t, error_code>;
    for (;;) {
      if (bodyDone_) co_return Result{0, {}};
      if (!conn_) co_return Result{0, asio::error::operation_aborted};
      auto& body = parser_->get().body();
      auto& buffer = conn_->buffer;
      if (buffer.size() > 0) {
        body.data = data;
        body.size = size;
        error_code ec;
        const std::size_t used = parser_->put(buffer.data(), ec);
        buffer.consume(used);
        const std::size_t produced = size - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == http::error::need_buffer) ec = {};
        if (ec && ec != http::error::need_more) co_return Result{produced, ec};
        if (parser_->is_done()) BodyDone();
        if (produced > 0) co_return Result{produced, {}};
        if (!ec) continue;  // a chunk header or the end: parse on
      }
      if (buffer.size() >= buffer.max_size()) co_return Result{0, http::error::buffer_overflow};
      auto [ec, n] = co_await ReadSome(*conn_, kReadSize);
      if (cs_->cancelled) co_return Result{0, asio::error::operation_aborted};
      if (ec == asio::error::eof && n == 0) {
        error_code eofEc;
        parser_->put_eof(eofEc);
        if (eofEc) co_return Result{0, eofEc};
        // The body ran to the connection's end, which also ends the connection.
        reusable_ = false;
        BodyDone();
        co_return Result{0, {}};
      }
      if (ec && n == 0) co_return Result{0, ec};
    }
  }

  asio::awaitable<std::pair<std::size_t, error_code>> ReadGzip(char* data, std::size_t size) {
    using Result = std::pair<std::size_t, error_code>;
    for (;;) {
      if (gzipInLen_ > 0 || gzip_->MemberOpen()) {
        std::size_t consumed = 0, produced = 0;
        if (!gzip_->Inflate(gzipIn_.get() + gzipInPos_, gzipInLen_, consumed, data, size, produced))
          co_return Result{0, MakeError(BodyErrc::kGzipCorrupt)};
        gzipInPos_ += consumed;
        gzipInLen_ -= consumed;
        if (produced > 0) co_return Result{produced, {}};
        if (gzipInLen_ > 0) {
          if (consumed == 0) co_return Result{0, MakeError(BodyErrc::kGzipCorrupt)};
          continue;
        }
      }
      if (rawEnded_) {
        if (gzip_->MemberOpen()) co_return Result{0, MakeError(BodyErrc::kGzipTruncated)};
        co_return Result{0, {}};
      }
      auto [n, ec] = co_await ReadRaw(gzipIn_.get(), kChunkSize);
      if (ec) co_return Result{0, ec};
      if (n == 0) rawEnded_ = true;
      gzipInPos_ = 0;
      gzipInLen_ = n;
    }
  }

  // The caller is done with the bytes of the last view.
  void ReleaseView() {
    if (viewed_ == 0) return;
    if (conn_) conn_->buffer.consume(viewed_);
    viewed_ = 0;
  }

  error_code Fail(error_code ec) {
    error_ = ec;
    Release(false);
    return ec;
  }

  void BodyDone() {
    if (bodyDone_) return;
    bodyDone_ = true;
    const auto& msg = parser_->get();
    std::size_t i = 0;
    for (const auto& f : msg)
      if (i++ >= headerFields_) trailers_.Add(std::string(f.name_string()), std::string(f.value()));
    // Bytes after the response were never asked for: such a connection is not trusted again.
    Release(reusable_ && conn_ && conn_->buffer.size() == 0);
  }

  // Ends this response's hold on its connection: back to the pool or closed.
  void Release(bool reuse) {
    if (cs_) cs_->socket = nullptr;
    if (cancel_ != nullptr) {
      cancel_->OnCancel({});
      cancel_ = nullptr;
    }
    if (!conn_) return;
    if (reuse && pool_ != nullptr)
      pool_->Put(std::move(conn_));
    else
      conn_.reset();
  }

  IdlePool* pool_;
  std::unique_ptr<Conn> conn_;
  std::shared_ptr<CancelState> cs_;
  CancelSignal* cancel_ = nullptr;
  std::optional<ResponseParser> parser_;
  std::size_t headerFields_ = 0;
  bool reusable_ = false;
  bool bodyDone_ = false;
  error_code error_;
  Headers trailers_;
  std::unique_ptr<GzipDecoder> gzip_;
  std::unique_ptr<char[]> gzipIn_;
  std::size_t gzipInPos_ = 0;
  std::size_t gzipInLen_ = 0;
  bool rawEnded_ = false;
  int64_t viewLeft_ = -1;   // body bytes still to come through ReadView; -1: not viewable
  std::size_t viewed_ = 0;  // bytes of the connection's buffer handed out by the last view
};

// ---------------------------------------------------------------------------------------------
// One exchange

// What every attempt of one request shares.
struct Plan {
  std::string key;          // pool key
  std::string dialAddress;  // the backend's or the proxy's host:port
  std::string head;         // the request head, framing included
  bool addedGzip = false;
  bool expectContinue = false;
  bool isHead = false;
  bool idempotent = false;
};

struct AttemptOutcome {
  std::unique_ptr<ResponseImpl> response;
  std::optional<TransportError> error;
  bool retryable = false;
};

struct SendProgress {
  bool bodyTouched = false;  // the request body has been read from
  bool wroteAny = false;     // bytes have left on this connection
};

struct SendResult {
  error_code socketError;
  std::optional<TransportError> bodyError;  // the request body failed or was short
};

// Writes `head` (may be empty) and then the body with our framing, gathering the head with the
// first body bytes into one write.
asio::awaitable<SendResult> SendBody(Conn& conn, std::string_view head, OutgoingRequest& req,
                                     SendProgress& progress) {
  const bool chunked = req.contentLength < 0;
  int64_t remaining = chunked ? 0 : req.contentLength;
  const std::size_t bufSize =
      chunked ? kChunkSize : static_cast<std::size_t>(std::min<int64_t>(kChunkSize, remaining));
  std::unique_ptr<char[]> buf(new char[bufSize]);
  int64_t sent = 0;
  for (;;) {
    const std::size_t want =
        chunked ? kChunkSize : static_cast<std::size_t>(std::min<int64_t>(kChunkSize, remaining));
    std::size_t n = 0;
    bool end = want == 0 || req.body == nullptr;
    if (!end) {
      progress.bodyTouched = true;
      auto [got, bec] = co_await req.body->Read(buf.get(), want);
      if (bec)
        co_return SendResult{
            {}, TransportError{FailureKind::kOther, "reading request body: " + bec.message()}};
      n = std::min(got, want);
      end = n == 0;
    }
    if (!chunked && end && remaining > 0)
      co_return SendResult{
          {},
          TransportError{FailureKind::kOther, "request body ended after " + std::to_string(sent) +
                                                  " of " + std::to_string(req.contentLength) +
                                                  " bytes"}};
    char sizeLine[24];
    std::array<asio::const_buffer, 5> bufs;
    std::size_t count = 0;
    if (!head.empty()) bufs[count++] = asio::buffer(head.data(), head.size());
    if (n > 0) {
      if (chunked) {
        const int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
        bufs[count++] = asio::buffer(sizeLine, static_cast<std::size_t>(len));
      }
      bufs[count++] = asio::buffer(buf.get(), n);
      if (chunked) bufs[count++] = asio::buffer("\r\n", 2);
    }
    if (chunked && end) bufs[count++] = asio::buffer("0\r\n\r\n", 5);
    if (count > 0) {
      auto [wec, written] =
          co_await WriteAllTo(conn, std::span<const asio::const_buffer>(bufs.data(), count));
      if (written > 0) progress.wroteAny = true;
      if (wec) co_return SendResult{wec, std::nullopt};
    }
    head = {};
    if (end) co_return SendResult{};
    sent += static_cast<int64_t>(n);
    remaining -= static_cast<int64_t>(n);
  }
}

enum class HeadOutcome { kFinal, kContinue };

// Where the head at the start of `data` ends (after its empty line), or npos. `scanned` carries
// the search over from one call to the next, so a head that arrives in pieces is searched once.
std::size_t FindHeadEnd(std::string_view data, std::size_t& scanned) {
  const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
  const std::size_t at = data.find("\r\n\r\n", from);
  scanned = data.size();
  return at == std::string_view::npos ? at : at + 4;
}

// The framing fields of a complete head, found in one pass over its lines.
struct HeadFraming {
  bool contentLength = false;
  bool transferEncoding = false;
};

HeadFraming ScanFraming(std::string_view head) {
  HeadFraming f;
  std::size_t lineStart = head.find("\r\n");
  while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
    lineStart += 2;
    const std::size_t eol = head.find("\r\n", lineStart);
    const std::string_view line = head.substr(lineStart, eol - lineStart);
    const std::string_view name = line.substr(0, line.find(':'));
    f.contentLength = f.contentLength || EqualsIgnoreCase(name, "Content-Length");
    f.transferEncoding = f.transferEncoding || EqualsIgnoreCase(name, "Transfer-Encoding");
    lineStart = eol;
  }
  return f;
}

// The head without its Content-Length fields.
std::string WithoutContentLength(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  std::size_t lineStart = 0;
  while (lineStart < head.size()) {
    std::size_t eol = head.find("\r\n", lineStart);
    eol = eol == std::string_view::npos ? head.size() : eol + 2;
    const std::string_view line = head.substr(lineStart, eol - lineStart);
    const std::size_t colon = line.find(':');
    if (lineStart == 0 || colon == std::string_view::npos ||
        !EqualsIgnoreCase(line.substr(0, colon), "Content-Length"))
      out.append(line);
    lineStart = eol;
  }
  return out;
}

// Reads response heads, passing over interim ones (every 1xx but 101). With `stopAtContinue`,
// a 100 Continue ends the wait instead. A head is read whole before it is parsed, so that its
// framing fields can be judged together: with Transfer-Encoding, the Content-Length fields are
// dropped (the transfer coding frames the body) and the connection is not trusted again
// (`untrusted`).
asio::awaitable<std::pair<HeadOutcome, error_code>> ReadHead(ResponseImpl& resp, bool head,
                                                             bool stopAtContinue, bool& sawBytes,
                                                             bool& untrusted) {
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterimResponses)
      co_return std::pair{HeadOutcome::kFinal, error_code(http::error::bad_status)};
    auto& parser = resp.NewParser(head);
    Conn& conn = resp.Connection();
    std::size_t scanned = 0;
    std::size_t end = std::string_view::npos;
    for (;;) {
      const std::string_view data(static_cast<const char*>(conn.buffer.data().data()),
                                  conn.buffer.size());
      if (!data.empty()) sawBytes = true;
      end = FindHeadEnd(data, scanned);
      if (end != std::string_view::npos) break;
      if (data.size() >= kHeaderLimit)
        co_return std::pair{HeadOutcome::kFinal, error_code(http::error::header_limit)};
      auto [rec, n] = co_await ReadSome(conn, kReadSize);
      if (rec && n == 0) {
        if (rec == asio::error::eof)
          rec = conn.buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
        co_return std::pair{HeadOutcome::kFinal, rec};
      }
    }
    if (end > kHeaderLimit)
      co_return std::pair{HeadOutcome::kFinal, error_code(http::error::header_limit)};
    const std::string_view whole(static_cast<const char*>(conn.buffer.data().data()), end);
    const HeadFraming framing = ScanFraming(whole);
    error_code ec;
    if (framing.contentLength && framing.transferEncoding) {
      untrusted = true;
      const std::string cleaned = WithoutContentLength(whole);
      parser.put(asio::buffer(cleaned), ec);
    } else {
      parser.put(asio::buffer(whole.data(), whole.size()), ec);
    }
    if (ec) co_return std::pair{HeadOutcome::kFinal, ec};
    conn.buffer.consume(end);
    if (!parser.is_header_done())
      co_return std::pair{HeadOutcome::kFinal, error_code(http::error::bad_version)};
    const int status = parser.get().result_int();
    if (status == 101)
      co_return std::pair{HeadOutcome::kFinal, MakeError(BodyErrc::kUnaskedUpgrade)};
    if (status >= 100 && status < 200) {
      if (status == 100 && stopAtContinue)
        co_return std::pair{HeadOutcome::kContinue, error_code{}};
      continue;
    }
    co_return std::pair{HeadOutcome::kFinal, error_code{}};
  }
}

asio::awaitable<AttemptOutcome> Attempt(IdlePool& pool, const TransportOptions& options,
                                        std::unique_ptr<Conn> conn, bool reused,
                                        OutgoingRequest& req, const Plan& plan,
                                        const std::shared_ptr<CancelState>& cs,
                                        CancelSignal* cancel) {
  auto ex = co_await asio::this_coro::executor;
  const std::string address = conn->address;
  auto resp = std::make_unique<ResponseImpl>(&pool, std::move(conn), cs);
  Conn& c = resp->Connection();
  cs->socket = &c.socket;

  SendProgress progress;
  bool sawBytes = false;
  bool untrusted = false;
  bool reusable = true;
  auto fail = [&](const error_code& ec, const char* op) {
    AttemptOutcome out;
    if (cs->cancelled) {
      out.error = Cancelled();
      return out;
    }
    out.error = SocketFailure(ec, op, address);
    const bool replayable = req.contentLength == 0 || !progress.bodyTouched;
    out.retryable = reused && !sawBytes && IsConnectionLoss(ec) && replayable &&
                    (plan.idempotent || !progress.wroteAny);
    return out;
  };

  bool headRead = false;
  if (plan.expectContinue) {
    auto [wec, written] = co_await WriteAllTo(c, asio::buffer(plan.head));
    if (written > 0) progress.wroteAny = true;
    if (wec) co_return fail(wec, "write");
    bool sendBody = true;
    bool answered = c.buffer.size() > 0;
    if (!answered) {
      Watchdog wait(ex, options.expectContinueTimeout, [&c] {
        error_code ignored;
        c.socket.cancel(ignored);
      });
      auto [rec] = co_await c.socket.async_wait(tcp::socket::wait_read, kAwait);
      const bool expired = wait.Expired();
      wait.Disarm();
      if (cs->cancelled) co_return fail(asio::error::operation_aborted, "read");
      if (rec && !expired) co_return fail(rec, "read");
      answered = !expired;
    }
    if (answered) {
      auto [outcome, rec] = co_await ReadHead(*resp, plan.isHead, true, sawBytes, untrusted);
      if (rec) co_return fail(rec, "read");
      if (outcome == HeadOutcome::kFinal) {
        // The backend answered without the body; what it would make of the rest is unknown.
        sendBody = false;
        reusable = false;
        headRead = true;
      }
    }
    if (sendBody) {
      SendResult sr = co_await SendBody(c, {}, req, progress);
      if (sr.bodyError) co_return AttemptOutcome{nullptr, sr.bodyError, false};
      if (sr.socketError) co_return fail(sr.socketError, "write");
    }
  } else if (req.contentLength == 0) {
    auto [wec, written] = co_await WriteAllTo(c, asio::buffer(plan.head));
    if (written > 0) progress.wroteAny = true;
    if (wec) co_return fail(wec, "write");
  } else {
    SendResult sr = co_await SendBody(c, plan.head, req, progress);
    if (sr.bodyError) co_return AttemptOutcome{nullptr, sr.bodyError, false};
    if (sr.socketError) co_return fail(sr.socketError, "write");
  }

  if (!headRead) {
    auto [outcome, rec] = co_await ReadHead(*resp, plan.isHead, false, sawBytes, untrusted);
    if (rec) co_return fail(rec, "read");
  }
  if (cs->cancelled) co_return fail(asio::error::operation_aborted, "read");
  if (auto err = resp->TakeHeader(plan.isHead, plan.addedGzip, reusable && !untrusted, cancel))
    co_return AttemptOutcome{nullptr, std::move(err), false};
  co_return AttemptOutcome{std::move(resp), std::nullopt, false};
}

struct DialOutcome {
  std::unique_ptr<Conn> conn;
  std::optional<TransportError> error;
};

asio::awaitable<DialOutcome> Dial(const TransportOptions& options, const std::string& address,
                                  const std::shared_ptr<CancelState>& cs) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!SplitHostPort(address, host, port))
    co_return DialOutcome{
        nullptr, TransportError{FailureKind::kOther, "dial tcp " + address + ": missing port"}};
  auto conn = std::make_unique<Conn>(ex, options.readTimeout);
  conn->address = address;
  tcp::resolver resolver(ex);
  Watchdog deadline(ex, options.dialTimeout, [&] {
    resolver.cancel();
    error_code ignored;
    conn->socket.close(ignored);
  });
  auto timedOut = [&] {
    return DialOutcome{
        nullptr, TransportError{FailureKind::kTimeout, "dial tcp " + address + ": i/o timeout"}};
  };

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  char* portEnd = nullptr;
  const unsigned long portNumber = std::strtoul(port.c_str(), &portEnd, 10);
  if (!ec && !port.empty() && *portEnd == '\0' && portNumber <= 65535) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(portNumber));
  } else {
    cs->resolver = &resolver;
    auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
    cs->resolver = nullptr;
    if (cs->cancelled) co_return DialOutcome{nullptr, Cancelled()};
    if (deadline.Expired()) co_return timedOut();
    if (rec)
      co_return DialOutcome{nullptr,
                            TransportError{FailureKind::kNetwork,
                                           "dial tcp: lookup " + host + ": " + ErrorText(rec)}};
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  error_code last = asio::error::host_not_found;
  cs->socket = &conn->socket;
  for (const tcp::endpoint& ep : endpoints) {
    error_code oec;
    if (conn->socket.is_open()) conn->socket.close(oec);
    conn->socket.open(ep.protocol(), oec);
    if (oec) {
      last = oec;
      continue;
    }
    auto [cec] = co_await conn->socket.async_connect(ep, kAwait);
    if (cs->cancelled) {
      cs->socket = nullptr;
      co_return DialOutcome{nullptr, Cancelled()};
    }
    if (deadline.Expired()) {
      cs->socket = nullptr;
      co_return timedOut();
    }
    if (!cec) {
      deadline.Disarm();
      error_code ignored;
      conn->socket.set_option(tcp::no_delay(true), ignored);
      if (options.keepAlive.count() > 0) {
        conn->socket.set_option(asio::socket_base::keep_alive(true), ignored);
        const int secs = static_cast<int>(std::max<int64_t>(1, options.keepAlive.count() / 1000));
        ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      }
      co_return DialOutcome{std::move(conn), std::nullopt};
    }
    last = cec;
  }
  cs->socket = nullptr;
  TransportError err = SocketFailure(last, "dial", address);
  if (err.kind == FailureKind::kOther) err.kind = FailureKind::kNetwork;
  err.text = "dial tcp " + address + ": connect: " + ErrorText(last);
  co_return DialOutcome{nullptr, std::move(err)};
}

bool IsIdempotent(const OutgoingRequest& req) {
  return req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
         req.method == "TRACE" || req.header.Has("Idempotency-Key") ||
         req.header.Has("X-Idempotency-Key");
}

std::string ProxyAuthorization(const URL& proxy) {
  if (!proxy.hasUser) return {};
  std::string_view info = proxy.user;
  const auto colon = info.find(':');
  const std::string_view rawUser = info.substr(0, colon);
  const std::string_view rawPass =
      colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
  const std::string user = PercentDecode(rawUser).value_or(std::string(rawUser));
  const std::string pass = PercentDecode(rawPass).value_or(std::string(rawPass));
  return "Basic " + Base64(user + ":" + pass);
}

// Proxy host:port, with the scheme's port when the URL names none.
std::string ProxyDialAddress(const URL& proxy) {
  std::string host, port;
  if (SplitHostPort(proxy.host, host, port) && !port.empty()) return proxy.host;
  const std::string bare =
      proxy.host.ends_with(":") ? proxy.host.substr(0, proxy.host.size() - 1) : proxy.host;
  return bare + ":" + (proxy.scheme == "https" ? "443" : "80");
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// A field whose value comes from outside: CR, LF and NUL become spaces.
void AppendOutsideField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  AppendSanitized(out, value);
  out.append("\r\n");
}

std::string BuildHead(const OutgoingRequest& req, const std::string& target,
                      const TransportOptions& options, bool addGzip,
                      const std::string& proxyAuthorization) {
  std::string head;
  // Exactly the room the head takes (give or take the few fields added here): grown by doubling,
  // the head of a large client head would hold twice its size while the body is sent.
  head.reserve(req.method.size() + target.size() + req.host.size() + req.address.size() +
               req.header.WireSize() + options.userAgent.size() + proxyAuthorization.size() + 160);
  head.append(req.method);
  head.push_back(' ');
  head.append(target);
  head.append(" HTTP/1.1\r\n");
  AppendOutsideField(head, "Host", req.host.empty() ? req.address : req.host);
  for (const Headers::Field& f : req.header.Fields()) {
    // Host and the framing are ours; a name that is not a token could split the head.
    if (!IsToken(f.name) || EqualsIgnoreCase(f.name, "Host") ||
        EqualsIgnoreCase(f.name, "Content-Length") || EqualsIgnoreCase(f.name, "Transfer-Encoding"))
      continue;
    if (EqualsIgnoreCase(f.name, "Connection")) {
      bool close = false;
      ForEachListElement(
          f.value, [&](std::string_view e) { close = close || EqualsIgnoreCase(e, "close"); });
      if (close) continue;
    }
    AppendOutsideField(head, f.name, f.value);
  }
  if (!req.header.Has("User-Agent") && !options.userAgent.empty())
    AppendOutsideField(head, "User-Agent", options.userAgent);
  if (addGzip) AppendField(head, "Accept-Encoding", "gzip");
  if (!proxyAuthorization.empty() && !req.header.Has("Proxy-Authorization"))
    AppendField(head, "Proxy-Authorization", proxyAuthorization);
  if (req.contentLength > 0)
    AppendField(head, "Content-Length", std::to_string(req.contentLength));
  else if (req.contentLength < 0)
    AppendField(head, "Transfer-Encoding", "chunked");
  head.append("\r\n");
  return head;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void CancelSignal::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (fn_) {
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn();
  }
}

void CancelSignal::OnCancel(std::function<void()> fn) {
  fn_ = std::move(fn);
  if (cancelled_ && fn_) {
    auto run = std::move(fn_);
    fn_ = nullptr;
    run();
  }
}

struct Transport::Impl {
  explicit Impl(TransportOptions o)
      : options(std::move(o)), proxyEnv(ProxyEnv::FromEnvironment()), pool(options) {}
  TransportOptions options;
  ProxyEnv proxyEnv;
  IdlePool pool;
};

Transport::Transport(TransportOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

Transport::~Transport() = default;

std::size_t Transport::IdleCount() const { return impl_->pool.Count(); }

void Transport::CloseIdle() { impl_->pool.CloseAll(); }

boost::asio::awaitable<RoundTripResult> Transport::RoundTrip(OutgoingRequest& request,
                                                             CancelSignal* cancel) {
  Impl& impl = *impl_;
  const ProxyChoice proxy = impl.proxyEnv.Choose(request.address);
  if (proxy.refused)
    co_return RoundTripResult{
        nullptr,
        TransportError{FailureKind::kOther, "refusing to use HTTP_PROXY value in CGI environment"}};
  if (proxy.proxy && proxy.proxy->scheme != "http")
    co_return RoundTripResult{
        nullptr, TransportError{FailureKind::kOther, "proxyconnect: unsupported proxy scheme \"" +
                                                         proxy.proxy->scheme + "\""}};

  Plan plan;
  std::string target = request.target;
  std::string proxyAuthorization;
  if (proxy.proxy) {
    plan.dialAddress = ProxyDialAddress(*proxy.proxy);
    plan.key = "proxy " + plan.dialAddress;
    target = "http://" + request.address + request.target;
    proxyAuthorization = ProxyAuthorization(*proxy.proxy);
  } else {
    plan.dialAddress = request.address;
    plan.key = request.address;
  }
  plan.isHead = request.method == "HEAD";
  plan.idempotent = IsIdempotent(request);
  plan.addedGzip = !impl.options.disableCompression &&
                   request.header.Get("Accept-Encoding").empty() &&
                   request.header.Get("Range").empty() && !plan.isHead;
  plan.expectContinue = request.contentLength != 0 && request.body != nullptr &&
                        impl.options.expectContinueTimeout.count() > 0 &&
                        HasToken(request.header, "Expect", "100-continue");
  plan.head = BuildHead(request, target, impl.options, plan.addedGzip, proxyAuthorization);

  auto cs = std::make_shared<CancelState>();
  if (cancel != nullptr) cancel->OnCancel([cs] { cs->Fire(); });
  auto unregister = [&] {
    cs->socket = nullptr;
    cs->resolver = nullptr;
    if (cancel != nullptr) cancel->OnCancel({});
  };
  if (cs->cancelled) {
    unregister();
    co_return RoundTripResult{nullptr, Cancelled()};
  }

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn;
    bool reused = false;
    // A retry goes to a new connection: the other idle ones are as old as the one that failed.
    if (attempt == 0) {
      conn = impl.pool.Take(plan.key);
      reused = conn != nullptr;
    }
    if (!conn) {
      DialOutcome dialled = co_await Dial(impl.options, plan.dialAddress, cs);
      if (!dialled.conn) {
        unregister();
        co_return RoundTripResult{nullptr, std::move(dialled.error)};
      }
      conn = std::move(dialled.conn);
      conn->key = plan.key;
    }
    AttemptOutcome out = co_await Attempt(impl.pool, impl.options, std::move(conn), reused, request,
                                          plan, cs, cancel);
    if (out.response) co_return RoundTripResult{std::move(out.response), std::nullopt};
    if (out.retryable && attempt == 0) continue;
    unregister();
    co_return RoundTripResult{nullptr, std::move(out.error)};
  }
}

ProxyChoice ProxyForAddress(const std::string& address) {
  return ProxyEnv::FromEnvironment().Choose(address);
}

}  // namespace tarnwell::web
