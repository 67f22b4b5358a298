#include "util/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace korvu::util {
namespace {

using M = Metrics;

// Counts from many threads at once add up exactly when read.
TEST(Metrics, ConcurrentCountsFromManyThreadsAddUp) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < 10000; ++i) {
        m.Request(M::Route::kSpin, M::Outcome::kAnswered);
        m.Spin(M::SpinKind::kPaid, 1500000000, 250000000);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Requests(M::Route::kSpin, M::Outcome::kAnswered), 80000u);
  EXPECT_EQ(m.Spins(M::SpinKind::kPaid), 80000u);
  EXPECT_TRUE(m.StakeNanos(M::SpinKind::kPaid) == 80000ULL * 1500000000ULL);
  EXPECT_TRUE(m.WinNanos(M::SpinKind::kPaid) == 80000ULL * 250000000ULL);
  EXPECT_EQ(m.Spins(M::SpinKind::kFree), 0u);
}

// The value of one sample line ("name{labels} value") of an exposition, or -1.
double Sample(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

// Scrapes taken while many threads count: every counter read is a count that happened (never
// more than was counted, never less than the scrape before), and the last scrape is exact.
TEST(Metrics, ScrapesWhileCountingSeeMonotoneCounts) {
  Metrics m;
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<int> running{kThreads};
  // Halfway, each thread waits for a scrape that saw counts, so that at least one scrape
  // falls between counts however the machine schedules the threads.
  std::atomic<bool> seen_midway{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, &running, &seen_midway] {
      for (int i = 0; i < kEach; ++i) {
        if (i == kEach / 2) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!seen_midway.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }
        m.Request(M::Route::kSpin, M::Outcome::kAnswered);
        m.Spin(M::SpinKind::kPaid, 1000000000, 0);  // stake 1
      }
      running.fetch_sub(1);
    });
  }
  const std::string requests = "korvu_requests_total{route=\"spin\",outcome=\"answered\"}";
  const std::string stakes = "korvu_stakes_total{kind=\"paid\"}";
  double last_requests = 0, last_stakes = 0;
  int scrapes = 0;
  for (;;) {
    const bool done = running.load() == 0;
    const std::string text = m.Exposition({});
    const double r = Sample(text, requests), st = Sample(text, stakes);
    if (r >= 0) {
      EXPECT_GE(r, last_requests) << "scrape " << scrapes;
      EXPECT_LE(r, kThreads * kEach);
      last_requests = r;
    }
    if (st >= 0) {
      EXPECT_GE(st, last_stakes) << "scrape " << scrapes;
      EXPECT_LE(st, kThreads * kEach);
      last_stakes = st;
    }
    ++scrapes;
    if (r > 0 && !done) seen_midway.store(true);
    if (done) break;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(last_requests, kThreads * kEach) << "the scrape after the last count sees it";
  EXPECT_EQ(last_stakes, kThreads * kEach);
  EXPECT_GT(scrapes, 1);
}

TEST(Metrics, ExpositionHasEveryFamilyAndCumulativeBuckets) {
  Metrics m;
  m.Latency(M::Route::kSpin, std::chrono::microseconds(40));
  m.Latency(M::Route::kSpin, std::chrono::microseconds(700));
  m.Latency(M::Route::kSpin, std::chrono::seconds(3));
  m.Request(M::Route::kSpin, M::Outcome::kNoCredit);
  m.Spin(M::SpinKind::kBought, 200000000000, 0);
  m.FreeGameAwarded();
  const std::string text = m.Exposition({{"korvu_live_sessions", "gauge", "Sessions.", {{"", "", 7}}}});
  for (const char* want : {
           "# TYPE korvu_requests_total counter\n",
           "korvu_requests_total{route=\"spin\",outcome=\"refused\",code=\"server.bz\"} 1\n",
           "korvu_request_duration_seconds_bucket{route=\"spin\",le=\"5e-05\"} 1\n",
           "korvu_request_duration_seconds_bucket{route=\"spin\",le=\"0.001\"} 2\n",
           "korvu_request_duration_seconds_bucket{route=\"spin\",le=\"1\"} 2\n",
           "korvu_request_duration_seconds_bucket{route=\"spin\",le=\"+Inf\"} 3\n",
           "korvu_request_duration_seconds_count{route=\"spin\"} 3\n",
           "korvu_stakes_total{kind=\"bought\"} 200\n",
           "korvu_stake_squares_total{kind=\"bought\"} 40000\n",
           "korvu_free_games_awarded_total 1\n",
           "# TYPE korvu_live_sessions gauge\nkorvu_live_sessions 7\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// The value of one sample line of the exposition, as text.
std::string SampleOf(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  const size_t start = at + series.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

// An exact decimal text "123.456" as billionths.
Uint128 NanosOf(const std::string& v) {
  Uint128 n = 0;
  size_t frac_digits = 0;
  bool point = false;
  for (char c : v) {
    if (c == '.') {
      point = true;
      continue;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (point) ++frac_digits;
  }
  for (; frac_digits < 9; ++frac_digits) n *= 10;
  return n;
}

// Money counters neither wrap nor round: at the largest stakes a million spins stay exact
// and every scrape reads at least the one before, where 64-bit billionths wrap after about
// 184,000 spins at 100,000.
TEST(Metrics, MoneyCountersStayExactAndMonotone) {
  const struct {
    const char* name;
    int64_t stake, win;  // billionths
    uint64_t spins;
    const char* stakes_text;  // the exposition's value after all spins
  } cases[] = {
      {"200,000 spins at 100,000", 100000000000000, 1, 200000, "20000000000"},
      {"a million spins at the largest amount", INT64_MAX, 99999999999999, 1000000, "9223372036854775.807"},
      {"a million spins at a fraction", 99999999999999, 300000000, 1000000, "99999999999.999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m;
    Uint128 last_stakes = 0, last_wins = 0;
    for (uint64_t i = 1; i <= c.spins; ++i) {
      m.Spin(M::SpinKind::kPaid, c.stake, c.win);
      if (i % 20000 != 0) continue;
      const std::string text = m.Exposition({});
      const Uint128 stakes = NanosOf(SampleOf(text, "korvu_stakes_total{kind=\"paid\"}"));
      const Uint128 wins = NanosOf(SampleOf(text, "korvu_wins_total{kind=\"paid\"}"));
      ASSERT_TRUE(stakes > last_stakes && wins > last_wins) << "after " << i << " spins";
      last_stakes = stakes;
      last_wins = wins;
    }
    const std::string text = m.Exposition({});
    EXPECT_EQ(SampleOf(text, "korvu_stakes_total{kind=\"paid\"}"), c.stakes_text);
    const auto per_spin_win = static_cast<Uint128>(c.win);
    EXPECT_TRUE(m.WinNanos(M::SpinKind::kPaid) == per_spin_win * c.spins);
    EXPECT_TRUE(last_wins == per_spin_win * c.spins);
  }
}

// What cannot be money counts as nothing; the spin itself is still counted.
TEST(Metrics, AmountsThatAreNotMoneyCountAsZero) {
  Metrics m;
  for (int64_t bad : {int64_t{-1}, int64_t{0}, std::numeric_limits<int64_t>::min(), int64_t{-1000000000}}) {
    m.Spin(M::SpinKind::kFree, bad, bad);
  }
  EXPECT_EQ(m.Spins(M::SpinKind::kFree), 4u);
  EXPECT_TRUE(m.StakeNanos(M::SpinKind::kFree) == 0);
  EXPECT_TRUE(m.WinNanos(M::SpinKind::kFree) == 0);
}

TEST(Metrics, RoutesOfPaths) {
  EXPECT_EQ(RouteOfPath("/korvu/slot/spin"), M::Route::kSpin);
  EXPECT_EQ(RouteOfPath("/korvu/slot/spin?x=1"), M::Route::kSpin);
  EXPECT_EQ(RouteOfPath("/auth/auth"), M::Route::kAuth);
  EXPECT_EQ(RouteOfPath("/korvu/slot/spinx"), M::Route::kOther);
  EXPECT_EQ(RouteOfPath("/"), M::Route::kOther);
}

}  // namespace
}  // namespace korvu::util
