#include "proxy/forwarder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/host_port.h"
#include "base/tokens.h"
#include "log/logger.h"
#include "web/server.h"
#include "web/url.h"

namespace tarnwell::proxy {
namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

// Full-size copy buffers kept by each worker thread for its next responses: a 32 KiB block
// freed and taken again for every large response makes the allocator merge and split chunks.
class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t size) : size_(size) {
    if (size_ == kCopyBuffer && !Spares().empty()) {
      data_ = std::move(Spares().back());
      Spares().pop_back();
    } else {
      data_.reset(new char[size_]);
    }
  }
  ~CopyBuffer() {
    if (size_ == kCopyBuffer && Spares().size() < kMaxSpares) Spares().push_back(std::move(data_));
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  char* get() { return data_.get(); }

 private:
  static constexpr std::size_t kMaxSpares = 64;
  static std::vector<std::unique_ptr<char[]>>& Spares() {
    static thread_local std::vector<std::unique_ptr<char[]>> spares;
    return spares;
  }
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

bool FirstValueHasToken(const web::Headers& h, std::string_view name, std::string_view token) {
  bool found = false;
  ForEachListElement(h.Get(name),
                     [&](std::string_view t) { found = found || EqualsIgnoreCase(t, token); });
  return found;
}

}  // namespace

// A JSON dump of a request for the debug entries.
std::string DumpRequest(const web::Request& r) {
  auto str = [](std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out.append(buf);
          } else {
            out.push_back(c);
          }
      }
    }
    out.push_back('"');
  };
  std::string out = "{\"Method\":";
  str(out, r.method);
  out.append(",\"URL\":");
  str(out, r.url.scheme.empty() ? r.target : r.url.scheme + "://" + r.url.host + r.target);
  out.append(",\"Proto\":");
  str(out, r.proto);
  out.append(",\"Header\":{");
  bool first = true;
  for (const auto& f : r.header.Fields()) {
    if (!first) out.push_back(',');
    first = false;
    str(out, f.name);
    out.push_back(':');
    str(out, f.value);
  }
  out.append("},\"ContentLength\":");
  out.append(std::to_string(r.contentLength));
  out.append(",\"Host\":");
  str(out, r.host);
  out.append(",\"RemoteAddr\":");
  str(out, r.remoteAddr);
  out.append(",\"RequestURI\":");
  str(out, r.target);
  out.push_back('}');
  return out;
}

std::string ClientIP(std::string_view remoteAddr, bool cutZone) {
  std::string host, port;
  if (!SplitHostPort(remoteAddr, host, port)) return std::string(remoteAddr);
  if (cutZone) {
    const auto pct = host.find('%');
    if (pct != std::string::npos) host.resize(pct);
  }
  return host;
}

namespace {

// Whether a name is one of the fixed hop-by-hop names ("Trailers" only with `includeTrailers`).
bool IsHopByHop(std::string_view n, bool includeTrailers) {
  switch (n.size()) {
    case 2:
      return EqualsIgnoreCase(n, "Te");
    case 7:
      return EqualsIgnoreCase(n, "Trailer") || EqualsIgnoreCase(n, "Upgrade");
    case 8:
      return includeTrailers && EqualsIgnoreCase(n, "Trailers");
    case 10:
      return EqualsIgnoreCase(n, "Connection") || EqualsIgnoreCase(n, "Keep-Alive");
    case 16:
      return EqualsIgnoreCase(n, "Proxy-Connection");
    case 17:
      return EqualsIgnoreCase(n, "Transfer-Encoding");
    case 18:
      return EqualsIgnoreCase(n, "Proxy-Authenticate");
    case 19:
      return EqualsIgnoreCase(n, "Proxy-Authorization");
    default:
      return false;
  }
}

// The names that Connection fields list. A few are compared one by one; a client can list
// hundreds of thousands of them beside as many fields, so more are lower-cased and sorted once and
// each field is looked up among them (never names x fields). A sorted list rather than a hash set:
// the names are the client's, and an unkeyed hash of them can be made to collide.
class NamedFields {
 public:
  explicit NamedFields(const web::Headers& h) {
    std::size_t total = 0;
    for (const auto& f : h.Fields()) {
      if (!EqualsIgnoreCase(f.name, "Connection")) continue;
      total += f.value.size();
      ForEachListElement(f.value, [&](std::string_view t) {
        if (few_ < kFew) {
          fewNames_[few_++] = t;  // a view into `h`, which RemoveIf keeps valid meanwhile
        } else {
          many_ = true;
        }
      });
    }
    if (!many_) return;
    lowered_.reserve(total);  // never grows past this, so the views into it stay valid
    for (const auto& f : h.Fields()) {
      if (!EqualsIgnoreCase(f.name, "Connection")) continue;
      ForEachListElement(f.value, [&](std::string_view t) {
        sorted_.emplace_back(lowered_.data() + lowered_.size(), t.size());  // placed next
        for (char c : t) lowered_.push_back(AsciiLower(c));
      });
    }
    std::sort(sorted_.begin(), sorted_.end());
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  }

  bool Has(std::string_view name) {
    if (!many_) {
      for (std::size_t i = 0; i < few_; ++i)
        if (EqualsIgnoreCase(fewNames_[i], name)) return true;
      return false;
    }
    key_.assign(name);
    for (char& c : key_) c = AsciiLower(c);
    return std::binary_search(sorted_.begin(), sorted_.end(), std::string_view(key_));
  }

 private:
  static constexpr std::size_t kFew = 8;
  std::array<std::string_view, kFew> fewNames_;
  std::size_t few_ = 0;
  bool many_ = false;
  std::string lowered_;
  std::vector<std::string_view> sorted_;
  std::string key_;  // a field's name lower-cased, reused
};

}  // namespace

void RemoveHopByHop(web::Headers& h, bool includeTrailers) {
  NamedFields named(h);
  h.RemoveIf([&](std::string_view n) { return IsHopByHop(n, includeTrailers) || named.Has(n); });
}

void RewriteForwardingHeaders(web::Headers& out, const web::Request& r,
                              const std::string& serverName, bool removeHopByHop) {
  // One pass finds what the client sent of the fields set here. "Absent" is no field or an empty
  // first value; a field that is there only empty is replaced, one that is not there is added.
  struct Seen {
    std::string_view name;
    bool present = false;
    bool empty = true;  // the first value is empty
  };
  std::array<Seen, 5> seen = {{{"X-Real-Ip"},
                               {"X-Forwarded-Proto"},
                               {"X-Forwarded-Port"},
                               {"X-Forwarded-Host"},
                               {"X-Forwarded-Server"}}};
  for (const auto& f : out.Fields()) {
    if (f.name.size() < 9 || (f.name[0] | 0x20) != 'x') continue;
    for (Seen& s : seen) {
      if (s.present || !EqualsIgnoreCase(f.name, s.name)) continue;
      s.present = true;
      s.empty = f.value.empty();
    }
  }
  auto put = [&out](const Seen& s, std::string_view value) {
    if (s.present) {
      out.Set(s.name, value);
    } else {
      out.Add(s.name, value);
    }
  };
  if (seen[0].empty) put(seen[0], ClientIP(r.remoteAddr, true));
  if (seen[1].empty) put(seen[1], "http");
  if (seen[2].empty) {
    std::string host, port;
    put(seen[2], SplitHostPort(r.host, host, port) && !port.empty() ? port : "80");
  }
  if (seen[3].empty && !r.host.empty()) put(seen[3], r.host);
  put(seen[4], serverName);
  if (removeHopByHop) RemoveHopByHop(out, true);
  const std::string ip = ClientIP(r.remoteAddr, false);
  const auto prior = out.Values("X-Forwarded-For");
  if (prior.empty()) {
    out.Add("X-Forwarded-For", ip);
  } else {
    std::string joined;
    for (std::string_view v : prior) {
      joined.append(v);
      joined.append(", ");
    }
    joined.append(ip);
    out.Set("X-Forwarded-For", joined);
  }
}

bool IsWebsocketUpgrade(const web::Request& r) {
  return FirstValueHasToken(r.header, "Connection", "upgrade") &&
         FirstValueHasToken(r.header, "Upgrade", "websocket");
}

int StatusForFailure(web::FailureKind kind) {
  switch (kind) {
    case web::FailureKind::kTimeout:
      return 504;
    case web::FailureKind::kNetwork:
    case web::FailureKind::kEndOfStream:
    case web::FailureKind::kMalformed:
      return 502;
    default:
      return 500;
  }
}

boost::asio::awaitable<void> Forwarder::ServeHTTP(web::ResponseWriter& w, web::Request& r) {
  if (websocket_ != nullptr && IsWebsocketUpgrade(r)) {
    co_await websocket_->ServeHTTP(w, r);
    co_return;
  }
  const logging::FieldLogger& log = logging::Default();
  const bool debug = log.Enabled(logging::kDebug);
  const auto started = std::chrono::steady_clock::now();
  if (debug) log.LogWith(logging::kDebug, "forwarding request", {{"Request", DumpRequest(r)}});

  web::OutgoingRequest out;
  out.method = r.method;
  if (auto target = web::ParseRequestTarget(r.target)) {
    out.target = target->EscapedPath();
    if (out.target.empty()) out.target = "/";
    if (!target->rawQuery.empty()) {
      out.target.push_back('?');
      out.target.append(target->rawQuery);
    }
  } else {
    out.target = "/";
  }
  out.address = r.url.host;
  out.host = r.host;
  out.header = r.header;  // shares the client's fields; the rewrite is kept beside them
  out.header.Del("Content-Length");
  RewriteForwardingHeaders(out.header, r, serverName_);
  out.contentLength = r.body ? r.contentLength : 0;
  out.body = r.body;

  web::CancelSignal cancel;
  if (w.CanCloseNotify()) w.SetCloseNotify([&cancel] { cancel.Cancel(); });
  web::RoundTripResult result = co_await transport_.RoundTrip(out, &cancel);

  int status = 0;
  int64_t written = 0;
  if (!result.response) {
    status = StatusForFailure(result.error ? result.error->kind : web::FailureKind::kOther);
    w.WriteHeader(status);
    const std::string_view text = web::StatusText(status);
    co_await w.Write(text);
    written = static_cast<int64_t>(text.size());
  } else {
    web::BackendResponse& res = *result.response;
    web::Headers backend = std::move(res.header);
    RemoveHopByHop(backend, false);
    web::Headers& h = w.Header();
    if (h.Empty()) {
      h = std::move(backend);
    } else {
      for (const auto& f : backend.Fields()) h.Add(f.name, f.value);
    }
    if (!res.trailerNames.empty()) {
      std::string list;
      for (const auto& n : res.trailerNames) {
        if (!list.empty()) list.append(", ");
        list.append(n);
      }
      h.Add("Trailer", std::move(list));
    }
    status = res.status;
    w.WriteHeader(status);
    if (!res.trailerNames.empty() && w.CanFlush()) co_await w.Flush();

    // A body of known length goes from the backend connection's buffer to the client as it
    // arrives; others (chunked, decoded, to the end of the connection) through a copy buffer.
    // Small bodies of known length do not need the whole copy buffer.
    const std::size_t bufSize =
        res.contentLength >= 0
            ? static_cast<std::size_t>(std::clamp<int64_t>(res.contentLength, 1, kCopyBuffer))
            : kCopyBuffer;
    std::optional<CopyBuffer> buf;
    if (!res.CanView()) buf.emplace(bufSize);
    for (;;) {
      std::string_view data;
      boost::system::error_code ec;
      if (buf) {
        auto [n, rec] = co_await res.Read(buf->get(), bufSize);
        data = std::string_view(buf->get(), n);
        ec = rec;
      } else {
        auto [view, rec] = co_await res.ReadView();
        data = view;
        ec = rec;
      }
      const std::size_t n = data.size();
      if (n > 0) {
        if (auto wec = co_await w.Write(data)) break;
        written += static_cast<int64_t>(n);
      }
      if (ec) {
        if (!cancel.Cancelled()) {
          web::LogDiagnostic("[forwarder] copy response body: read from backend: " + ec.message());
        }
        // A truncated body must not look complete to the client.
        w.Abort();
        break;
      }
      if (n == 0) {
        for (const auto& f : res.Trailers().Fields()) h.Add(f.name, f.value);
        break;
      }
    }
  }
  if (w.CanCloseNotify()) w.SetCloseNotify(nullptr);
  if (debug) {
    log.LogWith(
        logging::kDebug, "request handled",
        {{"url", r.target},
         {"status", int64_t{status}},
         {"bytes", written},
         {"duration_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count())},
         {"Request", DumpRequest(r)}});
  }
}

}  // namespace tarnwell::proxy
