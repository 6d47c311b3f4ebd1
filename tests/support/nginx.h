#pragma once

// An nginx started by a test: its own prefix in a temporary directory, one worker, in the
// foreground, on a port picked at run time; stopped when the object goes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/proxy_process.h"

namespace tarnwell::testing {

class Nginx {
 public:
  // `locations`: the server block's content beyond listen.
  explicit Nginx(const std::string& locations) {
    char tmpl[] = "/tmp/tarnwell-nginx-XXXXXX";
    dir = mkdtemp(tmpl);
    std::system(("mkdir -p " + dir + "/logs " + dir + "/html").c_str());
    port = FreePort();
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/logs/error.log warn;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
        << "  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
        << "  scgi_temp_path " << dir << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/html;\n"
        << locations << "\n  }\n}\n";
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(),
            nullptr);
      _exit(127);
    }
    for (int i = 0; i < 500 && !CanConnect(port); ++i) usleep(10000);
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
  bool Up() const { return CanConnect(port); }

  std::string dir;
  int port = 0;

 private:
  pid_t pid_ = -1;
};

// Runs a command and gives its standard output.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace tarnwell::testing
