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
  s.balance = 99871.123456789;
  s.bet = 0.3;
  s.free_sp_count = 2;
  s.real_balance = -0.0;
  s.spin_balance = 1e-9;
  s.spin_count = 41;
  s.win_balance = 1.5e6;
  s.win_count = 7;
  s.fg_count = 9;
  s.select = -1;
  s.data = R"({"Tw":1.5,"StickyWilds":[{"x":1,"y":2}]})";
  s.data += std::string(1, '\0') + "\xff";  // any bytes
  s.status = 1;
  s.spin_type = kSpinBoughtFree;
  s.idx = INT64_MIN;
  s.buy_bet = 0.1;
  s.last_order_ms = 1'765'000'000'123;
  s.audit_head = std::string(64, 'e');
  s.market = {"uk", 2500, 1.5, 0, 3600000, 1, 1700000000000, 1700000002500, 1700000001000, -123456789012};
  // A paid game, then a free game of 60 steps (kept: the latest 50, marked cut).
  HistoryGameStart start{0, 0.3, 0.3, 1000};
  for (int n = 0; n < 61; ++n) {
    HistoryStep step;
    step.round_id[0] = static_cast<uint8_t>(n);
    step.time_ms = 1'765'000'000'000 + n;
    step.spin_type = n < 2 ? 0 : 1;
    step.free_left = n == 0 ? 0 : 60 - (n - 1);
    step.win = 0.25;
    step.cards = "[[1,2,3],[4,5,6],[7,8,9],[10,11,12],[1,2,3]]";
    RecordStep(s.history, step, n < 2 ? &start : nullptr, 1000);
  }
  return s;
}

TEST(SessionTest, FreshPlayer) {
  const Session s = Session::Fresh("KORVU", "7", "tok");
  EXPECT_EQ(s.balance, 100000);
  EXPECT_EQ(s.bet, 2);
  EXPECT_EQ(s.fg_count, 0);
  EXPECT_EQ(s.spin_type, 0);
  EXPECT_EQ(s.token, "tok");
  EXPECT_EQ(s.data, "");
  EXPECT_EQ(s.is_add_balance, "1");
  EXPECT_EQ(s.GetBalance(), 100000);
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
  EXPECT_TRUE(std::signbit(back->real_balance)) << "-0 stays -0";
  EXPECT_EQ(std::bit_cast<uint64_t>(back->balance), std::bit_cast<uint64_t>(s.balance));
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

  Session nan = s;
  nan.bet = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(DecodeSession(EncodeSession(nan))->bet));
}

// A record whose history text lacks its last byte (its length says so, so the record is whole).
std::string HistoryCutShort() {
  Session s = Sample();
  s.history.pop_back();
  return EncodeSession(s);
}

// The market terms of version 3, when they are a session of no market's: a length and nine
// 8-byte numbers.
constexpr size_t kEmptyMarketBytes = 4 + 9 * 8;

TEST(SessionTest, SecondVersionRecordsAreReadAsSessionsOfNoMarket) {
  Session s = Sample();
  s.market = MarketTerms{};
  std::string v2 = EncodeSession(s);
  v2.resize(v2.size() - kEmptyMarketBytes);
  v2[0] = 2;
  const std::optional<Session> back = DecodeSession(v2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodeSession(*back), EncodeSession(s));
  EXPECT_EQ(back->market, MarketTerms{});
  EXPECT_EQ(back->market.feature_buy, 1);
}

TEST(SessionTest, FirstVersionRecordsAreStillRead) {
  Session s = Sample();
  s.last_order_ms = 0;
  s.audit_head.clear();
  s.history.clear();
  s.market = MarketTerms{};
  // Version 1 is version 2 without its last three fields (8 + 4 + 4 bytes when empty).
  std::string v1 = EncodeSession(s);
  v1.resize(v1.size() - 16 - kEmptyMarketBytes);
  v1[0] = 1;
  const std::optional<Session> back = DecodeSession(v1);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodeSession(*back), EncodeSession(s));
  EXPECT_EQ(back->data, s.data);
  EXPECT_TRUE(back->history.empty());
}

TEST(SessionTest, TheMemoryStoreKeepsEveryField) {
  Session s = Sample();
  s.real_balance = 0;  // a cell never turns 0 into -0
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
      {"unknown version", std::string(1, '\x04') + good.substr(1)},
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

TEST(SessionTest, StoredAmountsFollowTheCells) {
  const struct {
    double start, x;
  } cases[] = {{0, 0.1 + 0.2}, {0, 5e-10}, {0, -5e-10}, {0, 2.5e-10}, {0, -0.0}, {1, 2.0000000005}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    double amount = c.start;
    StoreAmount(amount, c.x);
    Slot slot("KORVU", "1");
    slot.SpinBalance.Set(c.start);
    slot.SpinBalance.Set(c.x);
    EXPECT_EQ(std::bit_cast<uint64_t>(amount), std::bit_cast<uint64_t>(slot.SpinBalance.Get()));
  }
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
    EXPECT_EQ(l.value.balance, 100000);
    l.value.balance = 5;
    l.value.data = "{}";
    ASSERT_EQ(store.Save(*l.hold, l.value), SessionStore::Result::kOk);
  }
  auto slot = table.GetSlot("KORVU", "100001");
  EXPECT_EQ(slot->Balance.Get(), 5);
  EXPECT_EQ(slot->Data.Get(), "{}");
  EXPECT_EQ(store.Load("KORVU", "100001", "tok").value.balance, 5);
  EXPECT_EQ(table.Size(), 1u);
}

}  // namespace
}  // namespace korvu::player
