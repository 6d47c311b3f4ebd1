#pragma once

// The listening socket of the agent: a Unix socket (a path beginning with "/") or TCP
// ("host:port", "[v6]:port"). Accepted connections are spread over the serving loops, each run by
// one thread, under the loops' connection limits (agent/connections.h). Open on the main thread
// before the loops run; the listener lives until the process ends.

#include <memory>
#include <string>
#include <vector>

#include "agent/connections.h"
#include "agent/server_context.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::agent {

class Listener {
 public:
  struct Opened {
    std::unique_ptr<Listener> listener;
    std::string error;
  };
  // Binds and listens. A Unix socket file left by an agent that is gone is replaced; one that
  // still answers, or a file that is not a socket, is an error.
  static Opened Open(boost::asio::io_context& ioc, const std::string& address, unsigned socketMode);

  // A Unix listener removes its socket file.
  virtual ~Listener() = default;
  // A serving loop and the limits of the connections it serves.
  struct Loop {
    boost::asio::io_context* ioc;
    LoopConnections* connections;
  };
  // Starts the accept loop on the listener's io_context; connections are served on `loops` in
  // turn (at least one).
  virtual void Start(ServerContext& context, const std::vector<Loop>& loops) = 0;
};

}  // namespace tarnwell::agent
