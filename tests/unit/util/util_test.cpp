/*
 * Holds number, text and I/O helpers to fixed results: rounding to nine decimals, base-32 order
 * ids, path joining, complete writes, header names, identity fields and stack traces. Table-driven
 * tests loop over their cases with EXPECT checks under SCOPED_TRACE, so a failing case is named
 * and the rest still run. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "util/base32.h"
#include "util/fd_write.h"
#include "util/float.h"
#include "util/headers.h"
#include "util/identity.h"
#include "util/path.h"
#include "util/stacktrace.h"

namespace korvu::util {
namespace {

TEST(RoundToBillionth, RoundsToNineDecimalsHalvesAwayFromZero) {
  const struct {
    double in, want;
  } cases[] = {
      {0.1 + 0.2, 0.3},
      {0.0000000005, 0.000000001},
      {-0.0000000005, -0.000000001},
      {0.00000000025, 0},
      {2.0000000005, 2.000000001},
      {100000, 100000},
      {-3.25, -3.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Exact equality on purpose: the result must be the very double the decimal literal gives, so
    // 0.1 + 0.2 has to land on 0.3 itself.
    EXPECT_EQ(RoundToBillionth(c.in), c.want);
  }
  // Rounding after each step stops the error from piling up: ten plain additions of 0.1 end at
  // 0.9999999999999999, not 1.
  double sum = 0;
  for (int i = 0; i < 10; ++i) sum = RoundToBillionth(sum + 0.1);
  EXPECT_EQ(sum, 1.0);
  EXPECT_TRUE(std::isnan(RoundToBillionth(std::numeric_limits<double>::quiet_NaN())));
}

// Wins go down to the billionth, never up; what floating point puts a hair below a whole
// billionth is that billionth.
TEST(FloorToBillionth, RoundsWinsTowardTheHouse) {
  // The cases bound the tolerance from both sides: 0.1 + 0.2 must give 0.3, yet 2.9999999
  // billionths, short by one ten-millionth of a billionth, must still drop to 2.
  const struct {
    const char* name;
    double in, want;
  } cases[] = {
      {"0.3 computed above", 0.1 + 0.2, 0.3},
      {"0.3 computed below", 0.29999999999999998, 0.3},
      {"0.3 as three tenths", 3 * 0.1, 0.3},
      {"half a billionth", 0.0000000005, 0},
      {"a line of half a bet at bet 1e-9", 0.5 * 1e-9, 0},
      {"two and a half billionths", 2.5e-9, 2e-9},
      {"just below three billionths", 2.9999999e-9, 2e-9},
      {"a whole billionth", 1e-9, 1e-9},
      {"9.999999999", 9.9999999995, 9.999999999},
      {"a large win on the grid", 123456.789012345, 123456.789012345},
      {"a large win off the grid", 123456.7890123456, 123456.789012345},
      {"0.7 bets at 0.1", 7.0 / 10.0 * 0.1, 0.07},
      {"zero", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FloorToBillionth(c.in), c.want);
    // The two differ at half a billionth, for example, which floors to 0 but rounds to 1e-9.
    EXPECT_LE(FloorToBillionth(c.in), RoundToBillionth(c.in)) << "never above the nearest";
  }
  EXPECT_TRUE(std::isnan(FloorToBillionth(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(FloorToBillionth(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

TEST(Base32, DigitsAreZeroToNineThenAToV) {
  // Each digit carries five bits, so 1024 = 32 * 32 is "100", and 64 bits take thirteen digits,
  // the first holding only the top four (f).
  const struct {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0"}, {9, "9"}, {10, "a"}, {31, "v"}, {32, "10"}, {1024, "100"},
      {UINT64_MAX, "fvvvvvvvvvvvv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatBase32(c.n), c.want);
  }
}

TEST(Base32, OrderIdIsUidThenMillisecondsInBase32) {
  const int64_t before = NowMillis();
  const std::string id = GenOrderID("100001");
  const int64_t after = NowMillis();
  ASSERT_EQ(id.substr(0, 6), "100001");
  const std::string tail = id.substr(6);
  // Nine digits cover 32^8 (about 1.1e12) up to 32^9 (about 3.5e13) milliseconds.
  EXPECT_EQ(tail.size(), 9u) << "a time in the 2020s has nine base-32 digits";
  const uint64_t ms = std::stoull(tail, nullptr, 32);
  EXPECT_GE(ms, static_cast<uint64_t>(before));
  EXPECT_LE(ms, static_cast<uint64_t>(after));
}

TEST(JoinPath, NormalisesAndKeepsAbsolutePartsUnderTheBase) {
  // Each ".." removes one folder and stops at the root, so "/a" with three of them gives "/conf".
  // With an empty base there is nothing to remove and the ".." parts stay.
  const struct {
    std::string a, b, c, want;
  } cases[] = {
      {"/srv/game/bin", "../../conf", "server.yml", "/srv/conf/server.yml"},
      {"/srv/game/bin", "../../config/korvu", "gameConf.json", "/srv/config/korvu/gameConf.json"},
      {"/srv/game/bin", "../../conf", "/etc/passwd", "/srv/conf/etc/passwd"},
      {"/a", "../../../conf", "x", "/conf/x"},
      {"/a/b/c", "../../conf", "sub//./x.yml", "/a/conf/sub/x.yml"},
      {"", "../../conf", "x", "../../conf/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinPath({c.a, c.b, c.c}), c.want);
  }
}

TEST(WriteAll, WritesEverythingOrReportsTheError) {
  // Larger than a pipe's buffer, so that the reader has to drain it while it is written.
  const std::string data(200 * 1024, 'k');
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  size_t written = 0;
  EXPECT_EQ(util::WriteAll(fds[1], data, &written), 0);
  EXPECT_EQ(written, data.size());
  ::close(fds[1]);
  // The write end has to be closed before this join: the reader's loop ends only when read returns
  // 0, which needs every write end closed.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);

  // A stale count, to show that a failed call resets it to 0.
  written = 7;
  EXPECT_EQ(util::WriteAll(-1, "x", &written), EBADF);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(util::WriteAll(-1, ""), 0) << "nothing to write is no failure";
}

TEST(Headers, NamesCompareWithoutCase) {
  EXPECT_TRUE(EqualsIgnoreCase("UID", "uid"));
  EXPECT_TRUE(EqualsIgnoreCase("Token", "tOKEN"));
  EXPECT_FALSE(EqualsIgnoreCase("uid", "uids"));
  EXPECT_FALSE(EqualsIgnoreCase("gt", "gx"));
}

TEST(Identity, FieldsAreShortPrintableAscii) {
  // Printable means 0x20 to 0x7e, both ends included, and 64 bytes is the longest value. The NUL
  // case passes its length, since a plain literal would end at "a".
  const struct {
    std::string value;
    bool valid;
  } cases[] = {
      {"", true},  // absence is judged by the caller
      {"100001", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {" ~", true},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IdentityFieldValid(c.value), c.valid);
  }
}

TEST(Identity, SecretsMatchOnlyWholeAndNonEmpty) {
  EXPECT_TRUE(SecretEquals("abc", "abc"));
  EXPECT_FALSE(SecretEquals("", "")) << "a missing token never matches";
  EXPECT_FALSE(SecretEquals("abc", "abd"));
  EXPECT_FALSE(SecretEquals("abc", "ab"));
  EXPECT_FALSE(SecretEquals("ab", "abc"));
  EXPECT_FALSE(SecretEquals("", "a"));
}

TEST(Stacktrace, NamesTheCallerWithFileAndLine) {
  // The expected name comes from the class gtest builds out of suite and test name, so renaming
  // this test or its source file means changing the strings below.
  const std::string stack = CurrentStack();
  EXPECT_NE(stack.find("Stacktrace_NamesTheCallerWithFileAndLine"), std::string::npos) << stack;
  EXPECT_NE(stack.find("\n\t"), std::string::npos);
  EXPECT_NE(stack.find("util_test.cpp:"), std::string::npos) << stack;
}

}  // namespace
}  // namespace korvu::util
