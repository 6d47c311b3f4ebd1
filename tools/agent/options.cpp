/*
 * Turns the command line into an Options value or the text of the first error found. ParseOptions
 * walks the arguments once, checking the numeric ones as they come, and leaves the checks that
 * involve several options until after the walk, so that their order does not matter. The --explain
 * URL and the --host value are kept aside for the same reason and joined by ExplainQuestion at the
 * end. Nothing is opened or printed here; the caller does that.
 */
#include "agent/options.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "agent/session.h"
#include "base/quote.h"

namespace tarnwell::agent {

namespace {

constexpr int kMaxThreads = 256;
constexpr unsigned kMaxConnections = 1'000'000;
constexpr int64_t kMaxTimeoutMs = 86'400'000;  // a day; 0 is the way to ask for no limit

// True only when the whole text is a number in `base`: from_chars takes no sign, space or "0x",
// reports overflow through `ec`, and stops early at "12x". In that last case `value` has already
// been set to 12, so callers must not use it after a failure.
bool ParseUnsigned(std::string_view text, unsigned& value, int base) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Seconds with up to three decimals ("300", "0.25").
bool ParseSeconds(std::string_view text, std::chrono::milliseconds& value) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  // A point needs digits on both sides, so ".5" and "300." are refused. The limit of six digits
  // leaves room for 86400, the largest whole number of seconds allowed.
  if (whole.empty() || whole.size() > 6 || fraction.size() > 3 ||
      (dot != std::string_view::npos && fraction.empty())) {
    return false;
  }
  unsigned seconds = 0, thousandths = 0;
  if (!ParseUnsigned(whole, seconds, 10)) return false;
  if (!fraction.empty()) {
    if (!ParseUnsigned(fraction, thousandths, 10)) return false;
    // Scales the digits to thousandths by their count: "25" lacks one digit and becomes 250, "5"
    // lacks two and becomes 500.
    for (std::size_t i = fraction.size(); i < 3; ++i) thousandths *= 10;
  }
  const int64_t ms = int64_t{seconds} * 1000 + thousandths;
  // Compared in milliseconds, so that "86400" passes and "86400.001" does not. `value` is left
  // alone on failure.
  if (ms > kMaxTimeoutMs) return false;
  value = std::chrono::milliseconds(ms);
  return true;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of "scheme" in "scheme://...", or 0 when the URL does not begin that way.
std::size_t SchemeLength(std::string_view url) {
  const std::size_t end = url.find("://");
  // Without "://" there is no scheme, and "://host" has an empty one.
  if (end == 0 || end == std::string_view::npos) return 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(url[0])) return 0;
  for (char c : url.substr(0, end)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return end;
}

// The question the proxy would ask for `url`: an absolute URL gives its host and scheme, as the
// proxy takes them from a request in absolute form.
Result<ExplainRequest> ExplainQuestion(std::string_view url,
                                       const std::optional<std::string>& host) {
  constexpr auto kLimit = kProxyTargetLimit;
  // Measured before the fragment is cut off, so a long "#..." part counts towards the limit too.
  if (url.size() > kLimit) {
    return Fail("--explain: the URL is " + std::to_string(url.size()) +
                " bytes long; the proxy takes request targets of at most " +
                std::to_string(kLimit));
  }
  if (host && host->size() > kLimit) {
    return Fail("--host: the host is " + std::to_string(host->size()) +
                " bytes long; the proxy takes at most " + std::to_string(kLimit));
  }
  ExplainRequest question;
  question.scheme = "http";
  // A fragment is not part of a request: "/a#b" asks about "/a". Without a '#', find gives npos
  // and substr keeps the whole URL.
  url = url.substr(0, url.find('#'));
  if (const std::size_t schemeLength = SchemeLength(url); schemeLength > 0) {
    question.scheme.clear();
    for (char c : url.substr(0, schemeLength)) question.scheme += LowerAscii(c);
    const std::string_view rest = url.substr(schemeLength + 3);
    question.host = rest.substr(0, rest.find_first_of("/?"));
  } else if (!url.starts_with('/')) {
    return Fail("--explain needs a path (/page) or an absolute URL (https://host/page), not " +
                Quote(url));
  }
  // An absolute URL is kept whole here, scheme and host included; the path is split off later,
  // when the question is answered.
  question.requestUri = url;
  // Overrides the host from the URL. What counts is whether --host was given, so an empty value
  // replaces it as well.
  if (host) question.host = *host;
  return question;
}

}  // namespace

// The text is a plain literal, not built from Options or the limits above, so a changed default or
// range has to be changed here too.
std::string Usage() {
  return R"(usage: tarnwell-agent [options]

Answers tarnwell-proxy's redirect questions from a rules file and writes its access log.

options:
  --rules FILE         the rules file (default /etc/tarnwell/rules.yaml)
  --listen ADDR        a Unix socket path (beginning with "/") or host:port
                       (default /var/run/tarnwell.sock)
  --socket-mode MODE   permissions of the Unix socket, in octal (default 0660)
  --access-log PATH    append the access log to PATH, reopened on SIGHUP
                       (default: standard output)
  --threads N          threads serving connections (default: processors, at most 4)
  --max-connections N  connections held at once (default 1024, or fewer to fit
                       the descriptor limit); a new one at the limit closes the
                       one idle longest
  --idle-timeout SECS  close a connection that sends no line for SECS seconds
                       (default 300; 0: never)
  --line-timeout SECS  close a connection whose line does not end, or whose
                       answers are not taken, within SECS (default 10; 0: never)
  --check              validate the rules file, print "ok: N rules" and exit
  --explain URL        show which rule answers URL (a path, or an absolute URL
                       that gives the host and scheme), the answer and the rules
                       passed over on the way, and exit: 0 a rule matches,
                       1 none does, 2 the command line or rules file is at fault
  --host H             the host of the --explain question
  --help               show this text and exit

signals: SIGHUP reloads the rules (a file that does not load leaves the old rules in place)
and reopens the access log; SIGINT and SIGTERM stop the agent.
)";
}

// A repeated option overwrites the earlier value. --help does not end the walk, so a faulty option
// after it is still an error.
Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  std::optional<std::string> explainUrl, explainHost;
  auto fail = [](std::string text) { return Fail(std::move(text)); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> value;
    // Splits at the first '=' only, so "--explain=/p?a=b" gives the value "/p?a=b".
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    if (name == "--help" || name == "-h") {
      o.help = true;
      continue;
    }
    if (name == "--check") {
      o.check = true;
      continue;
    }
    // Checked before a value is looked for, so an unknown last argument is called unknown rather
    // than short of a value. The final else below relies on this list: a new option needs an entry
    // here and a branch of its own, or it would be read as --threads.
    if (name != "--rules" && name != "--listen" && name != "--access-log" &&
        name != "--socket-mode" && name != "--threads" && name != "--max-connections" &&
        name != "--idle-timeout" && name != "--line-timeout" && name != "--explain" &&
        name != "--host") {
      return fail("unknown option " + std::string(arg));
    }
    if (!value) {
      if (i + 1 == args.size()) return fail(std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like: "--rules --check" names a file
      // "--check". An empty value in "--rules=" counts as given and is refused after the loop.
      value = args[++i];
    }
    if (name == "--rules") {
      o.rules = *value;
    } else if (name == "--listen") {
      o.listen = *value;
    } else if (name == "--access-log") {
      o.accessLog = *value;
    } else if (name == "--explain") {
      explainUrl = *value;
    } else if (name == "--host") {
      explainHost = *value;
    } else if (name == "--socket-mode") {
      // Read in base 8, with or without a leading zero. The bound admits only the nine permission
      // bits, so 1777 is refused.
      if (!ParseUnsigned(*value, o.socketMode, 8) || o.socketMode > 0777) {
        return fail("--socket-mode must be an octal mode such as 0660, not " + *value);
      }
    } else if (name == "--max-connections") {
      unsigned n = 0;
      if (!ParseUnsigned(*value, n, 10) || n < 1 || n > kMaxConnections) {
        return fail("--max-connections must be a number from 1 to " +
                    std::to_string(kMaxConnections) + ", not " + *value);
      }
      o.limits.maxConnections = n;
    } else if (name == "--idle-timeout" || name == "--line-timeout") {
      // A reference to the chosen field, so that both timeouts share one parser and one message.
      auto& limit = name == "--idle-timeout" ? o.limits.idleTimeout : o.limits.lineTimeout;
      if (!ParseSeconds(*value, limit)) {
        return fail(std::string(name) +
                    " must be seconds from 0 to 86400 (at most three decimals), not " + *value);
      }
    } else {
      // Only --threads is left here. Zero is refused, although main reads a count that is not
      // positive as a request to choose by processors; leaving the option out is the way to ask
      // for that.
      unsigned n = 0;
      if (!ParseUnsigned(*value, n, 10) || n < 1 || n > kMaxThreads) {
        return fail("--threads must be a number from 1 to " + std::to_string(kMaxThreads) +
                    ", not " + *value);
      }
      o.threads = static_cast<int>(n);
    }
  }
  if (o.rules.empty()) return fail("--rules must not be empty");
  if (o.listen.empty()) return fail("--listen must not be empty");
  // Possible only after the loop, since --host may come before --explain.
  if (explainHost && !explainUrl) return fail("--host is only used with --explain");
  if (explainUrl) {
    if (o.check) return fail("--check and --explain do not go together");
    Result<ExplainRequest> question = ExplainQuestion(*explainUrl, explainHost);
    if (!question) return Fail(std::move(question).error());
    o.explain = std::move(*question);
  }
  return o;
}

}  // namespace tarnwell::agent
