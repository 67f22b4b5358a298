// The tokens an instance has seen a shared store accept: valid until the session's expiry as
// the store set it, compared whole, forgotten only for the token the store no longer holds,
// and bounded.
#include "player/token_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace korvu::player {
namespace {

using Clock = TokenCache::Clock;

TEST(TokenCache, MatchesOnlyTheVouchedTokenWhileItIsValid) {
  TokenCache cache;
  const Clock::time_point t0 = Clock::now();
  cache.Vouch("k", "secret", t0 + std::chrono::seconds(300));
  const struct {
    const char* token;
    Clock::duration at;
    bool match;
  } cases[] = {
      {"secret", std::chrono::seconds(0), true},
      {"secret", std::chrono::seconds(299), true},
      {"secreT", std::chrono::seconds(1), false},
      {"secret2", std::chrono::seconds(1), false},
      {"secre", std::chrono::seconds(1), false},
      {"", std::chrono::seconds(1), false},
      {"secret", std::chrono::seconds(300), false},  // the store may have dropped it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " at " + std::to_string(c.at.count()));
    EXPECT_EQ(cache.Matches("k", c.token, t0 + c.at), c.match);
  }
  EXPECT_FALSE(cache.Matches("other", "secret", t0));
  EXPECT_EQ(cache.Size(), 0u) << "the expired entry was dropped when met";
}

TEST(TokenCache, ForgetsOnlyTheTokenTheStoreNoLongerHolds) {
  TokenCache cache;
  const Clock::time_point later = Clock::now() + std::chrono::seconds(300);
  cache.Vouch("k", "honest", later);
  cache.Forget("k", "attacker");  // a wrong token found nothing: the honest entry stays
  EXPECT_TRUE(cache.Matches("k", "honest", Clock::now()));
  cache.Forget("k", "honest");  // the session is gone
  EXPECT_FALSE(cache.Matches("k", "honest", Clock::now()));
}

TEST(TokenCache, HoldsABoundedNumberOfEntries) {
  TokenCache cache;
  const Clock::time_point later = Clock::now() + std::chrono::seconds(300);
  const size_t n = TokenCache::kShards * TokenCache::kPerShard * 2;
  for (size_t i = 0; i < n; ++i) cache.Vouch("key" + std::to_string(i), "t", later);
  EXPECT_LE(cache.Size(), TokenCache::kShards * TokenCache::kPerShard);
  EXPECT_TRUE(cache.Matches("key" + std::to_string(n - 1), "t", Clock::now())) << "the newest is kept";
}

}  // namespace
}  // namespace korvu::player
