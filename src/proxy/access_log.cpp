#include "proxy/access_log.h"

#include <charconv>
#include <ctime>
#include <utility>

#include "log/file_hook.h"
#include "log/log_writer.h"
#include "log/logger.h"
#include "protocol/agent_request.h"

namespace tarnwell::proxy {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The quote and the backslash escaped, and every byte that is not printable ASCII as \xHH, so
// that neither a line feed nor a quote of the client's ends the field or the line.
void AppendEscapedBare(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 4);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

// Inside double quotes, escaped.
void AppendEscaped(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscapedBare(out, text);
  out.push_back('"');
}

// A quoted text, or "-" for an empty one as combined logs have it.
void AppendField(std::string& out, std::string_view text) {
  if (text.empty()) {
    out.append("\"-\"");
  } else {
    AppendEscaped(out, text);
  }
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendPadded(std::string& out, int v, int width) {
  char buf[12];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = r.ptr - buf; n < width; ++n) out.push_back('0');
  out.append(buf, r.ptr);
}

// Seconds with six decimals, from nanoseconds, without floating point ("0.001234").
void AppendSeconds(std::string& out, std::chrono::nanoseconds d) {
  const int64_t us = d.count() / 1000;
  AppendInt(out, us / 1'000'000);
  out.push_back('.');
  AppendPadded(out, static_cast<int>(us % 1'000'000), 6);
}

// "+0200" or, with a colon, "+02:00".
void AppendZone(std::string& out, long gmtoff, bool colon) {
  out.push_back(gmtoff < 0 ? '-' : '+');
  const long minutes = (gmtoff < 0 ? -gmtoff : gmtoff) / 60;
  AppendPadded(out, static_cast<int>(minutes / 60), 2);
  if (colon) out.push_back(':');
  AppendPadded(out, static_cast<int>(minutes % 60), 2);
}

// The host part of "ip:port" or "[v6]:port", and the port.
std::pair<std::string_view, std::string_view> SplitRemote(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {addr, {}};
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, addr.substr(colon + 1)};
}

// The fields after the fixed ones, in their order, as both forms write them: durations in seconds,
// counts, and texts; those not measured or empty are left out.
template <class Form>
void AppendExtras(Form& f, const AccessRecord& r) {
  auto seconds = [&](std::string_view key, std::chrono::nanoseconds d) {
    if (d.count() >= 0) f.Seconds(key, d);
  };
  auto text = [&](std::string_view key, std::string_view v) {
    if (!v.empty()) f.Text(key, v);
  };
  seconds("duration", r.total);
  seconds("backend", r.backendHead);
  seconds("agent", r.agent);
  text("decision", r.decision);
  text("location", r.location);
  text("cause", r.cause);
  if (r.tunnel) {
    seconds("ws_duration", r.tunnelDuration);
    f.Int("ws_in", r.tunnelBytesIn);
    f.Int("ws_out", r.tunnelBytesOut);
  }
}

// The numbers of both forms; Form gives how a key is introduced and how a text is written.
template <class Form>
struct Extras {
  std::string& out;
  void Seconds(std::string_view key, std::chrono::nanoseconds d) {
    static_cast<Form*>(this)->Key(key);
    AppendSeconds(out, d);
  }
  void Int(std::string_view key, int64_t v) {
    static_cast<Form*>(this)->Key(key);
    AppendInt(out, v);
  }
};

// key=value; texts quoted, but the decision, which is one of our words, bare.
struct TextExtras : Extras<TextExtras> {
  void Key(std::string_view key) { out.append(" ").append(key).push_back('='); }
  void Text(std::string_view key, std::string_view v) {
    Key(key);
    if (key == "decision") {
      out.append(v);
    } else {
      AppendEscaped(out, v);
    }
  }
};

struct JsonExtras : Extras<JsonExtras> {
  void Key(std::string_view key) { out.append(",\"").append(key).append("\":"); }
  void Text(std::string_view key, std::string_view v) {
    Key(key);
    protocol::AppendJsonString(out, v);
  }
};

// The text of one second, made once per second and thread (localtime_r takes the C library's time
// zone lock, and a busy worker logs many lines within one second): "04/Jan/2027:13:52:08 +0000"
// for the text form; for JSON "2027-01-04T13:52:08" and the zone "+00:00", between which the
// milliseconds go.
struct SecondText {
  std::time_t second = -1;
  std::string head, zone;
};

const SecondText& TextOfSecond(std::time_t s, bool rfc3339) {
  thread_local SecondText cached[2];
  SecondText& c = cached[rfc3339 ? 1 : 0];
  if (c.second == s) return c;
  std::tm tm{};
  localtime_r(&s, &tm);
  std::string& out = c.head;
  out.clear();
  c.zone.clear();
  if (rfc3339) {
    AppendInt(out, tm.tm_year + 1900);
    out.push_back('-');
    AppendPadded(out, tm.tm_mon + 1, 2);
    out.push_back('-');
    AppendPadded(out, tm.tm_mday, 2);
    out.push_back('T');
  } else {
    AppendPadded(out, tm.tm_mday, 2);
    out.push_back('/');
    out.append(kMonths[tm.tm_mon]);
    out.push_back('/');
    AppendInt(out, tm.tm_year + 1900);
    out.push_back(':');
  }
  AppendPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_min, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_sec, 2);
  if (!rfc3339) out.push_back(' ');
  AppendZone(rfc3339 ? c.zone : out, tm.tm_gmtoff, rfc3339);
  c.second = s;
  return c;
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t, bool rfc3339) {
  const SecondText& text = TextOfSecond(std::chrono::system_clock::to_time_t(t), rfc3339);
  out.append(text.head);
  if (!rfc3339) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  out.push_back('.');
  AppendPadded(out, static_cast<int>(ms < 0 ? ms + 1000 : ms), 3);
  out.append(text.zone);
}

}  // namespace

void AppendAccessText(std::string& out, const AccessRecord& r) {
  const auto [host, port] = SplitRemote(r.remoteAddr);
  out.append(host.empty() ? std::string_view("-") : host);
  out.append(" - - [");
  AppendTime(out, r.time, false);
  out.append("] ");
  if (r.method.empty()) {
    out.append("\"-\"");
  } else {
    // One quoted field, each part escaped on its own: the spaces between them are ours. A head
    // refused before its request line was read whole has no protocol yet.
    out.push_back('"');
    AppendEscapedBare(out, r.method);
    out.push_back(' ');
    AppendEscapedBare(out, r.target);
    if (!r.proto.empty()) {
      out.push_back(' ');
      AppendEscapedBare(out, r.proto);
    }
    out.push_back('"');
  }
  out.push_back(' ');
  AppendInt(out, r.status);
  out.push_back(' ');
  AppendInt(out, r.bytesOut);
  out.push_back(' ');
  AppendField(out, r.referer);
  out.push_back(' ');
  AppendField(out, r.userAgent);
  if (!port.empty()) out.append(" port=").append(port);
  TextExtras extras{{out}};
  extras.Int("in", r.bytesIn);
  AppendExtras(extras, r);
  out.push_back('\n');
}

void AppendAccessJson(std::string& out, const AccessRecord& r) {
  const auto str = protocol::AppendJsonString;
  const auto [host, port] = SplitRemote(r.remoteAddr);
  out.append("{\"time\":\"");
  AppendTime(out, r.time, true);
  out.append("\",\"client\":");
  str(out, host);
  int64_t portNumber = 0;
  std::from_chars(port.data(), port.data() + port.size(), portNumber);
  JsonExtras extras{{out}};
  extras.Int("client_port", portNumber);
  extras.Text("method", r.method);
  extras.Text("target", r.target);
  extras.Text("protocol", r.proto);
  extras.Int("status", r.status);
  extras.Int("bytes_in", r.bytesIn);
  extras.Int("bytes_out", r.bytesOut);
  extras.Text("referer", r.referer);
  extras.Text("user_agent", r.userAgent);
  AppendExtras(extras, r);
  out.append("}\n");
}

Result<AccessFormat> ParseAccessFormat(std::string_view text) {
  if (text == "text") return AccessFormat::kText;
  if (text == "json") return AccessFormat::kJson;
  std::string err = "not a valid access log format: ";
  protocol::AppendJsonString(err, text);
  err.append(" (text or json)");
  return Fail(std::move(err));
}

AccessLog::AccessLog(AccessLogOptions options, logging::LogWriter* writer)
    : format_(options.format),
      writer_(writer != nullptr ? *writer : logging::LogWriter::Instance()) {
  if (options.path == "stdout") {
    sink_ = &logging::StdoutSink();
  } else if (options.path == "stderr") {
    sink_ = &logging::StderrSink();
  } else {
    // The log file's own output: opened, written and closed once per batch of lines. Its level
    // selects nothing here; the lines are handed to it already made.
    file_ = *logging::createFileHook({options.path, "debug"});
  }
}

AccessLog::~AccessLog() = default;

void AccessLog::Record(const AccessRecord& r) {
  logging::QueuedEntry entry;
  std::string& line = file_ ? entry.hooks.emplace_back().rendered.text : entry.line;
  line.reserve(256 + r.target.size() + r.userAgent.size() + r.referer.size());
  if (format_ == AccessFormat::kJson) {
    AppendAccessJson(line, r);
  } else {
    AppendAccessText(line, r);
  }
  if (file_) {
    entry.hooks.back().hook = file_;
  } else {
    entry.sink = sink_;
  }
  // A line may wait a moment for the lines of other requests: what it costs then is shared.
  entry.patient = true;
  if (!writer_.Push(std::move(entry))) dropped_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tarnwell::proxy
