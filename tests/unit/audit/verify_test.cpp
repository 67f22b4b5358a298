#include "audit/verify.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "journal_maker.h"

namespace korvu::audit {
namespace {

using testing::MakeLines;
using testing::TestOptions;

const engine::Engine& Game() { return korvu::testing::ShippedEngine(); }

struct Outcome {
  bool ok = true;
  size_t line = 0;  // 1-based line of the first bad record
  std::string reason;
};

Outcome Verify(const std::vector<std::string>& lines, VerifyOptions options = {}) {
  Verifier v(Game(), options);
  Outcome o;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!v.Check(lines[i], "j:" + std::to_string(i + 1), o.reason)) {
      o.ok = false;
      o.line = i + 1;
      return o;
    }
  }
  return o;
}

// The lines of one player, by index into the journal.
std::vector<size_t> LinesOf(const std::vector<std::string>& lines, const std::string& uid) {
  std::vector<size_t> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("\"uid\":\"" + uid + "\"") != std::string::npos) out.push_back(i);
  }
  return out;
}

// A record rewritten by someone who also re-seals the player's chain from there on, so that
// every hash holds and only the rules can tell.
std::vector<std::string> Forge(std::vector<std::string> lines, size_t at, const std::function<void(Record&)>& change) {
  Journal sealer(TestOptions());
  std::string head;
  Record r;
  std::string error;
  EXPECT_TRUE(ParseRecord(lines[at], r, error)) << error;
  const std::string uid = r.uid;
  head = r.prev_sha256 == kZeroHash ? "" : r.prev_sha256;
  for (size_t i = at; i < lines.size(); ++i) {
    EXPECT_TRUE(ParseRecord(lines[i], r, error)) << error;
    if (r.uid != uid) continue;
    if (i == at) change(r);
    game::SettledStep s{r.round_id, r.game_id, r.time_ms, r.uid, r.gt, static_cast<int32_t>(r.spin_type), r.bet_nano,
                        r.cost_nano, r.win_nano, r.credit_before_nano, r.credit_after_nano, r.cards, r.free_left, r.market};
    sealer.Seal(s, head, lines[i]);
  }
  return lines;
}

// The first paid spin with a win of `player` after journal line index `after`, or 0.
size_t PaidWinAfter(const std::vector<std::string>& lines, const std::vector<size_t>& player, size_t after) {
  for (size_t i : player) {
    if (i > after && lines[i].find("\"spin_type\":0") != std::string::npos &&
        lines[i].find("\"win\":0,") == std::string::npos) {
      return i;
    }
  }
  return 0;
}

// The journal with the first `from` of line `at` replaced by `to`.
std::vector<std::string> Changed(std::vector<std::string> lines, size_t at, const std::string& from,
                                 const std::string& to) {
  std::string& l = lines[at];
  l.replace(l.find(from), from.size(), to);
  return lines;
}

class AuditVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Journal sealer(TestOptions());
    lines_ = new std::vector<std::string>(MakeLines(sealer, 3, 400, 11));
  }
  static void TearDownTestSuite() { delete lines_; }
  static const std::vector<std::string>& Lines() { return *lines_; }
  static std::vector<std::string>* lines_;
};
std::vector<std::string>* AuditVerify::lines_ = nullptr;

// The journal of real play verifies, and the journal does show wins, free games and
// purchases (or the checks below would prove little).
TEST_F(AuditVerify, RealPlayVerifies) {
  Verifier v(Game(), {.from_start = true});
  std::string reason;
  std::map<std::string, int> kinds;
  int wins = 0;
  for (size_t i = 0; i < Lines().size(); ++i) {
    ASSERT_TRUE(v.Check(Lines()[i], "j:" + std::to_string(i + 1), reason)) << i + 1 << ": " << reason;
    Record r;
    ASSERT_TRUE(ParseRecord(Lines()[i], r, reason));
    ++kinds[std::to_string(r.spin_type)];
    wins += r.win_nano > 0;
  }
  EXPECT_GT(kinds["0"], 100);
  EXPECT_GT(kinds["1"] + kinds["3"], 10);
  EXPECT_GT(kinds["2"], 3);
  EXPECT_GT(kinds["3"], 3);
  EXPECT_GT(wins, 50);
  EXPECT_EQ(v.Summary().records, Lines().size());
  EXPECT_EQ(v.Summary().players, 3u);
  EXPECT_EQ(v.Summary().chains_from_start, 3u);
  EXPECT_EQ(v.Heads().size(), 3u);
  EXPECT_EQ(v.Heads()[0].second, Sha256Hex(Lines()[LinesOf(Lines(), "player0").back()]));
}

// One byte changed in any member of a record with a successor breaks the chain at the
// successor (or the record itself no longer reads or holds); so does every other tampering.
TEST_F(AuditVerify, EveryByteFlipIsCaught) {
  const std::vector<size_t> mine = LinesOf(Lines(), "player1");
  const size_t at = mine[mine.size() / 2];
  const char* members[] = {"round_id", "game_id", "time_ms", "instance", "uid", "gt", "spin_type", "bet",
                           "cost", "win", "credit_before", "credit_after", "cards", "free_left",
                           "files_sha256", "prev_sha256"};
  for (const char* m : members) {
    SCOPED_TRACE(m);
    std::vector<std::string> lines = Lines();
    std::string& line = lines[at];
    size_t pos = line.find(std::string("\"") + m + "\":") + std::strlen(m) + 3;
    if (line[pos] == '"') ++pos;
    if (line[pos] == '[') ++pos;
    line[pos] = line[pos] == '1' ? '2' : line[pos] == 'a' ? 'b' : '1';
    const Outcome o = Verify(lines);
    ASSERT_FALSE(o.ok);
    EXPECT_GE(o.line, at + 1);
    EXPECT_LE(o.line, static_cast<size_t>(mine[mine.size() / 2 + 1] + 1)) << o.reason;
  }
}

TEST_F(AuditVerify, TamperingIsCaughtAndNamed) {
  const std::vector<size_t> p0 = LinesOf(Lines(), "player0");
  const std::vector<size_t> p2 = LinesOf(Lines(), "player2");
  const size_t mid = p0[p0.size() / 2];
  auto erase = [&](size_t i) {
    std::vector<std::string> l = Lines();
    l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
    return l;
  };
  auto swap = [&](size_t a, size_t b) {
    std::vector<std::string> l = Lines();
    std::swap(l[a], l[b]);
    return l;
  };
  const size_t winner = PaidWinAfter(Lines(), p0, mid);
  ASSERT_NE(winner, 0u);
  // The last record of a chain has no successor to vouch for it: the rules still hold it.
  const std::vector<std::string> other_files = Changed(Lines(), p0.back(), "\"files_sha256\":\"", "\"files_sha256\":\"0");
  const std::vector<std::string> last_win = Changed(Lines(), p0.back(), "\"win\":", "\"win\":1");
  const struct {
    const char* name;
    std::vector<std::string> lines;
    size_t line;  // 1-based line named
    const char* reason;
  } cases[] = {
      {"deleted record", erase(mid), p0[p0.size() / 2 + 1], "prev_sha256"},
      {"swapped records of one player", swap(p0[10], p0[11]), p0[10] + 1, "prev_sha256"},
      {"wrong win, chain re-sealed", Forge(Lines(), winner, [](Record& r) {
         r.win_nano += 500000000;
         r.credit_after_nano += 500000000;
       }), winner + 1, "win is"},
      {"broken credit, chain re-sealed", Forge(Lines(), mid, [](Record& r) { r.credit_after_nano += 1; }), mid + 1,
       "credit_after is not"},
      {"cost of a paid spin, chain re-sealed", Forge(Lines(), winner, [](Record& r) {
         r.cost_nano = 0;
         r.credit_after_nano += r.bet_nano;
       }), winner + 1, "cost is"},
      {"a paid spin turned free, chain re-sealed", Forge(Lines(), winner, [](Record& r) {
         r.spin_type = 1;
         r.cost_nano = 0;
         r.credit_after_nano += r.bet_nano;
       }), winner + 1, "a free spin after"},
      {"other game files in a chain's last record", other_files, p0.back() + 1, "files_sha256"},
      {"a chain's last win", last_win, p0.back() + 1, "win is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Verify(c.lines);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.line, c.line) << o.reason;
    EXPECT_NE(o.reason.find(c.reason), std::string::npos) << o.reason;
  }
  // Records of different players may interleave in any order (instances write side by side).
  EXPECT_TRUE(Verify(swap(p0[5], p2[5])).ok);
}

// A journal read from the middle (older files gone) verifies from each player's first
// record on, unless it must hold every chain whole.
TEST_F(AuditVerify, JournalThatStartsMidHistory) {
  const std::vector<std::string> tail(Lines().begin() + 100, Lines().end());
  EXPECT_TRUE(Verify(tail).ok);
  const Outcome whole = Verify(tail, {.from_start = true});
  ASSERT_FALSE(whole.ok);
  EXPECT_EQ(whole.line, 1u);
  EXPECT_NE(whole.reason.find("first record"), std::string::npos);
  // So a player's deleted first record passes only while chains may start anywhere.
  std::vector<std::string> lines = Lines();
  const size_t first = LinesOf(lines, "player0")[0];
  const size_t second = LinesOf(lines, "player0")[1];
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first));
  EXPECT_TRUE(Verify(lines).ok);
  const Outcome strict = Verify(lines, {.from_start = true});
  ASSERT_FALSE(strict.ok);
  EXPECT_EQ(strict.line, second);
}

// A line written twice (a write retried after it landed) is the player's previous line
// again: counted and skipped. Any other line seen before still breaks the chain.
TEST_F(AuditVerify, ExactRepeatOfThePreviousLineIsHarmless) {
  const std::vector<size_t> p0 = LinesOf(Lines(), "player0");
  auto repeated = [&](size_t of, size_t after) {
    std::vector<std::string> l = Lines();
    l.insert(l.begin() + static_cast<std::ptrdiff_t>(after + 1), Lines()[of]);
    return l;
  };
  std::string altered = Lines()[p0[5]];
  altered.insert(altered.find("\"time_ms\":") + 10, "1");
  std::vector<std::string> changed_repeat = Lines();
  changed_repeat.insert(changed_repeat.begin() + static_cast<std::ptrdiff_t>(p0[5] + 1), altered);
  const struct {
    const char* name;
    std::vector<std::string> lines;
    bool ok;
    size_t line;  // 1-based line named when not ok
  } cases[] = {
      {"right after itself", repeated(p0[5], p0[5]), true, 0},
      {"after other players' lines", repeated(p0[5], p0[6] - 1), true, 0},
      {"a chain's first line", repeated(p0[0], p0[0]), true, 0},
      {"two steps later", repeated(p0[5], p0[6]), false, p0[6] + 2},
      {"one byte changed", changed_repeat, false, p0[5] + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verifier v(Game(), {});
    Outcome o;
    for (size_t i = 0; i < c.lines.size() && o.ok; ++i) {
      if (!v.Check(c.lines[i], "j:" + std::to_string(i + 1), o.reason)) o = {false, i + 1, o.reason};
    }
    EXPECT_EQ(o.ok, c.ok) << o.reason;
    EXPECT_EQ(o.line, c.line) << o.reason;
    if (c.ok) {
      EXPECT_EQ(v.Summary().repeats, 1u);
      EXPECT_EQ(v.Summary().records, Lines().size());
    }
  }
}

// Journals of instances sharing a store: a player's records are spread over the files in
// any interleaving, and the files are read in any order; the chain is followed through them.
// Within one file a player's records keep chain order (an instance writes them in order), so
// two swapped there are named. A record named twice (in two files, or later in its own file)
// is a repeat; a missing one is still named.
TEST_F(AuditVerify, ChainsAreFollowedAcrossFiles) {
  const std::string dir = ::testing::TempDir() + "/verify_files_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // File f is written as j<f>, and the files are given last first.
  auto write = [&](const std::vector<std::vector<std::string>>& files) {
    std::vector<std::string> names;
    for (size_t f = 0; f < files.size(); ++f) {
      names.push_back(dir + "/j" + std::to_string(f));
      std::ofstream out(names.back(), std::ios::binary);
      for (const std::string& l : files[f]) out << l << '\n';
    }
    std::reverse(names.begin(), names.end());
    return names;
  };
  // Runs of uneven length dealt over three files, so that every player's records are spread
  // over all of them and hop between files at no fixed step.
  std::vector<std::vector<std::string>> spread(3);
  for (size_t i = 0; i < Lines().size(); ++i) spread[(i / 4 + i / 7) % 3].push_back(Lines()[i]);
  const std::vector<size_t> p1 = LinesOf(spread[1], "player1");
  ASSERT_GT(p1.size(), 20u);
  ASSERT_FALSE(LinesOf(spread[0], "player1").empty());
  ASSERT_FALSE(LinesOf(spread[2], "player1").empty());
  std::vector<std::vector<std::string>> swapped = spread;
  std::swap(swapped[1][p1[10]], swapped[1][p1[11]]);
  const std::string swapped_at = dir + "/j1:" + std::to_string(p1[10] + 1) + ": ";
  std::vector<std::vector<std::string>> twice = spread;
  twice[0].push_back(spread[2][7]);
  std::vector<std::vector<std::string>> twice_here = spread;
  twice_here[1].insert(twice_here[1].begin() + static_cast<std::ptrdiff_t>(p1[12]), spread[1][p1[3]]);
  std::vector<std::vector<std::string>> missing = spread;
  missing[1].erase(missing[1].begin() + static_cast<std::ptrdiff_t>(missing[1].size() / 2));
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> files;
    int status;
    std::string says;
  } cases[] = {
      {"spread", spread, 0, "0 repeats"},
      {"a record in two files", twice, 0, "1 repeats"},
      {"a record again later in its own file", twice_here, 0, "1 repeats"},
      {"two records of one player swapped in one file", swapped, 1, swapped_at},
      {"a record missing", missing, 1, "prev_sha256 is not the hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verifier v(Game(), {.from_start = true});
    std::ostringstream out, err;
    EXPECT_EQ(VerifyFiles(v, write(c.files), out, err), c.status) << err.str();
    EXPECT_NE((out.str() + err.str()).find(c.says), std::string::npos) << out.str() << err.str();
    if (c.status == 0) {
      EXPECT_NE(out.str().find("ok: " + std::to_string(Lines().size()) + " records"), std::string::npos);
    } else {
      EXPECT_EQ(err.str().rfind(dir + "/j", 0), 0u) << err.str();
    }
  }
  // The swap is named as such, pointing at the record that belongs before it.
  Verifier v(Game(), {.from_start = true});
  std::ostringstream out, err;
  ASSERT_EQ(VerifyFiles(v, write(swapped), out, err), 1);
  EXPECT_EQ(err.str(), swapped_at + "comes before " + dir + "/j1:" + std::to_string(p1[11] + 1) +
                           ", which precedes it in this player's chain (records out of order)\n");
  std::filesystem::remove_all(dir);
}

TEST(AuditNanos, Text) {
  EXPECT_EQ(NanosText(0), "0");
  EXPECT_EQ(NanosText(1), "0.000000001");
  EXPECT_EQ(NanosText(-12500000000), "-12.5");
  EXPECT_EQ(NanosText(100000000000000), "100000");
}

}  // namespace
}  // namespace korvu::audit
