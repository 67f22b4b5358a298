// The session value and its one stored record.
#include "player/session.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "player/game_history.h"
#include "player/memory_store.h"
#include "player/slot.h"

namespace korvu::player {
namespace {

Session Sample() {
  Session s = Session::Fresh("KORVU", "100001", "0123456789abcdefghijklmnopqrstuv");
  s.balance_nano = 99871123456789;
  s.bet_nano = 300000000;
  s.free_sp_count = 2;
  s.real_balance_nano = 14716666666666667;  // beyond what a double holds to the billionth
  s.spin_balance_nano = 1;
  s.spin_count = 41;
  s.win_balance_nano = INT64_MAX;
  s.win_count = 7;
  s.fg_count = 9;
  s.select = -1;
  s.data = R"({"Tw":1.5,"StickyWilds":[{"x":1,"y":2}]})";
  s.data += std::string(1, '\0') + "\xff";  // any bytes
  s.status = 1;
  s.spin_type = kSpinBoughtFree;
  s.idx = INT64_MIN;
  s.buy_bet_nano = 100000000;
  s.last_order_ms = 1'765'000'000'123;
  s.audit_head = std::string(64, 'e');
  s.market = {"uk", 2500, 1500000000, 0, 3600000, 1, 1700000000000, 1700000002500, 1700000001000, -123456789012};
  // A paid game, then a free game of 60 steps (kept: the latest 50, marked cut).
  HistoryGameStart start{0, 300000000, 300000000, 1000000000000};
  for (int n = 0; n < 61; ++n) {
    HistoryStep step;
    step.round_id[0] = static_cast<uint8_t>(n);
    step.time_ms = 1'765'000'000'000 + n;
    step.spin_type = n < 2 ? 0 : 1;
    step.free_left = n == 0 ? 0 : 60 - (n - 1);
    step.win_nano = 250000000;
    step.cards = "[[1,2,3],[4,5,6],[7,8,9],[10,11,12],[1,2,3]]";
    RecordStep(s.history, step, n < 2 ? &start : nullptr, 1000000000000);
  }
  return s;
}

TEST(SessionTest, FreshPlayer) {
  const Session s = Session::Fresh("KORVU", "7", "tok");
  EXPECT_EQ(s.balance_nano, 100000000000000);
  EXPECT_EQ(s.bet_nano, 2000000000);
  EXPECT_EQ(s.fg_count, 0);
  EXPECT_EQ(s.spin_type, 0);
  EXPECT_EQ(s.token, "tok");
  EXPECT_EQ(s.data, "");
  EXPECT_EQ(s.is_add_balance, "1");
  EXPECT_EQ(s.GetBalance(), 100000000000000);
  // The same values as a session record the table creates.
  Slot slot("KORVU", "7");
  slot.Token.Set("tok");
  EXPECT_EQ(EncodeSession(ValueOf(slot)), EncodeSession(s));
}

TEST(SessionTest, RecordRoundTripsBitForBit) {
  const Session s = Sample();
  const std::string bytes = EncodeSession(s);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), kSessionRecordVersion);
  const std::optional<Session> back = DecodeSession(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodeSession(*back), bytes);
  EXPECT_EQ(back->data, s.data);
  EXPECT_EQ(back->real_balance_nano, 14716666666666667);
  EXPECT_EQ(back->win_balance_nano, INT64_MAX);
  EXPECT_EQ(back->balance_nano, s.balance_nano);
  EXPECT_EQ(back->idx, INT64_MIN);
  EXPECT_EQ(back->memo, nullptr);
  EXPECT_EQ(back->last_order_ms, s.last_order_ms);
  EXPECT_EQ(back->audit_head, s.audit_head);
  EXPECT_EQ(back->history, s.history);
  EXPECT_EQ(back->market, s.market);
  const std::vector<HistoryGameView> games = ReadHistory(back->history, 10);
  ASSERT_EQ(games.size(), 2u);
  EXPECT_TRUE(games[0].cut);
  EXPECT_EQ(games[0].steps.size(), kHistorySteps);
  EXPECT_EQ(games[0].steps.back().round_id[0], 60);
  EXPECT_FALSE(games[1].cut);
}

// A record whose history text lacks its last byte (its length says so, so the record is whole).
std::string HistoryCutShort() {
  Session s = Sample();
  s.history.pop_back();
  return EncodeSession(s);
}

// A record of layout version 3, written as the server before wrote it: amounts as the bytes of
// doubles, in the record and in its history.
class V3Writer {
 public:
  void Int(int64_t v) { Raw(static_cast<uint64_t>(v), 8); }
  void Amount(double v) { Raw(std::bit_cast<uint64_t>(v), 8); }
  void Text(const std::string& v) {
    Raw(v.size(), 4);
    out += v;
  }
  void Raw(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  std::string out = std::string(1, '\x03');
};

// One game of one step; amounts as doubles at the history's offsets (see game_history.h).
std::string V3History(double bet, double win, double before, double after) {
  V3Writer h;
  h.out.clear();
  h.out.append(16, '\x01');            // game id
  h.Int(1765000000000);                // started
  h.out += std::string("\0\1\0", 3);  // kind, complete, cut
  for (double v : {bet, bet, win, before, after}) h.Amount(v);
  h.out += '\x01';  // one step
  h.out.append(16, '\x02');
  h.Int(1765000000000);
  h.out += '\0';
  h.Raw(0, 4);
  h.Amount(win);
  const std::string cards = "[[1,2,3],[4,5,6],[7,8,9],[10,11,12],[1,2,3]]";
  h.Raw(cards.size(), 2);
  h.out += cards;
  return h.out;
}

std::string V3Record(double balance, double bet, double max_stake, const std::string& history,
                     const std::string& market = "uk") {
  V3Writer w;
  w.Text("KORVU");
  w.Text("100001");
  w.Amount(balance);
  w.Amount(bet);
  w.Int(0);
  w.Amount(0.1);  // real balance
  for (const char* t : {"", "", "1"}) w.Text(t);
  w.Amount(3333333.333333333);  // spin balance
  w.Int(3);
  w.Amount(0.000000001);  // win balance
  w.Int(1);
  for (const char* t : {"", "tok", ""}) w.Text(t);
  w.Int(0);
  w.Int(0);
  w.Text("");
  w.Int(0);
  w.Text("");
  w.Int(0);
  w.Int(0);
  w.Text("");
  w.Amount(0.3);  // buy bet
  w.Int(1765000000000);
  w.Text("");
  w.Text(history);
  w.Text(market);
  w.Int(0);
  w.Amount(max_stake);
  for (int i = 0; i < 7; ++i) w.Int(0);
  return w.out;
}

// The market terms of version 3, when they are a session of no market's: a length and nine
// 8-byte numbers.
constexpr size_t kEmptyMarketBytes = 4 + 9 * 8;

// Versions 1 and 2 are version 3 without its later fields; their amounts are doubles too.
TEST(SessionTest, EarlierVersionsAreReadAsSessionsOfNoMarket) {
  const std::string v3 = V3Record(99871.123456789, 0.3, 0, "", "");
  std::optional<Session> want = DecodeSession(v3);
  ASSERT_TRUE(want.has_value());
  want->market = MarketTerms{};
  std::string v2 = v3;
  v2.resize(v2.size() - kEmptyMarketBytes);
  v2[0] = 2;
  std::optional<Session> back = DecodeSession(v2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodeSession(*back), EncodeSession(*want));
  EXPECT_EQ(back->market.feature_buy, 1);
  EXPECT_EQ(back->balance_nano, 99871123456789);
  // Version 1 is version 2 without its last three fields (8 + 4 + 4 bytes when empty).
  std::string v1 = v2;
  v1.resize(v1.size() - 16);
  v1[0] = 1;
  want->last_order_ms = 0;
  back = DecodeSession(v1);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodeSession(*back), EncodeSession(*want));
  EXPECT_TRUE(back->history.empty());
}

TEST(SessionTest, TheMemoryStoreKeepsEveryField) {
  Session s = Sample();
  Slot slot("KORVU", "100001");
  StoreValue(s, slot);
  EXPECT_TRUE(EncodeSession(ValueOf(slot)) == EncodeSession(s)) << "the records differ";
  EXPECT_EQ(ValueOf(slot).history.size(), s.history.size());
}

TEST(SessionTest, DamagedRecordsAreRefused) {
  const std::string good = EncodeSession(Sample());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"unknown version", std::string(1, '\x05') + good.substr(1)},
      {"version 2 with the later fields", std::string(1, '\x02') + good.substr(1)},
      {"version 1 with the later fields", std::string(1, '\x01') + good.substr(1)},
      {"history not whole", HistoryCutShort()},
      {"cut short", good.substr(0, good.size() - 1)},
      {"cut in a length", good.substr(0, 3)},
      {"trailing bytes", good + "x"},
      {"length beyond the end", std::string(1, '\x01') + "\xff\xff\xff\x7f" + "KORVU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeSession(c.bytes).has_value());
  }
}

// Records stored before amounts were integers are read on, each double (held to nine
// decimals) taken to the billionth it stands for, in the record and in its history; a double
// that is no amount makes no record.
TEST(SessionTest, EarlierRecordsConvertExactly) {
  const std::optional<Session> s =
      DecodeSession(V3Record(14716666.666666668, 0.1, 2.5, V3History(0.3, 1.2, 99999.7, 100000.6)));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->balance_nano, 14716666666666668) << "the double's own billionth";
  EXPECT_EQ(s->bet_nano, 100000000);
  EXPECT_EQ(s->real_balance_nano, 100000000);
  EXPECT_EQ(s->spin_balance_nano, 3333333333333333);
  EXPECT_EQ(s->win_balance_nano, 1);
  EXPECT_EQ(s->buy_bet_nano, 300000000);
  EXPECT_EQ(s->market.max_stake_nano, 2500000000);
  EXPECT_EQ(s->token, "tok");
  const std::vector<HistoryGameView> games = ReadHistory(s->history, 10);
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].bet_nano, 300000000);
  EXPECT_EQ(games[0].cost_nano, 300000000);
  EXPECT_EQ(games[0].win_nano, 1200000000);
  EXPECT_EQ(games[0].credit_before_nano, 99999700000000);
  EXPECT_EQ(games[0].credit_after_nano, 100000600000000);
  ASSERT_EQ(games[0].steps.size(), 1u);
  EXPECT_EQ(games[0].steps[0].win_nano, 1200000000);
  // Written again, the record takes the current layout and reads back the same.
  const std::string bytes = EncodeSession(*s);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), kSessionRecordVersion);
  EXPECT_EQ(EncodeSession(*DecodeSession(bytes)), bytes);

  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(DecodeSession(V3Record(kNaN, 0.1, 0, "")).has_value());
  EXPECT_FALSE(DecodeSession(V3Record(1e12, 0.1, 0, "")).has_value());
  EXPECT_FALSE(DecodeSession(V3Record(1, 0.1, 0, V3History(0.3, kNaN, 1, 1))).has_value());
}

TEST(MemoryStoreTest, LoadSaveAndIdentification) {
  SlotTable table(nullptr, [](int64_t) { return false; });
  MemoryStore store(table);
  int64_t a = 0, b = 0;
  ASSERT_EQ(store.NextUid(a), SessionStore::Result::kOk);
  ASSERT_EQ(store.NextUid(b), SessionStore::Result::kOk);
  EXPECT_EQ(a, 100001);
  EXPECT_EQ(b, 100002);
  ASSERT_EQ(store.Create(Session::Fresh("KORVU", "100001", "tok")), SessionStore::Result::kOk);
  EXPECT_EQ(store.Load("KORVU", "100001", "bad").result, SessionStore::Result::kNotFound);
  EXPECT_EQ(store.Load("KORVU", "100001", "").result, SessionStore::Result::kNotFound);
  EXPECT_EQ(store.Load("KORVU1", "00001", "tok").result, SessionStore::Result::kNotFound);
  {
    SessionStore::Loaded l = store.Load("KORVU", "100001", "tok");
    ASSERT_EQ(l.result, SessionStore::Result::kOk);
    EXPECT_EQ(l.value.balance_nano, 100000000000000);
    l.value.balance_nano = 5;
    l.value.data = "{}";
    ASSERT_EQ(store.Save(*l.hold, l.value), SessionStore::Result::kOk);
  }
  auto slot = table.GetSlot("KORVU", "100001");
  EXPECT_EQ(slot->Balance.Nanos(), 5);
  EXPECT_EQ(slot->Data.Get(), "{}");
  EXPECT_EQ(store.Load("KORVU", "100001", "tok").value.balance_nano, 5);
  EXPECT_EQ(table.Size(), 1u);
}

}  // namespace
}  // namespace korvu::player
