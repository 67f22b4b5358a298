// The service frame end to end: start-up, sign-in, game info, heartbeat, the router's
// refusals and the start-up failures, against the real binary.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "korvu_pb/auth2.pb.h"
#include "korvu_pb/slot.pb.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

// Drives a separate server process in each test over real HTTP and judges it by replies, captured
// output and exit status. Because no process is shared, ids begin at 100001 in every test that
// signs in. Log text is polled where it may trail the reply that caused it. Tests of failed
// start-up wait for the process to end first and then read its output once.
TEST(Service, StartsSignsInAndServesGameInfoAndHeartbeat) {
  ServerProcess server;
  server.StartDefault();
  HttpClient& c = server.client();

  // Must be the first sign-in on this server, since ids are handed out in order. Signing in again
  // on the same client gives a new id, not the old one.
  Player p = SignIn(c);
  EXPECT_EQ(p.uid, "100001");
  // The match covers the whole token, so a 26th character or a letter from w to z fails.
  EXPECT_TRUE(std::regex_match(p.token, std::regex("[0-9a-v]{25}")));
  EXPECT_EQ(SignIn(c).uid, "100002");

  // An empty body is a valid protobuf message with every field at its default; the player is
  // identified by the headers alone.
  HttpReply info = c.Post("/korvu/slot/getInfo", "", p.Headers());
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.headers["content-type"], "application/x-protobuf");
  auto ret = Parse<slot::GetInfoRet>(info.body);
  EXPECT_EQ(ret.uid(), p.uid);
  EXPECT_EQ(ret.balance(), 100000);
  EXPECT_EQ(ret.bet(), 2);
  EXPECT_EQ(ret.buybonus(), 100);
  EXPECT_EQ(ret.rate(), 10);
  EXPECT_EQ(ret.currency(), "USD");
  EXPECT_EQ(ret.betinfo().size(), 4239u);

  HttpReply heart = c.Post("/korvu/slot/heart", "", p.Headers());
  EXPECT_EQ(heart.status, 200);
  // The explicit length keeps the zero byte, at which a string built from the bare literal would
  // end.
  EXPECT_EQ(heart.body, std::string("\x12\x00", 2));

  // A wrong token is refused with an empty reply.
  auto bad = p.Headers();
  // Changed by position: the token has to stay third in what Headers() returns, or this spoils
  // another field.
  bad[2].second = "x";
  EXPECT_EQ(c.Post("/korvu/slot/getInfo", "", bad).body, "");

  // The first entry is the working directory, then the banner.
  ASSERT_TRUE(Eventually([&] { return server.Stdout().find("token error" + p.uid + "KORVU") != std::string::npos; }));
  // The entry awaited above comes from a request made after start-up, so this snapshot already
  // holds both start-up lines. The size check guards the two indexed reads.
  std::vector<std::string> lines = Lines(server.Stdout());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("\t" + server.root() + "/run/bin")) << lines[0];
  EXPECT_NE(lines[0].find("\tINFO\tgid: "), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with("服务器(e2e)启动: 127.0.0.1:" + std::to_string(server.port()) +
                                 "------------------"))
      << lines[1];
}

TEST(Service, DebugLevelShowsTheStartTime) {
  ServerProcess server;
  server.Start(server.DefaultConfig("debug"));
  ASSERT_TRUE(server.WaitReady());
  // Under a second on an idle machine (0); whole seconds in any case.
  EXPECT_TRUE(Eventually([&] {
    // The message itself begins and ends with a line break, so it is searched for in the whole
    // output rather than line by line.
    return std::regex_search(server.Stdout(), std::regex("\t\n服务启动时间: \\d+秒---------\n"));
  })) << server.Stdout();
  EXPECT_NE(server.Stdout().find("\tDEBUG\t"), std::string::npos);
}

TEST(Service, RefusesBadRequestsAndKeepsServing) {
  ServerProcess server;
  server.StartDefault();
  HttpClient& c = server.client();

  // A known path with the wrong method gets the same 404 as an unknown path, not a 405.
  EXPECT_EQ(c.Send("GET", "/korvu/slot/heart", "").status, 404);
  EXPECT_EQ(c.Post("/korvu/slot/unknown", "").status, 404);

  HttpReply pre = c.Send("OPTIONS", "/korvu/slot/spin", "", {{"Origin", "http://games.example"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(pre.headers["access-control-allow-headers"], "*");
  EXPECT_TRUE(pre.body.empty());
  // HTTP forbids Content-Length on a 204, so an empty body is not enough. The key is counted
  // because indexing the map would insert it.
  EXPECT_EQ(pre.headers.count("content-length"), 0u);
  // A browser also needs the header on the actual reply; the preflight's permission alone would
  // not let a page read it.
  HttpReply cross = c.Post("/korvu/slot/heart", "", {{"Origin", "http://games.example"}});
  EXPECT_EQ(cross.headers["access-control-allow-origin"], "*");

  // Header fields larger than the connection's usual room are still read whole.
  HttpReply padded = c.Post("/korvu/slot/heart", "", {{"X-Pad-1", std::string(3000, 'a')},
                                                      {"X-Pad-2", std::string(3000, 'b')}});
  EXPECT_EQ(padded.status, 200);
  EXPECT_EQ(padded.body, std::string("\x12\x00", 2));

  // Every 0xff byte has the varint continuation bit set, so the first field tag never ends and
  // parsing has to fail. The refusal is an empty body under status 200.
  HttpReply garbage = c.Post("/korvu/slot/getInfo", "\xff\xff\xff");
  EXPECT_EQ(garbage.status, 200);
  EXPECT_TRUE(garbage.body.empty());

  // A body over the limit takes the read-failure path; the connection is then closed.
  HttpReply big = c.Post("/auth/auth", std::string(2 << 20, 'x'));
  // 2 << 20 is 2097152 bytes. As with the undecodable body, the client learns of the refusal from
  // the empty reply, not from the status.
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(big.body.empty());

  // Still the first id: the oversized request to the sign-in route did not use one up.
  EXPECT_EQ(SignIn(c).uid, "100001") << "the server still serves";
  EXPECT_TRUE(Eventually([&] { return server.Stdout().find("read body error") != std::string::npos; }));
  EXPECT_TRUE(Eventually([&] { return server.Stderr().find("unmarshal body error") != std::string::npos; }));
  // Taken after both waits, since the check that no ERROR entry exists means something only once
  // the failures have been logged.
  const std::string out = server.Stdout();
  EXPECT_NE(out.find("\tWARN\t"), std::string::npos);
  EXPECT_EQ(out.find("\tERROR\t"), std::string::npos) << "a client's mistake is a warning, without a stack trace";
  EXPECT_NE(out.find("unmarshal body errorproto: cannot parse invalid wire-format data"), std::string::npos);
  EXPECT_NE(out.find("read body errorhttp: request body too large"), std::string::npos);
  // Standard error carries a date prefix and a space between message and cause, while the log
  // entry above joins the two directly, so each needs its own pattern.
  std::regex stderr_line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d unmarshal body error proto: cannot parse invalid wire-format data\n)");
  EXPECT_TRUE(std::regex_search(server.Stderr(), stderr_line)) << server.Stderr();
}

TEST(Service, EveryRequestGetsOneAccessLine) {
  ServerProcess server;
  server.StartDefault();
  HttpClient& c = server.client();
  constexpr int kHearts = 40;
  for (int i = 0; i < kHearts; ++i) c.Post("/korvu/slot/heart", "");
  EXPECT_EQ(c.Send("GET", "/nowhere", "").status, 404);

  // Lines are written at the end of the event loop's turn, so they may trail the replies.
  const std::regex line(R"(\[http\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| (\d{3}) \| \d+us \| (\S+ \S+))");
  // Keyed by status, method and target, as in "404 GET /nowhere".
  std::map<std::string, int> seen;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    // Each pass reads the whole output again, so counts kept from the last pass would be added
    // twice.
    seen.clear();
    for (const std::string& l : Lines(server.Stdout())) {
      std::smatch m;
      if (std::regex_match(l, m, line)) ++seen[m[1].str() + " " + m[2].str()];
    }
    // Ends at 41 lines, 40 heartbeats and one 404. Using >= lets a surplus line end the wait too,
    // and the exact counts below then fail.
    if (seen["200 POST /korvu/slot/heart"] + seen["404 GET /nowhere"] >= kHearts + 1) break;
  }
  EXPECT_EQ(seen["200 POST /korvu/slot/heart"], kHearts);
  EXPECT_EQ(seen["404 GET /nowhere"], 1);
  // Both expected keys exist by now, so a size of 2 rules out access lines with any other status
  // or target.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Service, ManyClientsSignInAtOnceWithDistinctIds) {
  // The extra setting is appended as text, so DefaultConfig() has to end inside the Server section
  // for its four-space indent to fit.
  ServerProcess server;
  // 400 sign-ins from one address: far over the default burst, so the limit is off here.
  server.Start(server.DefaultConfig() + "    SignInRate: 0\n");
  ASSERT_TRUE(server.WaitReady());
  std::mutex mu;
  std::set<std::string> uids, tokens;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // One client per thread keeps the sign-ins on separate connections, so they really overlap.
      HttpClient c(server.port());
      for (int i = 0; i < 50; ++i) {
        Player p = SignIn(c);
        // Locked only after the reply is in: the mutex guards the two sets and must not make the
        // sign-ins take turns.
        std::lock_guard<std::mutex> lock(mu);
        uids.insert(p.uid);
        tokens.insert(p.token);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 50 sign-ins. A set drops duplicates, so a repeated id or token shows as a
  // smaller size.
  EXPECT_EQ(uids.size(), 400u);
  EXPECT_EQ(tokens.size(), 400u);
  // All ids have six digits, so text order is numeric order. With 400 distinct values, a first of
  // 100001 and a last of 100400 leave no room for a gap.
  EXPECT_EQ(*uids.begin(), "100001");
  EXPECT_EQ(*uids.rbegin(), "100400");
}

TEST(Service, ConfigurationFileFromTheCommandLine) {
  ServerProcess server;
  // The file name given to Start and the flag's value must agree, or the server would not find its
  // settings.
  server.Start(server.DefaultConfig(), {"--config", "alt.yml"}, "alt.yml");
  ASSERT_TRUE(server.WaitReady());
  EXPECT_EQ(SignIn(server.client()).uid, "100001");
}

TEST(Service, StartUpFailuresEndTheProcess) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string config;  // empty: no configuration file at all
    int want_exit;       // -1: any abnormal end
    std::string want_stderr;
  } cases[] = {
      {"single-dash flag", {"-config", "server.yml"}, "Sname: x\n", 2, "unknown shorthand flag: 'c' in -config"},
      {"missing file", {"nothere.yml"}, "Sname: x\n", 1, "read config error"},
      {"not yaml", {}, "Logger: [1, 2\n  x: {", 1, "read config error"},
      {"does not fit", {}, "KORVU: {Server: {Listen: [1, 2]}}\n", -1, "服务执行异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.Start(c.config, c.args);
    const int status = server.WaitExit();
    // -1 means the wait ran out, not a wait status, so it has to be ruled out before the macros
    // below decode it.
    ASSERT_NE(status, -1) << "still running";
    if (c.want_exit >= 0) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.want_exit);
    } else {
      // Accepts death by a signal or any non-zero exit code; only a normal exit with 0 fails.
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_NE(server.Stderr().find(c.want_stderr), std::string::npos) << server.Stderr();
  }
}

// Settings a server cannot run with end start-up with status 1 and a message naming them,
// before anything listens.
TEST(Service, UnusableSettingsEndStartUp) {
  auto config = [](const std::string& listen, const std::string& extra = "") {
    return "Logger: {Stdout: stdout, Level: info}\nKORVU:\n  Server:\n    Listen: \"" + listen +
           "\"\n    Name: e2e\n" + extra;
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    std::string want;  // on standard output or standard error
  } cases[] = {
      {"empty configuration name", {"--config="}, "Sname: x\n", "read config error"},
      {"configuration name of a directory", {"--config", "."}, "Sname: x\n", "read config error"},
      {"port above 65535", {}, config("127.0.0.1:99999"), "listen failed: listen tcp 127.0.0.1:99999: "},
      {"blank after the port", {}, config("127.0.0.1:18240 "), "listen failed: listen tcp 127.0.0.1:18240 : "},
      {"blank before the port", {}, config("127.0.0.1: 18240"), "listen failed: "},
      {"star for a host", {}, config("*:18240"), "listen failed: listen tcp *:18240: "},
      {"no port", {}, config("127.0.0.1"), "listen failed: "},
      {"IPv6 without brackets", {}, config("::1:18240"), "listen failed: "},
      {"signed port", {}, config("127.0.0.1:+80"), "listen failed: "},
      {"too many event loops", {}, config("127.0.0.1:0", "    IoThreads: 100000\n"), "IoThreads is 100000"},
      {"too many handler threads", {}, config("127.0.0.1:0", "    HandlerThreads: 1000000\n"),
       "HandlerThreads is 1000000"},
      {"no header time", {}, config("127.0.0.1:0", "    HeaderTimeout: 0\n"), "HeaderTimeout is 0"},
      {"no connections", {}, config("127.0.0.1:0", "    MaxConnections: 0\n"), "MaxConnections is 0"},
      {"request timeout in seconds", {}, config("127.0.0.1:0", "    RequestTimeout: 5\n"),
       "KORVU.Server.RequestTimeout is 5; it must be 100 to 600000 milliseconds"},
      {"handler threads with the redis store", {},
       config("127.0.0.1:0", "    HandlerThreads: 4\n  Store:\n    Kind: redis\n    Addrs: [\"127.0.0.1:6379\"]\n"),
       "KORVU.Server.HandlerThreads must be 0 with the redis store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.Start(c.config, c.args);
    const int status = server.WaitExit();
    ASSERT_NE(status, -1) << "still running";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string said = server.Stdout() + server.Stderr();
    EXPECT_NE(said.find(c.want), std::string::npos) << said;
    // This text is part of the start-up banner. The process has ended, so its absence is final and
    // needs no polling.
    EXPECT_EQ(said.find("启动: "), std::string::npos) << "nothing was served";
  }
}

TEST(Service, AnAddressInUseIsFatal) {
  ServerProcess first;
  // Has to be serving before the second process starts, or the second could take the port first.
  first.StartDefault();
  ServerProcess second;
  // The first server's configuration carries its port, which is what makes the two collide.
  second.Start(first.DefaultConfig());
  const int status = second.WaitExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(second.Stdout().find("listen failed: listen tcp 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << second.Stdout();
  // The failed start must not disturb the process that holds the port.
  EXPECT_TRUE(first.Running());
}

}  // namespace
}  // namespace korvu::e2e
