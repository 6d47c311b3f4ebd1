#pragma once

// The configuration check: every mistake in a loaded configuration that the reads of the registry
// would pass over in silence (a file that does not parse, a key that no setting reads, a value of
// the wrong kind, impossible pool sizes, addresses and log outputs that cannot work). -check
// reports them and the start logs them. Pure functions of the load result; the one probe of the
// file system, whether the log file can be appended to, is a parameter.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/config.h"

namespace tarnwell::proxy {

struct ConfigProblem {
  std::string key;   // the key or keys concerned, in lower case; empty for the whole file
  std::string text;  // the whole report: where, what was written, what it means
};

// Why `path` cannot be opened for appending, or nullopt when it can: an existing file is opened
// for appending and closed, a missing one needs a directory we may create files in. Creates and
// writes nothing.
std::optional<std::string> AppendProblem(const std::string& path);

struct CheckProbes {
  std::function<std::optional<std::string>(const std::string& path)> appendable = AppendProblem;
};

// The problems of a configuration that loaded: the file's, then its keys' in the order of their
// names, then those of the values taken together.
std::vector<ConfigProblem> CheckConfig(const config::Loaded& loaded,
                                       const CheckProbes& probes = {});

// The configuration in effect: a first comment line naming the file, then for every key
// "key: value  # source", the source being the file's path or "default". Texts are quoted, an
// unset key is "~", and the value is the one the settings use.
std::string EffectiveConfig(const config::Loaded& loaded);

// The known key nearest to a key that no setting reads; empty when none is near.
std::string ClosestKey(std::string_view key);

}  // namespace tarnwell::proxy
