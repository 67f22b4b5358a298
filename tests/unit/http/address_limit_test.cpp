#include "http/address_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvu::http {
namespace {

AddressCounts::Key V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(AddressCounts, EachAddressIsHeldToTheCap) {
  AddressCounts counts(3);
  const AddressCounts::Key attacker = V4(127, 0, 0, 2), honest = V4(127, 0, 0, 1);
  AddressCounts::Key v6{};
  v6[15] = 2;  // ::2 is not 127.0.0.2
  const struct {
    const char* step;
    AddressCounts::Key key;
    bool add;       // TryAdd, or else Remove
    bool admitted;  // what TryAdd says
    size_t count;   // open from the key afterwards
  } steps[] = {
      {"first", attacker, true, true, 1},
      {"second", attacker, true, true, 2},
      {"third", attacker, true, true, 3},
      {"over the cap", attacker, true, false, 3},
      {"over the cap again", attacker, true, false, 3},
      {"another address has its own room", honest, true, true, 1},
      {"an IPv6 address with the same last bytes too", v6, true, true, 1},
      {"one ends", attacker, false, false, 2},
      {"room again", attacker, true, true, 3},
      {"and full again", attacker, true, false, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    if (s.add) {
      EXPECT_EQ(counts.TryAdd(s.key), s.admitted);
    } else {
      counts.Remove(s.key);
    }
    EXPECT_EQ(counts.Count(s.key), s.count);
  }
  EXPECT_EQ(counts.Addresses(), 3u);
  for (int i = 0; i < 3; ++i) counts.Remove(attacker);
  counts.Remove(honest);
  counts.Remove(v6);
  EXPECT_EQ(counts.Addresses(), 0u) << "addresses with nothing open are forgotten";
  counts.Remove(honest);  // an unknown address changes nothing
  EXPECT_EQ(counts.Count(honest), 0u);
  EXPECT_EQ(counts.Addresses(), 0u);
}

TEST(AddressCounts, ACapOfZeroAdmitsNothingAndKeepsNothing) {
  AddressCounts counts(0);
  EXPECT_FALSE(counts.TryAdd(V4(10, 0, 0, 1)));
  EXPECT_EQ(counts.Addresses(), 0u);
}

// Connections of many addresses open and end on several threads at once, as they do on
// several event loops: the cap holds for each address and every count returns to nothing.
TEST(AddressCounts, CountsStayExactAcrossThreads) {
  constexpr size_t kCap = 5;
  AddressCounts counts(kCap);
  constexpr int kThreads = 4, kRounds = 2000, kAddresses = 40;
  std::vector<std::thread> threads;
  std::atomic<int> over_cap{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const auto key = V4(10, 0, static_cast<uint8_t>(t), static_cast<uint8_t>(r % kAddresses));
        const auto shared_key = V4(192, 168, 0, 1);  // every thread's connections from one address too
        const bool mine = counts.TryAdd(key);
        const bool shared = counts.TryAdd(shared_key);
        if (counts.Count(shared_key) > kCap) ++over_cap;
        if (mine) counts.Remove(key);
        if (shared) counts.Remove(shared_key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(over_cap.load(), 0);
  EXPECT_EQ(counts.Addresses(), 0u);
}

}  // namespace
}  // namespace korvu::http
