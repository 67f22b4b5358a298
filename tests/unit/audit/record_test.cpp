/*
 * Checks the text form of a journal record from both ends: what the writer puts into a line, and
 * what the parser accepts, refuses and gives back. Most tests start from one fixed step, change a
 * field or two, write the line, then compare its text or parse it into a fresh record. The
 * chaining test goes through a journal with no destinations, since sealing needs none. The board
 * parser is checked on its own with literal texts.
 */
#include "audit/record.h"

#include <gtest/gtest.h>

#include <string>

#include "audit/journal.h"
#include "audit/record_parse.h"

namespace korvu::audit {
namespace {

// The baseline step. Amounts are in billionths, so a bet of 2500000000 is written as 2.5, and the
// credits balance: 100000.1 - 0 + 1500000 = 1600000.1. Other tests search the written line for
// pieces such as "free_left":4 or "u7", so a changed value here must be changed there too.
game::SettledStep Step() {
  game::SettledStep s;
  s.round_id = "r1";
  s.game_id = "g1";
  s.time_ms = 1765000000123;
  s.uid = "u7";
  s.game_type = "KORVU";
  s.spin_type = 1;
  s.bet_nano = 2500000000;
  s.cost_nano = 0;
  s.win_nano = 1500000000000000;
  s.credit_before_nano = 100000100000000;
  s.credit_after_nano = 1600000100000000;
  s.cards = "[[1,2,3],[4,5,6],[7,8,9],[10,11,12],[13,14,15]]";
  s.free_left = 4;
  return s;
}

TEST(AuditRecord, MembersInOrderAmountsAsExactDecimals) {
  std::string line;
  const std::string files(64, 'f');
  // The empty head stands for a player's first line, and the writer puts kZeroHash in its place.
  WriteRecord(Step(), {"inst-1", files}, "", line);
  EXPECT_EQ(line,
            "{\"round_id\":\"r1\",\"game_id\":\"g1\",\"time_ms\":1765000000123,\"instance\":\"inst-1\","
            "\"uid\":\"u7\",\"gt\":\"KORVU\",\"spin_type\":1,\"bet\":2.5,\"cost\":0,\"win\":1500000,"
            "\"credit_before\":100000.1,\"credit_after\":1600000.1,"
            "\"cards\":\"[[1,2,3],[4,5,6],[7,8,9],[10,11,12],[13,14,15]]\",\"free_left\":4,"
            "\"files_sha256\":\"" + files + "\",\"prev_sha256\":\"" + std::string(kZeroHash) + "\"}");
}

// A step of a market names it after free_left; a step of none has no such member, and both
// read back.
TEST(AuditRecord, TheMarketOfAStepOnlyWhenThereIsOne) {
  std::string none, uk;
  WriteRecord(Step(), {"i", "h"}, "", none);
  EXPECT_EQ(none.find("market"), std::string::npos);
  game::SettledStep s = Step();
  s.market = "uk";
  WriteRecord(s, {"i", "h"}, "", uk);
  EXPECT_NE(uk.find("\"free_left\":4,\"market\":\"uk\",\"files_sha256\""), std::string::npos) << uk;
  Record r;
  std::string error;
  ASSERT_TRUE(ParseRecord(uk, r, error)) << error;
  EXPECT_EQ(r.market, "uk");
  // The record is reset in the call, so that "uk" from the parse before cannot linger and be taken
  // for this line's market.
  ASSERT_TRUE(ParseRecord(none, r = Record(), error)) << error;
  EXPECT_EQ(r.market, "");
}

// The chaining test calls Sha256Hex on both sides of its comparisons and would agree with a wrong
// hash; only these fixed digests tie the function to the standard.
TEST(AuditRecord, Sha256OfKnownInputs) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Whatever bytes the ids hold, the line is plain printable ASCII and reads back to them.
TEST(AuditRecord, StringsEscapedAndReadBackExactly) {
  // The explicit length of 11 keeps the bytes after the NUL; built from the bare literal, the
  // string would end at "nul".
  const std::string odd[] = {"quote\"back\\slash", std::string("nul\0tab\tnl\n", 11), "\x7f\x80\xff\xc3\xa9",
                             "", "/<>{}[],:"};
  for (const std::string& uid : odd) {
    SCOPED_TRACE(uid);
    game::SettledStep s = Step();
    s.uid = uid;
    s.round_id = uid;
    std::string line;
    WriteRecord(s, {"i", "h"}, "", line);
    // Bytes from 0x80 up fail this whether char is signed (negative, below 0x20) or unsigned
    // (above 0x7e).
    for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
    Record r;
    std::string error;
    ASSERT_TRUE(ParseRecord(line, r, error)) << error << "\n" << line;
    EXPECT_EQ(r.uid, uid);
    EXPECT_EQ(r.round_id, uid);
  }
}

TEST(AuditRecord, AmountsReadBackExactly) {
  // The values run from one billionth to 10^18, near the top of int64_t. 14716666666666667 is odd
  // and above 2^53, so a double cannot hold it: a round trip through floating point would show
  // here.
  const int64_t amounts[] = {0, 100000000, 300000000, 1, 123456789012345, 1500000000000000, 14716666666666667,
                             50000, 7, 99999999999999, 1000000000000000000};
  for (int64_t v : amounts) {
    SCOPED_TRACE(v);
    game::SettledStep s = Step();
    s.win_nano = v;
    s.credit_after_nano = -v;
    std::string line;
    WriteRecord(s, {"i", "h"}, "", line);
    Record r;
    std::string error;
    ASSERT_TRUE(ParseRecord(line, r, error)) << error;
    EXPECT_EQ(r.win_nano, v);
    EXPECT_EQ(r.credit_after_nano, -v);
  }
}

// Sealing chains a player's lines: each names the hash of the one before, and the head is
// the hash of the line just written.
TEST(AuditRecord, SealChainsTheHead) {
  Journal journal({"inst", std::string(64, 'a')});
  std::string head, first, second;
  journal.Seal(Step(), head, first);
  EXPECT_EQ(head, Sha256Hex(first));
  EXPECT_NE(first.find("\"prev_sha256\":\"" + std::string(kZeroHash) + "\""), std::string::npos);
  // Copied because the next Seal overwrites the head in place.
  const std::string first_head = head;
  journal.Seal(Step(), head, second);
  EXPECT_NE(second.find("\"prev_sha256\":\"" + first_head + "\"}"), std::string::npos);
  EXPECT_EQ(head, Sha256Hex(second));
  // The hash covers the line without a line feed; a file destination adds that only when writing.
  EXPECT_EQ(second.find('\n'), std::string::npos);
}

TEST(AuditRecord, MalformedLinesAreRefusedWithAReason) {
  std::string good;
  WriteRecord(Step(), {"i", "h"}, "", good);
  // Changes the first occurrence only. If the text is not in the good line, find gives npos and
  // std::string::replace throws, so a stale case fails instead of quietly testing an unchanged
  // line.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const struct {
    const char* name;
    std::string line;
    const char* reason;
  } cases[] = {
      {"empty", "", "not a JSON object"},
      {"array", "[1]", "not a JSON object"},
      {"missing member", replace(",\"free_left\":4", ""), "free_left missing"},
      {"duplicate", replace("\"gt\":", "\"uid\":"), "uid twice"},
      {"unknown member", replace("\"gt\":", "\"GT\":"), "unknown member"},
      {"text after", good + "x", "text after"},
      {"second object", good + good, "text after"},
      {"amount as string", replace("\"bet\":2.5", "\"bet\":\"2.5\""), "bad value of bet"},
      {"amount with plus", replace("\"bet\":2.5", "\"bet\":+2.5"), "bad value of bet"},
      {"fraction as int", replace("\"spin_type\":1", "\"spin_type\":1.5"), "bad value of spin_type"},
      {"int overflow", replace("\"free_left\":4", "\"free_left\":99999999999999999999"), "bad value of free_left"},
      {"unterminated string", good.substr(0, good.find("\"u7") + 3), "bad value of uid"},
      {"wide escape", replace("\"u7\"", "\"\\u0107\""), "bad value of uid"},
      {"raw control", replace("\"u7\"", "\"u\t7\""), "bad value of uid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    std::string error;
    EXPECT_FALSE(ParseRecord(c.line, r, error));
    // The reason need only contain the expected words.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(AuditRecord, BoardsAsTheDocumentsWriteThem) {
  engine::Board b{};
  std::string error;
  ASSERT_TRUE(ParseBoard("[[1,2,3],[4,5,6],[7,8,9],[10,11,12],[13,14,15]]", b, error)) << error;
  // The outer index picks the group of three: b[3] is [10,11,12], so b[3][2] is 12.
  EXPECT_EQ(b[3][2], 12);
  EXPECT_EQ(b[4][0], 13);
  ASSERT_TRUE(ParseBoard(" [ [1, 2,3] ,[4,5,6],[7,8,9],[10,11,12],[13,14,15] ] ", b, error)) << error;
  const char* bad[] = {"",
                       "[[1,2,3],[4,5,6],[7,8,9],[10,11,12]]",
                       "[[1,2,3],[4,5,6],[7,8,9],[10,11,12],[13,14]]",
                       "[[1,2,3],[4,5,6],[7,8,9],[10,11,12],[13,14,15,1]]",
                       "[[1,2,3],[4,5,6],[7,8,9],[10,11,12],[13,14,15]],",
                       "[[0,2,3],[4,5,6],[7,8,9],[10,11,12],[13,14,15]]",
                       "[[16,2,3],[4,5,6],[7,8,9],[10,11,12],[13,14,15]]",
                       "[[-1,2,3],[4,5,6],[7,8,9],[10,11,12],[13,14,15]]",
                       "null"};
  // Five groups of exactly three are required, with cells from 1 to 15: 0, 16 and -1 are each
  // refused, as is a comma after the closing bracket.
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseBoard(text, b, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace korvu::audit
