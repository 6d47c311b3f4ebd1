/*
 * Finds what in a loaded configuration would be ignored, misread or keep the proxy from starting,
 * and words each finding as a message. CheckConfig runs a Checker, whose steps append to one
 * shared problem list: the walk looks at the raw file layer for unknown keys and wrong types,
 * while the later steps read the registry with defaults applied and test the values together.
 * EffectiveConfig prints the value of each setting with its origin. Both take their knowledge of
 * keys from the SettingKeys table, so a setting absent from it is reported as unknown.
 */
#include "proxy/config_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error_text.h"
#include "base/host_port.h"
#include "base/quote.h"
#include "log/logger.h"
#include "log/syslog_plugin.h"
#include "proxy/access_log.h"
#include "proxy/config_scalars.h"
#include "proxy/settings.h"

namespace tarnwell::proxy {
namespace {

using config::Value;

constexpr std::string_view kLevels = "panic, fatal, error, warning, info or debug";

// ---- Values as the messages show them ----

std::string Shown(const Value& v) {
  // Texts are quoted so that the text "80" can be told from the number 80. Walk skips nulls before
  // it gets here.
  if (const auto* s = std::get_if<std::string>(&v.v)) return Quote(*s);
  if (std::holds_alternative<Value::List>(v.v)) return "a list";
  if (std::holds_alternative<Value::Map>(v.v)) return "a mapping";
  if (const auto* b = std::get_if<bool>(&v.v))
    return std::string("the boolean ") + (*b ? "true" : "false");
  return config::ToText(v);
}

// True for 2.5 but not for 2.0. Infinities and NaN are excluded, since they have no whole part to
// compare with.
bool IsFraction(const Value& v) {
  const auto* d = std::get_if<double>(&v.v);
  return d != nullptr && std::isfinite(*d) && std::trunc(*d) != *d;
}

// What is wrong with a file's value for a key of this type; nullopt when it reads as written.
// `fallback` is the value a time limit that is not a number takes instead.
std::optional<std::string> TypeProblem(const Value& v, SettingType type,
                                       const std::string& fallback) {
  const bool structured =
      std::holds_alternative<Value::List>(v.v) || std::holds_alternative<Value::Map>(v.v);
  switch (type) {
    case SettingType::kText:
      // An unquoted no in a text setting arrives as the boolean false and would read as the text
      // "false", so the message asks for quotes.
      if (std::holds_alternative<bool>(v.v)) {
        return "an unquoted yes, no, on, off, true or false is a boolean, not a text: it reads "
               "as " +
               Quote(config::ToText(v)) + "; quote it";
      }
      // Numbers are accepted for a text setting, because ToText gives them a text form; a list or
      // mapping has none.
      if (structured) return Shown(v) + " is not a text: it reads as \"\"";
      return std::nullopt;
    case SettingType::kInteger:
    case SettingType::kMillis: {
      const char* what = type == SettingType::kMillis ? "a number of milliseconds" : "an integer";
      // Tested before AsNumber, which accepts fractions and cuts them: 2.5 would pass there
      // although it reads as 2.
      if (IsFraction(v)) {
        return Shown(v) + " is not a whole number: it reads as " + std::to_string(config::ToInt(v));
      }
      if (config::AsNumber(v)) return std::nullopt;
      // For "1s" a time limit takes its default, whereas an integer setting reads it as 0. The two
      // types therefore need different messages.
      if (type == SettingType::kMillis)
        return Shown(v) + " is not " + what + ": the default " + fallback + " applies";
      return Shown(v) + " is not " + what + ": it reads as " + std::to_string(config::ToInt(v));
    }
    case SettingType::kBoolean: {
      // An integer is accepted because ToBool reads it as nonzero or zero.
      if (std::holds_alternative<bool>(v.v) || std::holds_alternative<int64_t>(v.v))
        return std::nullopt;
      const auto* s = std::get_if<std::string>(&v.v);
      if (s != nullptr && config::ParseBoolText(*s)) return std::nullopt;
      // The value is a text, yet the same word written plain would resolve to a boolean, so it
      // must have been quoted. A quoted "true" never gets here, as ParseBoolText accepts it above.
      if (s != nullptr && std::holds_alternative<bool>(config::ResolvePlain(*s).v)) {
        // A YAML 1.1 word is a boolean only unquoted; quoted it is a text like any other.
        return Shown(v) +
               " is quoted, so it is a text and not a boolean: it reads as false; write " + *s +
               " without quotes, or true or false";
      }
      return Shown(v) + " is not a boolean: it reads as false";
    }
    // Walk handles sections itself, because it must descend into them.
    case SettingType::kSection:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- Keys ----

bool IsKnownPrefix(std::string_view prefix) {
  // The dot test keeps matches on whole elements: "log.file" is a prefix of "log.file.path", but
  // "log.fi" is not. The size comparison comes first so that the index after the prefix is in
  // range.
  for (const SettingKey& k : SettingKeys()) {
    if (k.key.size() > prefix.size() && k.key.starts_with(prefix) && k.key[prefix.size()] == '.')
      return true;
  }
  return false;
}

// Edits (insertions, deletions, substitutions and swaps of neighbours) that turn a into b.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
  // row and column stand for the empty prefix, which costs one edit per character.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Counts a swap of two neighbours as one edit. For "prot" and "port", d[3][3] becomes
      // d[1][1] + 1 = 1, and the equal last letter keeps it at 1; two substitutions would have
      // cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Collects the problems of one configuration in a single Run, which moves the list out, so a
// Checker is used once. It holds references to the loaded configuration and the probes, and both
// must outlive it.
class Checker {
 public:
  Checker(const config::Loaded& loaded, const CheckProbes& probes)
      : loaded_(loaded),
        registry_(*loaded.registry),
        probes_(probes),
        defaults_(SettingsFromConfig(config::Registry())) {
    // Only a file that was read and parsed is named in front of the messages; otherwise the values
    // come from defaults and where_ stays empty.
    if (!loaded.path.empty() && !loaded.fileProblem) where_ = loaded.path + ": ";
  }

  // The order of the calls is the order of the reports. When the file could not be read its layer
  // is empty, so Walk adds nothing and the later steps judge the defaults.
  std::vector<ConfigProblem> Run() {
    File();
    Walk(registry_.FileLayer(), "");
    Pools();
    Addresses();
    Logs();
    return std::move(problems_);
  }

 private:
  void Add(std::string key, std::string message) {
    std::string text = where_;
    // The key goes into the text before it is moved into the record below.
    if (!key.empty()) text += key + ": ";
    problems_.push_back({std::move(key), text + message});
  }

  void File() {
    const auto& problem = loaded_.fileProblem;
    // A file that was not found is no problem here, since running on defaults is allowed.
    if (!problem || problem->notFound) return;
    const std::string ignored = ": the file is ignored and every key takes its default";
    // A parse error with a position is written as path:line:column. Positions count from 1, so 0
    // means there is none.
    if (problem->line > 0) {
      problems_.push_back({"", loaded_.path + ":" + std::to_string(problem->line) + ":" +
                                   std::to_string(problem->column) +
                                   ": the file does not parse: " + problem->reason + ignored});
    } else if (!problem->reason.empty()) {
      problems_.push_back(
          {"", loaded_.path + ": the file does not parse: " + problem->reason + ignored});
    } else {
      // Without a reason the failure came from opening or reading the file, and its text already
      // names the path.
      problems_.push_back({"", "cannot read the configuration file: " + problem->text + ignored});
    }
  }

  void Walk(const Value::Map& map, const std::string& prefix) {
    for (const auto& [name, value] : map) {
      // Nested mappings and dotted names give the same full key: file under log, or a top-level
      // "log.file", both lead to "log.file". This matches the spellings that the registry's file
      // lookup accepts.
      const std::string key = prefix.empty() ? name : prefix + "." + name;
      const SettingKey* known = FindSettingKey(key);
      if (known != nullptr && known->type != SettingType::kSection) {
        // A null reads as unset, so the default applies and there is nothing to report.
        if (value.IsNull()) continue;
        // Not each key has an effective function, so the pointer is tested before the default's
        // text is asked for.
        const std::string fallback = known->effective ? known->effective(defaults_) : "";
        if (auto problem = TypeProblem(value, known->type, fallback)) Add(key, *problem);
        continue;
      }
      // A section need not have its own entry in the table; being the prefix of a known key is
      // enough.
      if (known != nullptr || IsKnownPrefix(key)) {
        if (const Value::Map* sub = value.AsMap()) {
          Walk(*sub, key);
        } else if (!value.IsNull()) {
          Add(key,
              Shown(value) + " is not a mapping: every key under " + key + " takes its default");
        }
        continue;
      }
      // The value is not walked, so an unknown section gives one report and not one for each key
      // inside it.
      const std::string closest = ClosestKey(key);
      Add(key, "no setting reads this key, so it is ignored" +
                   (closest.empty() ? "" : "; did you mean " + closest + "?"));
    }
  }

  void Pools() {
    const int64_t initial = registry_.GetInt("agent.pool_initial_connections");
    const int64_t max = registry_.GetInt("agent.pool_max_connections");
    // With a maximum below 1 the comparison with the initial count is skipped, as it would only
    // repeat the same mistake. An initial 40 against a maximum of 30 reaches the second branch.
    if (max < 1) {
      Add("agent.pool_max_connections",
          std::to_string(max) +
              " keeps no agent connection: it must be 1 or more, and the "
              "proxy does not start");
    } else if (initial > max) {
      Add("agent.pool_initial_connections",
          std::to_string(initial) + " is above agent.pool_max_connections (" + std::to_string(max) +
              "): no agent connection is opened at start");
    }
    // Separate from the chain above, so a negative initial count is reported even when the maximum
    // is wrong too. It cannot coincide with the "is above" report, which needs a maximum of at
    // least 1.
    if (initial < 0) {
      Add("agent.pool_initial_connections",
          std::to_string(initial) + " is below 0: no agent connection is opened at start");
    }
    // The range test runs on the options built from the registry, so the number shown is the one
    // held in those options.
    client::ClientOptions agent = client::OptionsFromConfig(registry_);
    if (client::PipelineOptionsProblem(agent)) {
      Add("agent.pipeline_max_in_flight",
          std::to_string(agent.pipelineMaxInFlight) + " is out of range: it must be " +
              std::to_string(client::kMinPipelineInFlight) + " to " +
              std::to_string(client::kMaxPipelineInFlight) + ", and the proxy does not start");
    }
  }

  // What keeps a host of an address from being used; `emptyOk` when "" has a meaning.
  static std::optional<std::string> HostProblem(const std::string& host, bool emptyOk) {
    if (host.empty()) {
      if (emptyOk) return std::nullopt;
      return "no host";
    }
    // Sized for an IPv6 address, which also leaves room for the smaller IPv4 result.
    unsigned char buf[sizeof(in6_addr)];
    if (host.find(':') != std::string::npos) {
      // inet_pton does not accept a zone, so "fe80::1%eth0" is tested as "fe80::1".
      const std::string literal = host.substr(0, host.find('%'));
      if (::inet_pton(AF_INET6, literal.c_str(), buf) == 1) return std::nullopt;
      return Quote(host) + " is not an IPv6 address";
    }
    if (host.size() > 253) return "the host name is longer than 253 characters";
    const bool dotted = std::all_of(host.begin(), host.end(),
                                    [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (dotted) {
      if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return std::nullopt;
      return Quote(host) + " is not an IPv4 address";
    }
    // Only the characters are checked; the name is not resolved, so a host that does not exist
    // passes.
    for (char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
      if (!ok) return Quote(host) + " is not a host name or an IP address";
    }
    return std::nullopt;
  }

  // A port by number (0 only when listening: any free port) or by service name.
  static std::optional<std::string> PortProblem(const std::string& port, bool listening) {
    if (port.empty()) return "no port";
    unsigned long n = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole text must be consumed. "80a" stops after 80 and goes on to the service name lookup
    // instead of passing as port 80.
    if (r.ec == std::errc() && r.ptr == port.data() + port.size()) {
      if (n > 65535 || (n == 0 && !listening)) return "port " + port + " is out of range";
      return std::nullopt;
    }
    // Digits too large for unsigned long end here, so they get the same message as 70000 and are
    // not looked up as a service.
    if (r.ec == std::errc::result_out_of_range) return "port " + port + " is out of range";
    // The null protocol matches a service of any protocol. Which names are known depends on the
    // system's service database.
    if (::getservbyname(port.c_str(), nullptr) != nullptr) return std::nullopt;
    return Quote(port) + " is not a port number or a service name";
  }

  // Why host:port cannot be listened on or dialled; nullopt when it can.
  static std::optional<std::string> AddressProblem(const std::string& address, bool strict,
                                                   bool listening, bool emptyHostOk) {
    std::string host, port;
    const bool split =
        strict ? SplitHostPort(address, host, port) : SplitHostPortLoose(address, host, port);
    if (!split) {
      // The split only says that it failed, so the cause is worked out from the text: no colon
      // means no port, a leading bracket means it was not closed properly, and what remains is
      // taken for a bare IPv6 address such as "::1".
      if (address.find(':') == std::string::npos) return "no port: write host:port";
      if (!address.empty() && address.front() == '[')
        return "a bracket is not closed before the port";
      return "an IPv6 address needs its brackets, quoted: \"[::1]\"";
    }
    // The host is tested first, so an address with a bad host and a bad port reports only the
    // host.
    if (auto problem = HostProblem(host, emptyHostOk)) return problem;
    return PortProblem(port, listening);
  }

  // keys may name two settings, because a listen or backend address is put together from a host
  // key and a port key.
  void Address(const std::string& keys, const std::string& what, const std::string& address,
               bool strict, bool listening, bool emptyHostOk) {
    if (auto problem = AddressProblem(address, strict, listening, emptyHostOk))
      Add(keys, what + " " + Quote(address) + " does not parse: " + *problem);
  }

  void Addresses() {
    // The last three flags are strict, listening and emptyHostOk. A listener may leave the host
    // empty and use port 0; the backend below is dialled and may do neither.
    Address("proxy.listen, proxy.port", "the listen address", ListenAddressFromConfig(registry_),
            true, true, true);
    Address("forward.host, forward.port", "the backend address",
            ForwardAddressFromConfig(registry_), true, false, false);
    const std::string metrics = MetricsAddressFromConfig(registry_);
    // An empty metrics address, which is the default, is left unchecked.
    if (!metrics.empty()) Address("metrics.listen", "the address", metrics, true, true, true);
    const std::string agent = registry_.GetString("agent.connect");
    if (agent.starts_with("/")) {
      // sun_path has to hold the terminating zero as well, so a path may be at most one byte
      // shorter than the array.
      if (agent.size() >= sizeof(sockaddr_un::sun_path)) {
        Add("agent.connect", "the socket path is longer than " +
                                 std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
      }
    } else {
      Address("agent.connect", "the address (a socket path begins with \"/\")", agent, false, false,
              false);
    }
  }

  void Logs() {
    // An unset path is skipped, but one set to an empty text is reported. Only a caller that
    // passes streams treats "stdout" and "stderr" as names of streams; for log.file.path they are
    // ordinary file names.
    auto appendable = [&](const char* key, bool streams) {
      if (!registry_.IsSet(key)) return;
      const std::string path = registry_.GetString(key);
      if (streams && (path == "stdout" || path == "stderr")) return;
      if (path.empty()) {
        Add(key, "is empty: no file can be written");
      } else if (auto problem = probes_.appendable(path)) {
        Add(key, "cannot be opened for appending: " + *problem);
      }
    };
    appendable("log.file.path", false);
    appendable("log.access.path", true);
    if (auto format = ParseAccessFormat(registry_.GetString("log.access.format")); !format)
      Add("log.access.format", format.error().text + "; the text form is written");
    const std::string fileLevel = registry_.GetString("log.file.level");
    if (!logging::ParseLevel(fileLevel)) {
      Add("log.file.level", Quote(fileLevel) + " is not a level: " + std::string(kLevels));
    }
    // The checks below concern syslog alone. loadConfig already refuses a log.syslog section that
    // lacks network, address or level, so these reads find a value.
    if (!registry_.IsSet("log.syslog")) return;
    const std::string level = registry_.GetString("log.syslog.level");
    if (logging::parseLevelForSyslog(level).error) {
      Add("log.syslog.level",
          Quote(level) + " is not a level: " + std::string(kLevels) + "; nothing goes to syslog");
    }
    // The facility is optional, unlike the three subkeys that loadConfig demands.
    if (registry_.IsSet("log.syslog.facility")) {
      const std::string facility = registry_.GetString("log.syslog.facility");
      if (logging::ParseSyslogFacility(facility).error) {
        Add("log.syslog.facility", Quote(facility) +
                                       " is not a facility: kern, user, mail, daemon, auth, "
                                       "syslog, lpr, news, uucp, cron, authpriv, ftp or local0 to "
                                       "local7; nothing goes to syslog");
      }
    }
    const std::string network = registry_.GetString("log.syslog.network");
    const std::string address = registry_.GetString("log.syslog.address");
    static constexpr std::array<std::string_view, 6> kInet = {"tcp", "tcp4", "tcp6",
                                                              "udp", "udp4", "udp6"};
    static constexpr std::array<std::string_view, 3> kUnix = {"unix", "unixgram", "unixpacket"};
    if (network.empty()) return;  // the local daemon: the address is not used
    if (std::find(kInet.begin(), kInet.end(), network) != kInet.end()) {
      Address("log.syslog.address", "the address", address, false, false, true);
    } else if (std::find(kUnix.begin(), kUnix.end(), network) != kUnix.end()) {
      // For a socket network only an empty path is reported; whether the socket exists is not
      // tested.
      if (address.empty()) Add("log.syslog.address", "is empty: a socket path is needed");
    } else {
      Add("log.syslog.network", Quote(network) +
                                    " is not a network: \"\" (the local daemon), tcp, udp, unix or "
                                    "unixgram; nothing goes to syslog");
    }
  }

  const config::Loaded& loaded_;
  const config::Registry& registry_;
  const CheckProbes& probes_;
  // Built from an empty registry, so it holds the values that apply when nothing is configured.
  // Walk quotes them as the fallback of a time limit.
  const Settings defaults_;
  std::string where_;
  std::vector<ConfigProblem> problems_;
};

// Used by EffectiveConfig for keys without an effective function. An unset key prints as "~", the
// YAML null, which keeps it apart from an empty text printed in quotes.
std::string ReadByType(const config::Registry& registry, const SettingKey& key) {
  if (!registry.IsSet(key.key)) return "~";
  switch (key.type) {
    case SettingType::kInteger:
    case SettingType::kMillis:
      return std::to_string(registry.GetInt(key.key));
    case SettingType::kBoolean:
      return registry.GetBool(key.key) ? "true" : "false";
    case SettingType::kText:
    case SettingType::kSection:
      break;
  }
  return Quote(registry.GetString(key.key));
}

}  // namespace

std::optional<std::string> AppendProblem(const std::string& path) {
  int fd;
  do {
    // There is no O_CREAT or O_TRUNC, so the probe neither creates the file nor alters its
    // content. O_NONBLOCK keeps a FIFO without a reader from hanging the check, and O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A missing file is not yet a problem, as it may be created later; the directory decides that
  // below. Any other error is final.
  if (errno != ENOENT) return "open " + path + ": " + ErrnoText(errno);
  const auto slash = path.rfind('/');
  // "proxy.log" gives ".", "/proxy.log" gives "/" and "/var/log/proxy.log" gives "/var/log".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  // Creating an entry needs both write and search permission on the directory. AT_EACCESS tests
  // the effective user, as open does, where the default would test the real one. A missing
  // directory fails here too.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return "cannot create " + path + ": " + dir + ": " + ErrnoText(errno);
  return std::nullopt;
}

// Reads the configuration without changing it. An empty result means that none of the checks found
// a problem.
std::vector<ConfigProblem> CheckConfig(const config::Loaded& loaded, const CheckProbes& probes) {
  return Checker(loaded, probes).Run();
}

std::string EffectiveConfig(const config::Loaded& loaded) {
  const config::Registry& registry = *loaded.registry;
  std::string out;
  if (!loaded.path.empty() && !loaded.fileProblem) {
    out = "# configuration file: " + loaded.path + "\n";
  } else if (loaded.fileProblem) {
    // A file that was not found takes this branch as well, since loadConfig records it as a file
    // problem with an empty path.
    out = "# cannot read config file: " + loaded.fileProblem->text + "\n";
    out += "# every key takes its default\n";
  }
  const Settings settings = SettingsFromConfig(registry);
  for (const SettingKey& key : SettingKeys()) {
    if (key.type == SettingType::kSection) continue;
    // The effective function shows the value after SettingsFromConfig has settled it, which can
    // differ from the raw registry value, for example when a time limit falls back to its default.
    const std::string value = key.effective ? key.effective(settings) : ReadByType(registry, key);
    // Asks the file layer alone, because the registry also holds stored defaults. A key written as
    // null in the file counts as default.
    const bool fromFile = registry.FindInFile(key.key) != nullptr;
    out +=
        std::string(key.key) + ": " + value + "  # " + (fromFile ? loaded.path : "default") + "\n";
  }
  return out;
}

std::string ClosestKey(std::string_view key) {
  // Scores in half edits: a key written at the wrong depth ("timeout_ms" at the top, "port" under
  // agent) counts one and a half, after a single typo and before two.
  const std::size_t dot = key.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
  std::string best;
  // The limit is a third of the key's length but at least 2 edits. A key of 12 characters allows 4
  // edits: they score 8, just under the starting 9, while 5 edits score 10 and are rejected.
  std::size_t bestScore = 2 * std::max<std::size_t>(2, key.size() / 3) + 1;
  for (const SettingKey& k : SettingKeys()) {
    std::size_t score = 2 * EditDistance(key, k.key);
    // Matches a last element that sits under another parent, with the dot test preventing a match
    // on part of a name. The score of 3 lies between one edit (2) and two edits (4).
    if (k.key.size() > last.size() && k.key.ends_with(last) &&
        k.key[k.key.size() - last.size() - 1] == '.')
      score = std::min<std::size_t>(score, 3);
    // The comparison is strict, so among equal scores the key listed first stays. If nothing gets
    // under the limit the result is empty and Walk makes no suggestion.
    if (score < bestScore) {
      bestScore = score;
      best = std::string(k.key);
    }
  }
  return best;
}

}  // namespace tarnwell::proxy
