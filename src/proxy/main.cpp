// tarnwell-proxy: program entry and start-up order.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "proxy/client/client.h"
#include "proxy/config.h"
#include "proxy/flags.h"
#include "proxy/logger.h"
#include "proxy/proxy.h"
#include "proxy/settings.h"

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

  // 1. The command line.
  const tarnwell::FlagResult flags = tarnwell::ParseFlags(args);
  if (flags.exitMessage) {
    WriteStderr(*flags.exitMessage);
    return 2;
  }
  const bool debug = flags.debug;

  // 2. The configuration.
  tarnwell::config::LoadResult loaded = tarnwell::config::loadConfig();
  if (loaded.error) {
    WriteStderr("cannot load config: " + *loaded.error + "\n");
    return 1;
  }
  const tarnwell::config::Registry& config = *loaded.registry;

  // 3. and 4. The loggers and the banner.
  const tarnwell::logging::FieldLogger log = tarnwell::logging::logger(config, debug);
  log.Infof("tarnwell-proxy %s (%s)", AppVersion, BuildDate);

  // 5. The agent client, its pool filled on the event loop that will serve.
  boost::asio::io_context ioc;
  auto made = tarnwell::client::Client::New(log, tarnwell::client::OptionsFromConfig(config), ioc);
  if (!made.client) {
    WriteStderr(made.error + "\n");
    return 2;
  }

  // 6. and 7. Addresses and the proxy.
  const std::string listen = config.GetString("proxy.listen") + ":" + config.GetString("proxy.port");
  const std::string forward =
      config.GetString("forward.host") + ":" + config.GetString("forward.port");
  tarnwell::proxy::ProxyConfig proxyConfig;
  proxyConfig.exposeDebug = config.GetBool("proxy.expose.debug");
  proxyConfig.exposeEnabled = config.GetBool("proxy.expose.enabled");
  proxyConfig.exposeName = config.GetString("proxy.expose.name");
  proxyConfig.passthrough = config.GetBool("proxy.passthrough_when_unavailable");
  const tarnwell::proxy::Proxy proxy =
      tarnwell::proxy::NewProxy(log, listen, forward, made.client.get(), proxyConfig);
  const tarnwell::proxy::ServeOptions serve = tarnwell::proxy::ServeOptionsFromConfig(config);

  // 8. to 10. Serve until the listener fails.
  log.Infof("listening on %s", listen);
  const std::string error = proxy.Run(ioc, serve);
  log.Error(error);
  return 0;
}
