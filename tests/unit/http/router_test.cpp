/*
 * Calls Router::Handle directly, without a socket, and checks the Response it fills. RouterTest
 * registers an echo route and a throwing route to test path matching, cross-origin marks, recovery
 * from exceptions and the web root. AdaptersTest lets SetupRouter register the game's routes over
 * a real game::Api and checks the reply bytes and log lines for undecodable, unreadable and empty
 * bodies. Both send their requests through Send, and a LogCapture is created before the request
 * whose lines it checks.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "http/adapters.h"
#include "http/static_files.h"
#include "support/fake_headers.h"
#include "support/log_capture.h"
#include "support/shipped_engine.h"

namespace korvu::http {
namespace {

using testing::FakeHeaders;
using testing::LogCapture;

// Starts from a fresh Response on each call, so a field left over from an earlier request cannot
// satisfy a check. A non-empty `read_error` plays the part of a body that could not be read.
Response Send(const Router& router, std::string_view method, std::string_view target,
              const FakeHeaders& headers, std::string_view body = "", std::string_view read_error = "") {
  Response res;
  router.Handle(Request{method, target, headers, body, read_error, {}}, res);
  return res;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.Post("/echo", [](const Request& r, std::string& body) { body.assign(r.body); });
    // Writes to the body before it throws, so that a test can tell whether the partial output is
    // dropped.
    router.Post("/throw", [](const Request&, std::string& body) {
      body = "partial";
      throw std::runtime_error("nil map");
    });
  }
  Router router;
};

// The query is left out of the match, so /echo?x=1 reaches /echo, but case counts and /Echo does
// not. A known path with another method is a 404, not a 405.
TEST_F(RouterTest, RoutesPostsByPathAndAnswers404Otherwise) {
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"POST", "/echo", 200}, {"POST", "/echo?x=1", 200}, {"GET", "/echo", 404},
      {"PUT", "/echo", 404},  {"POST", "/Echo", 404},     {"POST", "/nope", 404},
      {"OPTIONS", "/echo", 404},  // not a preflight without an Origin header
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response res = Send(router, c.method, c.target, FakeHeaders(), "abc");
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, "abc");
      EXPECT_EQ(res.content_type, "application/x-protobuf");
    }
    EXPECT_FALSE(res.allow_origin);
  }
}

TEST_F(RouterTest, CrossOriginLayer) {
  FakeHeaders cross;
  cross.Set("Origin", "http://games.example").Set("Host", "127.0.0.1:8080");
  Response pre = Send(router, "OPTIONS", "/korvu/slot/spin", cross);
  EXPECT_EQ(pre.status, 204);
  EXPECT_TRUE(pre.allow_origin);
  EXPECT_TRUE(pre.allow_headers);
  EXPECT_TRUE(pre.body.empty());

  Response post = Send(router, "POST", "/echo", cross, "x");
  EXPECT_EQ(post.status, 200);
  EXPECT_TRUE(post.allow_origin);
  EXPECT_FALSE(post.allow_headers);

  FakeHeaders same;
  same.Set("Origin", "http://127.0.0.1:8080").Set("Host", "127.0.0.1:8080");
  EXPECT_FALSE(Send(router, "POST", "/echo", same).allow_origin);
  EXPECT_EQ(Send(router, "OPTIONS", "/echo", same).status, 404);
}

TEST_F(RouterTest, RecoveryGuardAnswersEmptyAndLogsOnce) {
  LogCapture logs;
  Response res = Send(router, "POST", "/throw", FakeHeaders());
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  // Comparing the whole list also proves that nothing else was logged.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"ERROR 服务异常: nil map"});
  // The router must stay usable after a handler has thrown.
  EXPECT_EQ(Send(router, "POST", "/echo", FakeHeaders(), "next").body, "next");
}

TEST_F(RouterTest, WebRootAnswersGetAndHeadOfItsFilesOnly) {
  char tmpl[] = "/tmp/korvu-router-XXXXXX";
  // mkdtemp writes the final name over the X's, so the template has to be a writable array.
  const std::filesystem::path root = mkdtemp(tmpl);
  std::ofstream(root / "index.html") << "<p>page</p>";
  // Shares its name with the POST route: a GET must return this file, while a POST must still
  // reach the handler.
  std::ofstream(root / "echo") << "a file named like a route";

  // Without a root, a GET of the page is a 404 like any other.
  EXPECT_EQ(Send(router, "GET", "/", FakeHeaders()).status, 404);

  router.ServeFiles(std::make_shared<StaticFiles>(root.string()));
  FakeHeaders cross;
  cross.Set("Origin", "http://games.example").Set("Host", "127.0.0.1:8080");
  const struct {
    const char* method;
    const char* target;
    // A reference is enough here: the temporaries in the braces below live as long as the table
    // itself.
    const FakeHeaders& headers;
    int status;
    const char* type;
    const char* body;
    bool allow_origin;
  } cases[] = {
      {"GET", "/", FakeHeaders(), 200, "text/html; charset=utf-8", "<p>page</p>", false},
      {"HEAD", "/index.html", FakeHeaders(), 200, "text/html; charset=utf-8", "<p>page</p>", false},
      {"GET", "/", cross, 200, "text/html; charset=utf-8", "<p>page</p>", true},
      {"GET", "/echo", FakeHeaders(), 200, "application/octet-stream", "a file named like a route",
       false},
      // the routes and the other answers are as before
      {"POST", "/echo", FakeHeaders(), 200, "application/x-protobuf", "body", false},
      {"POST", "/index.html", FakeHeaders(), 404, "text/plain", "404 page not found", false},
      {"GET", "/missing", FakeHeaders(), 404, "text/plain", "404 page not found", false},
      {"GET", "/../etc/passwd", FakeHeaders(), 404, "text/plain", "404 page not found", false},
      {"OPTIONS", "/", cross, 204, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The same body goes with each request, so the echo row shows that the handler ran. The HEAD
    // row expects the page's text in the Response, just as GET does.
    Response res = Send(router, c.method, c.target, c.headers, "body");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.content_type, c.type);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.allow_origin, c.allow_origin);
  }
  std::filesystem::remove_all(root);
}

// `api` is built on `slots`, so `slots` must be declared before it. The constructor body runs once
// all members exist, which is why it can register the routes.
class AdaptersTest : public ::testing::Test {
 protected:
  AdaptersTest() { SetupRouter(router, api); }
  player::SlotTable slots{nullptr, [](int64_t) { return false; }};
  game::Api api{slots, testing::ShippedEngine()};
  Router router;
};

TEST_F(AdaptersTest, UndecodableBodiesGetTheFailureReply) {
  // Each byte has its continuation bit set, so the first tag never ends and no message type can
  // decode the body.
  const std::string garbage = "\xff\xff\xff\xff";
  const struct {
    const char* path;
    std::string want_body;
  } cases[] = {
      {"/auth/auth", ""},
      {"/korvu/slot/getInfo", ""},
      {"/korvu/slot/heart", ""},
      {"/korvu/slot/getFreeInfo", ""},
      {"/korvu/slot/buyFree", ""},
      {"/korvu/slot/spin", std::string("\x22\x14unmarshal body error", 22)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Created per row, so the check below sees the lines of one request.
    LogCapture logs;
    Response res = Send(router, "POST", c.path, FakeHeaders(), garbage);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.want_body);
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                                "WARN unmarshal body errorproto: cannot parse invalid wire-format data"});
  }
}

TEST_F(AdaptersTest, UnreadableBodiesGetTheFailureReply) {
  LogCapture logs;
  Response res = Send(router, "POST", "/korvu/slot/heart", FakeHeaders(), "", "http: request body too large");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty()) << "the adapter's own failure reply is the empty message";
  Response spin = Send(router, "POST", "/korvu/slot/spin", FakeHeaders(), "", "http: request body too large");
  slot::SpinRet ret;
  ASSERT_TRUE(ret.ParseFromString(spin.body));
  EXPECT_EQ(ret.err(), "read body error");
  // The two extra bytes are the tag and the length of err; with its 15 characters the reply is 17
  // bytes, and any other field set would make it longer.
  EXPECT_EQ(ret.ByteSizeLong(), 2u + ret.err().size()) << "only err is set";
  EXPECT_EQ(logs.Lines(), std::vector<std::string>(2, "WARN read body errorhttp: request body too large"));
}

// Zero bytes are a valid protobuf message with all fields at their defaults, so this is no
// decoding failure. The order matters: auth creates the slot and returns the token that the heart
// request then sends.
TEST_F(AdaptersTest, EmptyBodyReachesTheHandlerWithDefaults) {
  LogCapture logs;
  Response res = Send(router, "POST", "/auth/auth", FakeHeaders(), "");
  auth2::AuthRet ret;
  ASSERT_TRUE(ret.ParseFromString(res.body));
  EXPECT_EQ(ret.user().uid(), "100001");
  EXPECT_TRUE(slots.HasSlot("", "100001"));
  // Header names are found whatever their case.
  FakeHeaders h;
  h.Set("UID", "100001").Set("Gt", "").Set("TOKEN", ret.token());
  Response heart = Send(router, "POST", "/korvu/slot/heart", h, "");
  // Field 2 is present but empty, which tells this success from the failure reply of no bytes at
  // all.
  EXPECT_EQ(heart.body, std::string("\x12\x00", 2));
  EXPECT_TRUE(logs.Entries().empty());
}

}  // namespace
}  // namespace korvu::http
