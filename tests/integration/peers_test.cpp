// Real foreign peers: curl as the client and nginx as the backend.

#include <gtest/gtest.h>

#include "support/nginx.h"
#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx.Up()) << "nginx did not start";
    std::ofstream(nginx.dir + "/html/page.txt") << std::string(4000, 'x');
    std::ofstream(nginx.dir + "/html/late.txt") << std::string(100 * 1024, 'L');
    // 64 MiB, written sparsely: nginx sends zeros.
    std::system(("truncate -s 64M " + nginx.dir + "/html/big.bin").c_str());
    port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address +
                     "\nforward:\n  port: " + std::to_string(nginx.port) +
                     "\nproxy:\n  port: " + std::to_string(port) + "\n  expose:\n    name: web1\n");
    proc.emplace(home);
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
  Nginx nginx{
      "    types { text/plain txt; }\n    gzip on;\n    gzip_proxied any;\n    gzip_types "
      "text/plain;\n    gzip_min_length 10;\n"
      "    location /echo { return 200 \"via=$http_via xff=$http_x_forwarded_for "
      "host=$http_host proto=$http_x_forwarded_proto\"; }\n"
      "    location /upload { client_max_body_size 0; return 204; }\n"
      // Compressed, so chunked: nginx then sends these trailers without a Trailer header.
      "    location /trailed { default_type text/plain; add_trailer X-Checksum abc123 always;\n"
      "      return 200 \"eighteen bytes ok!\"; }\n"
      "    location = /late.txt { add_trailer X-Late yes always; }\n"};
  TempHome home;
  int port = 0;
  std::optional<ProxyProcess> proc;
};

TEST_F(PeersTest, CurlThroughTheProxyToNginx) {
  const std::string out =
      RunCommand("curl -s -i --max-time 10 -H 'Host: site.example' " + Url("/echo"));
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nVia: 1.1 web1 (tarnwell)\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("via=HTTP/1.1 web1 (tarnwell) xff=127.0.0.1 host=site.example proto=http"),
            std::string::npos)
      << out;
}

// The proxy asks nginx for gzip only when the client named no encoding, and then decodes it.
TEST_F(PeersTest, GzipIsDecodedOnlyWhenTheClientAskedForNone) {
  const std::string plain = RunCommand("curl -s -D - --max-time 10 " + Url("/page.txt"));
  EXPECT_NE(plain.find(std::string(4000, 'x')), std::string::npos) << plain.substr(0, 400);
  EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos) << plain.substr(0, 400);

  const std::string gz = RunCommand(
      "curl -s -D - -o /dev/null --max-time 10 -H 'Accept-Encoding: gzip' " + Url("/page.txt"));
  EXPECT_NE(gz.find("Content-Encoding: gzip"), std::string::npos) << gz;
}

// nginx's trailers (add_trailer, unannounced, on a gzip body the proxy decodes) reach an HTTP/1.1
// client after the last chunk, for a short body and a long one, never among the header fields.
TEST_F(PeersTest, NginxTrailersStayTrailers) {
  const struct {
    const char* path;
    std::string body;
    std::string trailer;
  } cases[] = {
      {"/trailed", "eighteen bytes ok!", "X-Checksum: abc123\r\n"},
      {"/late.txt", std::string(100 * 1024, 'L'), "X-Late: yes\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = Exchange(
        port, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
    EXPECT_EQ(r.Header("X-Checksum"), std::nullopt) << r.head;
    EXPECT_EQ(r.Header("X-Late"), std::nullopt) << r.head;
    EXPECT_EQ(r.Header("Content-Length"), std::nullopt) << r.head;
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked") << r.head;
    EXPECT_EQ(Dechunk(r.body), c.body);
    EXPECT_TRUE(r.body.ends_with("\r\n0\r\n" + c.trailer + "\r\n"))
        << r.body.substr(r.body.size() > 80 ? r.body.size() - 80 : 0);
  }
}

// 64 MiB down and up, streamed: the proxy's resident memory stays far below the body size.
TEST_F(PeersTest, LargeBodiesAreStreamed) {
  const long before = proc->RssKiB();
  const std::string down = RunCommand(
      "curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 60 " + Url("/big.bin"));
  EXPECT_EQ(down, "200 67108864");
  const std::string up = RunCommand(
      "head -c 67108864 /dev/zero | curl -s -o /dev/null -w '%{http_code}' "
      "--max-time 60 -H 'Expect:' --data-binary @- " +
      Url("/upload"));
  EXPECT_EQ(up, "204");
  const long after = proc->RssKiB();
#ifdef TARNWELL_SANITIZED
  // Sanitizer shadow memory and quarantine add to the resident size: look at the growth only.
  EXPECT_LT(after - before, 48 * 1024) << "RSS before " << before << " KiB, after " << after;
#else
  EXPECT_LT(after, 32 * 1024) << "RSS before " << before << " KiB, after " << after << " KiB";
#endif
}

}  // namespace
}  // namespace tarnwell::testing
