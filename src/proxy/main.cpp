// tarnwell-proxy: program entry and start-up order.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "proxy/config.h"
#include "proxy/flags.h"
#include "proxy/logger.h"

namespace {

// Build-time values shown in the start banner.
constexpr const char* AppVersion = TARNWELL_APP_VERSION;
constexpr const char* BuildDate = TARNWELL_BUILD_DATE;

void WriteStderr(const std::string& text) {
  [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  tarnwell::logging::SetInvocationName(args.empty() ? "tarnwell-proxy" : args[0]);

  const tarnwell::FlagResult flags = tarnwell::ParseFlags(args);
  if (flags.exitMessage) {
    WriteStderr(*flags.exitMessage);
    return 2;
  }
  const bool debug = flags.debug;

  tarnwell::config::LoadResult loaded = tarnwell::config::loadConfig();
  if (loaded.error) {
    WriteStderr("cannot load config: " + *loaded.error + "\n");
    return 1;
  }
  const tarnwell::config::Registry& config = *loaded.registry;

  const tarnwell::logging::FieldLogger log = tarnwell::logging::logger(config, debug);
  log.Infof("tarnwell-proxy %s (%s)", AppVersion, BuildDate);

  const std::string listen = config.GetString("proxy.listen") + ":" + config.GetString("proxy.port");
  log.Infof("listening on %s", listen);
  // The agent client and the HTTP front are not wired in yet.
  log.Error("serving is not available in this build");
  return 0;
}
