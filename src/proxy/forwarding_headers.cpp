#include "proxy/forwarding_headers.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/host_port.h"
#include "base/tokens.h"

namespace tarnwell::proxy {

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
  h.RemoveIf([&](std::string_view n) {
    // Via is meant for every recipient along the way (RFC 9110 7.6.3), and a forwarded request's
    // fields already hold the proxy's own value: a Connection option naming it is not honoured.
    return IsHopByHop(n, includeTrailers) || (named.Has(n) && !EqualsIgnoreCase(n, "Via"));
  });
}

namespace {

// Whether `name` reads as `real` when its underscores are read as dashes, case aside.
bool ReadsAs(std::string_view name, std::string_view real) {
  if (name.size() != real.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] == '_' ? '-' : AsciiLower(name[i]);
    if (c != AsciiLower(real[i])) return false;
  }
  return true;
}

// "Content_Length", "transfer_encoding": a backend that folds underscores into dashes would take
// them for a second framing header. (Host has no dash, so no underscore can spell it.)
bool IsFramingAlias(std::string_view name) {
  return name.find('_') != std::string_view::npos &&
         (ReadsAs(name, "Content-Length") || ReadsAs(name, "Transfer-Encoding"));
}

// The client's forwarding fields, also as spelt with underscores, and Forwarded (RFC 7239), which
// makes the same claims.
bool IsForwardingField(std::string_view name) {
  if (name.size() < 9) return false;
  if ((name[0] | 0x20) == 'f') return EqualsIgnoreCase(name, "Forwarded");
  if ((name[0] | 0x20) != 'x') return false;
  for (std::string_view f : {"X-Forwarded-For", "X-Real-Ip", "X-Forwarded-Proto",
                             "X-Forwarded-Host", "X-Forwarded-Port", "X-Forwarded-Server"})
    if (ReadsAs(name, f)) return true;
  return false;
}

}  // namespace

void RewriteForwardingHeaders(web::Headers& out, const web::Request& r,
                              const std::string& serverName, bool removeHopByHop,
                              bool trustClient) {
  // What the client's Connection names goes first: the fields set below are the proxy's, and no
  // option of the client's may take them away again. An untrusted client's forwarding fields go
  // before anything looks for them.
  if (removeHopByHop) RemoveHopByHop(out, true);
  if (!trustClient) out.RemoveIf([](std::string_view name) { return IsForwardingField(name); });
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
  bool framingAlias = false;  // found in the same pass: the common request has none to remove
  for (const auto& f : out.Fields()) {
    framingAlias = framingAlias || IsFramingAlias(f.name);
    if (f.name.size() < 9 || (f.name[0] | 0x20) != 'x') continue;
    for (Seen& s : seen) {
      if (s.present || !EqualsIgnoreCase(f.name, s.name)) continue;
      s.present = true;
      s.empty = f.value.empty();
    }
  }
  if (framingAlias) out.RemoveIf([](std::string_view name) { return IsFramingAlias(name); });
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

}  // namespace tarnwell::proxy
