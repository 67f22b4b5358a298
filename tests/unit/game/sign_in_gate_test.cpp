// Sign-ins per client address: token buckets, a bounded table, and the refusals as the
// client and the operator see them.
#include "game/sign_in_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "game/api.h"
#include "support/fake_headers.h"
#include "support/log_capture.h"
#include "support/shipped_engine.h"

namespace korvu::game {
namespace {

using Verdict = SignInGate::Verdict;
constexpr int64_t kSecond = 1000000000;

TEST(SignInGate, AnAddressGetsItsBurstThenItsRate) {
  std::atomic<int64_t> now{0};
  SignInGate gate({.rate = 2, .burst = 5}, [&] { return now.load(); });
  for (int i = 0; i < 5; ++i) ASSERT_EQ(gate.Admit("10.0.0.1"), Verdict::kAdmitted) << i;
  EXPECT_EQ(gate.Admit("10.0.0.1"), Verdict::kLimited);
  EXPECT_EQ(gate.Admit("10.0.0.2"), Verdict::kAdmitted) << "another address has its own bucket";
  now = kSecond / 2;  // one token back
  EXPECT_EQ(gate.Admit("10.0.0.1"), Verdict::kAdmitted);
  EXPECT_EQ(gate.Admit("10.0.0.1"), Verdict::kLimited);
  now = 100 * kSecond;  // never more than the burst
  for (int i = 0; i < 5; ++i) ASSERT_EQ(gate.Admit("10.0.0.1"), Verdict::kAdmitted) << i;
  EXPECT_EQ(gate.Admit("10.0.0.1"), Verdict::kLimited);
}

TEST(SignInGate, RateZeroAdmitsEverything) {
  SignInGate gate({.rate = 0, .burst = 1}, [] { return int64_t{0}; });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(gate.Admit("10.0.0.1"), Verdict::kAdmitted);
  EXPECT_EQ(gate.Tracked(), 0u);
}

TEST(SignInGate, AddressesCountByHostOrIpv6Prefix) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(SignInGate::KeyOf(c.address), c.key);
  }
  EXPECT_EQ(SignInGate::KeyOf(std::string(200, ':')).size(), 64u) << "a long text is cut";
  // Two hosts of one /64 share a bucket.
  SignInGate gate({.rate = 1, .burst = 1}, [] { return int64_t{0}; });
  EXPECT_EQ(gate.Admit("2001:db8::1"), Verdict::kAdmitted);
  EXPECT_EQ(gate.Admit("2001:db8::2"), Verdict::kLimited);
  EXPECT_EQ(gate.Admit("2001:db8:0:1::2"), Verdict::kAdmitted);
}

// The table never holds more than its cap: buckets that have filled up again are forgotten
// (losing nothing), and while every tracked bucket is in use a new address is let through
// untracked rather than refused.
TEST(SignInGate, TheTableIsBoundedAndForgetsFullBuckets) {
  std::atomic<int64_t> now{0};
  SignInGate gate({.rate = 1, .burst = 2, .max_addresses = 64}, [&] { return now.load(); });
  int untracked = 0;
  for (int i = 0; i < 1000; ++i) {
    const Verdict v = gate.Admit("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    ASSERT_NE(v, Verdict::kLimited);
    untracked += v == Verdict::kUntracked;
    ASSERT_LE(gate.Tracked(), 64u);
  }
  EXPECT_GT(untracked, 0);
  now = 3 * kSecond;  // every bucket is full again
  for (int i = 0; i < 1000; ++i) {
    ASSERT_NE(gate.Admit("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)),
              Verdict::kLimited);
    ASSERT_LE(gate.Tracked(), 64u);
  }
  // Idle buckets go within a minute even when the table is not full.
  now = 200 * kSecond;
  gate.Admit("192.168.0.1");
  now = 261 * kSecond;
  for (int i = 0; i < 16; ++i) gate.Admit("192.168.1." + std::to_string(i));  // one per shard or so
  EXPECT_LT(gate.Tracked(), 64u);
}

class SignInRefusals : public ::testing::Test {
 protected:
  auth2::AuthRet SignIn(const char* remote) {
    auth2::AuthReq req;
    req.set_gametype("KORVU");
    return api.Auth(testing::FakeHeaders(), req, remote);
  }
  util::Metrics metrics;
  player::SlotTable slots{nullptr, [](int64_t) { return false; }};
  player::MemoryStore store{slots, {.max_sessions = 4, .sign_in_ttl = 60}};
  Api api{store, testing::ShippedEngine(), metrics};
  SignInGate gate{{.rate = 1, .burst = 3}, [] { return int64_t{0}; }};
};

TEST_F(SignInRefusals, OverTheRateOrTheCapTheReplyHasNoPlayerAndOneWarningIsLogged) {
  api.LimitSignIns(&gate);
  testing::LogCapture logs;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(SignIn("127.0.0.2").user().uid().empty());
  for (int i = 0; i < 10; ++i) {
    const auth2::AuthRet refused = SignIn("127.0.0.2");
    ASSERT_EQ(refused.ByteSizeLong(), 0u) << "the refused form: no player, no token";
  }
  EXPECT_EQ(metrics.Requests(util::Metrics::Route::kAuth, util::Metrics::Outcome::kSignInRate),
            10u);
  EXPECT_FALSE(SignIn("127.0.0.1").user().uid().empty()) << "another client is not held up";
  EXPECT_EQ(slots.Size(), 4u);
  // The store is full now.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SignIn("127.0.0.3").ByteSizeLong(), 0u);
  EXPECT_EQ(metrics.Requests(util::Metrics::Route::kAuth, util::Metrics::Outcome::kSessionsFull),
            3u);
  EXPECT_EQ(metrics.Requests(util::Metrics::Route::kAuth, util::Metrics::Outcome::kSignInRate),
            12u);
  EXPECT_EQ(slots.Size(), 4u);
  EXPECT_EQ(metrics.Requests(util::Metrics::Route::kAuth, util::Metrics::Outcome::kAnswered), 4u);
  int rate_lines = 0, full_lines = 0;
  for (const std::string& m : logs.Messages()) {
    rate_lines += m.find("over its sign-in rate") != std::string::npos;
    full_lines += m.find("cap of live sessions") != std::string::npos;
  }
  EXPECT_EQ(rate_lines, 1) << "a flood is one line a second";
  EXPECT_EQ(full_lines, 1);
}

}  // namespace
}  // namespace korvu::game
