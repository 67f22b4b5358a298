// Requests and deploys that used to slip past the HTTP layer: an HTTP/1.1 request without
// a host, refusals that left no trace, a web root replaced under a running server, and web
// roots that would have served the configuration (with the store's password) or the game
// files.
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "raw_client.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Every refusal is answered 400 with the connection closed, has its access line, and is
// counted by route like every other reply.
TEST(HostileRequests, RequestsWithoutAHostAreRefusedLoggedAndCounted) {
  ServerProcess server;
  const uint16_t admin_port = FreePort();
  server.Start(server.DefaultConfig() + "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(admin_port) + "\n");
  ASSERT_TRUE(server.WaitReady());
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* access;  // what the access line ends with
  } cases[] = {
      {"HTTP/1.1 without Host", "POST /korvu/slot/heart HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400,
       "| POST /korvu/slot/heart\n"},
      {"HTTP/1.1 with two", "GET /nowhere HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "| GET /nowhere\n"},
      {"HTTP/1.1 with an empty one", "GET /empty-host HTTP/1.1\r\nHost:\r\n\r\n", 404, "| GET /empty-host\n"},
      {"HTTP/1.0 without Host", "GET /old HTTP/1.0\r\n\r\n", 404, "| GET /old\n"},
      {"no request line at all", "\x01\x02 garbage\r\n\r\n", 400, "| - -\n"},
      {"a smuggling framing", "POST /korvu/slot/spin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       "| POST /korvu/slot/spin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server.port(), kHonest);
    ASSERT_TRUE(raw.Send(c.request));
    const auto replies = ReadRawReplies(raw, 1, 5s);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status);
    if (c.status == 400) {
      EXPECT_LT(raw.TimeToClose(5s), 5s) << "the connection is closed";
    }
    EXPECT_TRUE(Eventually([&] { return server.Stdout().find(std::string(c.access)) != std::string::npos; }))
        << server.Stdout();
  }
  const std::string out = server.Stdout();
  EXPECT_EQ(CountOf(out, "| 400 | "), 4u) << out;
  const std::string scrape = HttpClient(admin_port, 5s).Send("GET", "/metrics", "").body;
  EXPECT_EQ(SampleOf(scrape, "korvu_request_duration_seconds_count{route=\"heart\"}"), 1) << scrape;
  EXPECT_EQ(SampleOf(scrape, "korvu_request_duration_seconds_count{route=\"spin\"}"), 1) << scrape;
  EXPECT_EQ(SampleOf(scrape, "korvu_request_duration_seconds_count{route=\"other\"}"), 4) << scrape;
}

// A deploy replaces the web root's folder under the running server: the next request gets
// the new files; a folder that is gone serves nothing rather than a stale copy.
TEST(HostileRequests, AReplacedWebRootIsServedAtOnce) {
  ServerProcess server;
  server.WriteFile("web/app.js", "v1");
  server.Start(server.DefaultConfig() + "    WebRoot: ../../web\n");
  ASSERT_TRUE(server.WaitReady());
  HttpClient& c = server.client();
  EXPECT_EQ(c.Send("GET", "/app.js", "").body, "v1");

  const std::string web = server.root() + "/web";
  fs::rename(web, web + ".old");
  server.WriteFile("web/app.js", "v2");
  EXPECT_EQ(c.Send("GET", "/app.js", "").body, "v2") << "the new folder, not the one renamed away";
  fs::remove_all(web + ".old");
  EXPECT_EQ(c.Send("GET", "/app.js", "").body, "v2");
  fs::remove_all(web);
  EXPECT_EQ(c.Send("GET", "/app.js", "").status, 404);
  server.WriteFile("web/app.js", "v3");
  EXPECT_EQ(c.Send("GET", "/app.js", "").body, "v3");
}

// A web root that holds the configuration file or the game files ends start-up.
TEST(HostileRequests, AWebRootThatWouldServeSecretsEndsStartUp) {
  const struct {
    const char* root;
    const char* exposed;  // the end of the path named
  } cases[] = {
      {"../..", "/conf/server.yml"},
      {"../../conf", "/conf/server.yml"},
      {"../../run/..", "/conf/server.yml"},
      {"../../config", "/config/korvu"},
      {"../../config/korvu", "/config/korvu"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.root);
    ServerProcess server;
    server.Start(server.DefaultConfig() + "    WebRoot: " + k.root + "\n");
    const int status = server.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string out = server.Stdout();
    const size_t at = out.find(std::string("web root error: ") + k.root + " would serve ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find(k.exposed, at), std::string::npos) << out;
  }
}

TEST(HostileRequests, APerAddressCapOutOfRangeEndsStartUp) {
  for (const char* value : {"0", "-1", "10000001"}) {
    SCOPED_TRACE(value);
    ServerProcess server;
    server.Start(server.DefaultConfig() + "    MaxConnectionsPerAddress: " + value + "\n");
    const int status = server.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(server.Stderr().find(std::string("KORVU.Server.MaxConnectionsPerAddress is ") + value +
                                   "; it must be 1 to 10000000"),
              std::string::npos)
        << server.Stderr();
  }
}

}  // namespace
}  // namespace korvu::e2e
