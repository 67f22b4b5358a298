// The web root end to end: the real binary serves the browser client's files beside the
// game routes when a root is configured, and nothing when none is.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "korvu_pb/auth2.pb.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

std::string WithWebRoot(const ServerProcess& server, const std::string& root) {
  return server.DefaultConfig() + "    WebRoot: " + root + "\n";
}

TEST(WebRoot, ServesTheClientBesideTheRoutes) {
  ServerProcess server;
  server.WriteFile("web/index.html", "<!doctype html><title>KORVU</title>");
  server.WriteFile("web/app.js", "export const a = 1;\n");
  // Relative to the working directory (run/bin), as the other paths of the server are.
  server.Start(WithWebRoot(server, "../../web"));
  ASSERT_TRUE(server.WaitReady());
  HttpClient& c = server.client();

  const struct {
    const char* method;
    const char* target;
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>KORVU</title>"},
      {"GET", "/app.js?v=2", 200, "text/javascript; charset=utf-8", "export const a = 1;\n"},
      {"GET", "/missing.js", 404, "text/plain", "404 page not found"},
      {"GET", "/../conf/server.yml", 404, "text/plain", "404 page not found"},
      {"GET", "/%2e%2e/conf/server.yml", 404, "text/plain", "404 page not found"},
      {"POST", "/index.html", 404, "text/plain", "404 page not found"},
      {"DELETE", "/index.html", 404, "text/plain", "404 page not found"},
  };
  // One keep-alive connection for all: a reply whose length and body disagree would
  // garble the next one.
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    HttpReply r = c.Send(k.method, k.target, "");
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.headers["content-type"], k.type);
    EXPECT_EQ(r.body, k.body);
  }

  // HEAD: the status and length of the GET, no body; the connection goes on.
  HttpReply head = c.Send("HEAD", "/app.js", "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "20");
  EXPECT_EQ(head.body, "");
  HttpReply missing = c.Send("HEAD", "/missing.js", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(c.Send("GET", "/", "").status, 200);

  // The routes answer as before.
  EXPECT_EQ(SignIn(c).uid, "100001");
}

TEST(WebRoot, OffByDefault) {
  ServerProcess server;
  server.WriteFile("web/index.html", "page");
  server.StartDefault();
  for (const char* target : {"/", "/index.html", "/../../web/index.html"}) {
    SCOPED_TRACE(target);
    HttpReply r = server.client().Send("GET", target, "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
}

TEST(WebRoot, ARootThatCannotBeOpenedEndsStartUp) {
  ServerProcess server;
  server.Start(WithWebRoot(server, "../../no-such-folder"));
  const int status = server.WaitExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(server.Stdout().find("web root ../../no-such-folder: No such file or directory"),
            std::string::npos)
      << server.Stdout();
}

}  // namespace
}  // namespace korvu::e2e
