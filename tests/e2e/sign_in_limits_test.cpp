// Sign-in floods are bounded: an address over its burst is refused while others sign in,
// a store at its cap refuses the next sign-in, a session nobody plays ends after its short
// life, and /metrics shows the live figure of the store, with either store.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "korvu_pb/auth2.pb.h"
#include "korvu_pb/slot.pb.h"
#include "server_fixture.h"
#include "support/redis_server.h"

namespace korvu::e2e {
namespace {

auth2::AuthRet SignInReply(HttpClient& c) {
  auth2::AuthReq req;
  req.set_gametype("KORVU");
  return Parse<auth2::AuthRet>(c.Post("/auth/auth", Bytes(req)).body);
}

// The value of the sample line that starts with `series` (name and labels), or -1.
double Sample(const std::string& scrape, const std::string& series) {
  for (const std::string& line : Lines(scrape)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

const std::string kRateRefusals =
    R"(korvu_requests_total{route="auth",outcome="refused",code="sign_in_rate"})";
const std::string kFullRefusals =
    R"(korvu_requests_total{route="auth",outcome="refused",code="sessions_full"})";
const std::string kLive = "korvu_live_sessions";

// The server with an admin listener, `server_settings` under Server, `store_settings`
// under Store, and its sessions in memory or in a redis-server of the test's own.
class Limits : public ::testing::TestWithParam<const char*> {
 protected:
  void Start(const std::string& server_settings, const std::string& store_settings) {
    admin_port_ = FreePort();
    std::string config = server_.DefaultConfig() + server_settings + "  Store:\n" + store_settings;
    if (std::string(GetParam()) == "redis") {
      redis_ = std::make_unique<testing::RedisServer>();
      config += "    Kind: redis\n    Timeout: 5000\n    Addrs:\n      - " + redis_->addr() + "\n";
    }
    config += "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(admin_port_) + "\n";
    server_.Start(config);
    ASSERT_TRUE(server_.WaitReady());
  }
  std::string Scrape() {
    HttpClient c(admin_port_);
    return c.Send("GET", "/metrics", "").body;
  }
  std::unique_ptr<testing::RedisServer> redis_;  // outlives the server
  ServerProcess server_;
  uint16_t admin_port_ = 0;
};

TEST_P(Limits, AnAddressOverItsBurstIsRefusedWhileAnotherSignsIn) {
  Start("    SignInRate: 1\n    SignInBurst: 5\n", "");
  HttpClient flood(server_.port(), std::chrono::seconds(30), "127.0.0.2");
  constexpr int kTries = 30;
  int admitted = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTries; ++i) {
    const bool ok = !SignInReply(flood).user().uid().empty();
    if (i < 5) {
      ASSERT_TRUE(ok) << "within the burst: " << i;
    }
    admitted += ok;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The burst, and one more per second that passed.
  EXPECT_LE(admitted, 5 + static_cast<int>(std::ceil(elapsed)));
  ASSERT_LT(admitted, kTries);
  // An honest client at another address is not held up by the flood.
  HttpClient honest(server_.port());
  const Player p = SignIn(honest);
  ASSERT_FALSE(p.uid.empty());
  const auto info = Parse<slot::GetInfoRet>(
      honest.Post("/korvu/slot/getInfo", Bytes(slot::GetInfoReq()), p.Headers()).body);
  EXPECT_EQ(info.balance(), 100000);
  const std::string scrape = Scrape();
  EXPECT_EQ(Sample(scrape, kRateRefusals), kTries - admitted) << scrape;
  EXPECT_EQ(Sample(scrape, kLive), admitted + 1);
  EXPECT_TRUE(Eventually([&] {
    return server_.Stdout().find("127.0.0.2 is over its sign-in rate") != std::string::npos;
  })) << server_.Stdout();
}

TEST_P(Limits, AStoreAtItsCapRefusesTheNextSignIn) {
  Start("", "    MaxSessions: 3\n");
  HttpClient c(server_.port());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(SignInReply(c).user().uid().empty()) << i;
  const auth2::AuthRet refused = SignInReply(c);
  EXPECT_TRUE(refused.user().uid().empty());
  EXPECT_TRUE(refused.token().empty());
  const std::string scrape = Scrape();
  EXPECT_EQ(Sample(scrape, kFullRefusals), 1) << scrape;
  EXPECT_EQ(Sample(scrape, kLive), 3);
  EXPECT_TRUE(Eventually(
      [&] { return server_.Stdout().find("cap of live sessions") != std::string::npos; }));
}

TEST_P(Limits, AnUnplayedSessionEndsAfterItsSignInTtlWhileAPlayedOneLives) {
  Start("", "    SignInTTL: 1\n");
  HttpClient c(server_.port());
  const Player unplayed = SignIn(c), played = SignIn(c);
  const auto info = [&](const Player& p) {
    return Parse<slot::GetInfoRet>(
        c.Post("/korvu/slot/getInfo", Bytes(slot::GetInfoReq()), p.Headers()).body);
  };
  ASSERT_EQ(info(played).uid(), played.uid);
  // Watched through /metrics only: a game request would be the play that keeps it.
  double live = -1;
  EXPECT_TRUE(
      Eventually([&] { return (live = Sample(Scrape(), kLive)) == 1; }, std::chrono::seconds(20)))
      << "live sessions: " << live;
  EXPECT_TRUE(info(unplayed).uid().empty()) << "its sign-in ended";
  EXPECT_EQ(info(played).uid(), played.uid) << "played: lives 300 s from its last request";
}

INSTANTIATE_TEST_SUITE_P(BothStores, Limits, ::testing::Values("memory", "redis"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// Limits that could not work end start-up with a message naming the setting.
TEST(SignInLimitSettings, UnusableValuesEndStartUp) {
  const struct {
    const char* name;
    std::string server, store;
    const char* want;
  } cases[] = {
      {"a burst of none", "    SignInBurst: 0\n", "", "SignInBurst is 0"},
      {"a negative rate", "    SignInRate: -1\n", "", "SignInRate is -1"},
      {"no sessions", "", "    MaxSessions: 0\n", "KORVU.Store.MaxSessions must be"},
      {"no sign-in life", "", "    SignInTTL: 0\n", "KORVU.Store.SignInTTL must be"},
      {"a sign-in life over the idle time", "", "    SignInTTL: 301\n",
       "KORVU.Store.SignInTTL must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.Start(server.DefaultConfig() + c.server + "  Store:\n" + c.store);
    const int status = server.WaitExit();
    ASSERT_NE(status, -1) << "still running";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string said = server.Stdout() + server.Stderr();
    EXPECT_NE(said.find(c.want), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace korvu::e2e
