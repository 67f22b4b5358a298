/*
 * Plays spins through SpinLogicRealAxis and checks the reply, the round document in it and the
 * state carried to the next spin. Most tests script the random numbers, and Keep stores the
 * reply's document, free-spin count and status in the session, from which RoundOf builds the next
 * input. The script has to follow the draw order: for an ordinary spin one number, the board, then
 * nine numbers if free spins are awarded. The last two tests use the engine's streams and seeded
 * sources instead, and the final one compares playing from the kept document with decoding its
 * text.
 */
#include "engine/round_driver.h"

#include <gtest/gtest.h>

#include "log/logger.h"
#include "mini_game.h"
#include "engine/game_files.h"
#include "util/float.h"

namespace korvu::engine {
namespace {

// Keeps a spin's round state in the session, as the spin handler does.
inline spin::SpinLogicRet Keep(player::Session& s, RoundStep step) {
  s.data = step.ret.data();
  s.fg_count = step.ret.fgcount();
  s.status = step.ret.status();
  // A finished free game puts the selection back to -1; other steps leave it alone.
  if (step.freeGameEnded) s.select = -1;
  // The memo belongs to the text stored above, so both must come from the same step. The reply is
  // moved out last, after its fields have been copied.
  s.memo = std::move(step.memo);
  return std::move(step.ret);
}

using testing::ScriptedRandom;

class Capture : public log::Writer {
 public:
  // Holds a reference, so the list must outlive the logger that owns this writer.
  explicit Capture(std::vector<std::string>& lines) : lines_(lines) {}
  std::string Write(std::string_view entry) override {
    lines_.emplace_back(entry);
    return "";
  }

 private:
  std::vector<std::string>& lines_;
};

// Each test gets a seeded engine and a fresh session. Spin writes back to slot_, so consecutive
// calls continue one round; a test that needs another starting point sets the fields of slot_
// first.
class RoundDriverTest : public ::testing::Test {
 protected:
  RoundDriverTest() : engine_(testing::MiniTables(), 1), slot_(player::Session::Fresh("KORVU", "u1", "")) {}

  void SetUp() override {
    std::vector<log::Sink> sinks;
    sinks.push_back(
        log::Sink{log::Level::kDebug, log::EncoderKind::kPlain, std::make_unique<Capture>(lines_)});
    previous_ = log::SetLog(std::make_unique<log::Logger>(std::move(sinks), 0));
  }
  // Putting the earlier logger back also releases the capturing one while lines_ still exists.
  void TearDown() override { log::SetLog(std::move(previous_)); }

  // One request as the spin handler makes it, storing the result in the session.
  spin::SpinLogicRet Spin(IRandom& random, double bet = 1, int stype = 0) {
    spin::SpinLogicReq req;
    req.set_bet(bet);
    req.set_stype(stype);
    req.set_randomtype(2);
    // The spin is played to its end before Keep overwrites any session field.
    return Keep(slot_, SpinLogicRealAxis(engine_, RoundOf(slot_), req, random));
  }

  static CustomData Doc(const spin::SpinLogicRet& ret) {
    CustomData doc;
    // UnmarshalJSON returns an error text, so an empty string means the document was read.
    EXPECT_EQ(doc.UnmarshalJSON(ret.data()), "");
    return doc;
  }

  static ImagesItem Image(const spin::SpinLogicRet& ret) {
    // The spin list is {"si":[image]}; read the image back through a round document.
    const std::string& list = ret.spinlist();
    EXPECT_EQ(list.rfind(R"({"si":[)", 0), 0u);
    CustomData doc;
    // Skips the six characters before the opening bracket and drops the closing brace, which
    // leaves the bracketed image list to stand as SpinImage.
    EXPECT_EQ(doc.UnmarshalJSON(R"({"SpinImage":)" + list.substr(6, list.size() - 7) + "}"), "");
    EXPECT_EQ(doc.SpinImage->size(), 1u);
    return *(*doc.SpinImage)[0];
  }

  Engine engine_;
  player::Session slot_;
  std::vector<std::string> lines_;
  std::unique_ptr<log::Logger> previous_;
};

TEST_F(RoundDriverTest, ExampleTableOfAFreeGame) {
  ScriptedRandom random;
  // Awarding base spin: block 1 wins 1.5 and shows three scatters; draws 1,1,1,0,... award 3.
  random.Push(0.5);
  random.PushBoard({1, 1, 1, 1, 1});
  // The nine draws are summed to give the award: 1 + 1 + 1 = 3 free spins.
  random.PushAll({1, 1, 1, 0, 0, 0, 0, 0, 0});
  // Free spins on blocks 0 (no win), 1 (wins 2), 2 (wins 0.5).
  for (int block : {0, 1, 2}) {
    random.Push(0.5);
    random.PushBoard({block, block, block, block, block});
  }
  // win and sstw cover one spin, while total and totalWin accumulate: 1.5, 1.5, 3.5, 4. The spin
  // that uses up the last free spin sets tw back to 0 and empties the image list, but totalWin
  // keeps the 4.
  const struct {
    const char* name;
    double win;
    int32_t fgCount;
    int64_t imageFreeSpins;
    double tumble, total;
    double tw, sstw, totalWin;
    size_t spinImages;
  } rows[] = {
      {"awarding base spin", 1.5, 3, 3, 0, 1.5, 1.5, 1.5, 1.5, 1},
      {"free spin 1", 0, 2, 2, 0, 1.5, 1.5, 0, 1.5, 1},
      {"free spin 2", 2, 1, 1, 2, 3.5, 3.5, 2, 3.5, 1},
      {"free spin 3", 0.5, 0, 0, 0.5, 4, 0, 0.5, 4, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const spin::SpinLogicRet ret = Spin(random);
    EXPECT_EQ(ret.win(), row.win);
    EXPECT_EQ(ret.fgcount(), row.fgCount);
    EXPECT_EQ(ret.status(), 1);
    const ImagesItem img = Image(ret);
    EXPECT_EQ(img.FreeSpins, row.imageFreeSpins);
    EXPECT_EQ(img.TumbleWinGold, row.tumble);
    EXPECT_EQ(img.TotalWinGold, row.total);
    const CustomData doc = Doc(ret);
    EXPECT_EQ(doc.Tw, row.tw);
    EXPECT_EQ(doc.Sstw, row.sstw);
    EXPECT_EQ(doc.TotalWin, row.totalWin);
    ASSERT_TRUE(doc.SpinImage.has_value());
    EXPECT_EQ(doc.SpinImage->size(), row.spinImages);
    EXPECT_EQ(doc.ScatterNum, 1);
  }
  EXPECT_EQ(slot_.select, -1);
  EXPECT_EQ(slot_.status, 1);
  // An empty script shows that the four spins used every number prepared for them, including all
  // nine of the award.
  EXPECT_EQ(random.Left(), 0u);
}

TEST_F(RoundDriverTest, DocumentExampleIsWrittenByTheDriver) {
  ScriptedRandom random;
  random.Push(0.5);
  random.PushBoard({0, 0, 0, 0, 0});
  // These add up to 11, which is both the image's freeSpins and the reply's count; the single
  // draws are written out in freeSpinsSeq.
  random.PushAll({1, 1, 2, 1, 1, 1, 2, 1, 1});
  const spin::SpinLogicRet ret = Spin(random);
  // Compared as text, so member order and number format matter too. The line pays 2.5 with
  // multiplier 5, hence winGold 12.5, and the 12s on reels 1, 3 and 5 bring the award.
  const std::string image =
      R"({"cards":[[7,3,12],[7,14,5],[15,12,9],[2,3,9],[12,8,10]],"winGold":12.5,"tumbleWinGold":0,)"
      R"("freeGold":2,"freeSpins":11,"gainedFreeSpins":11,"wonFreeSpins":true,"winCards":[[0,0],[1,0],[2,0]],)"
      R"("mul":1,"freeMul":1,"totalWinGold":12.5,"winCombo":[{"winPos":[{"x":0,"y":0},{"x":1,"y":0},{"x":2,"y":0}],)"
      R"("line":2,"winGold":2.5,"mul":5,"count":3}],"maxWin":false,"freeSpinsSeq":[1,1,2,1,1,1,2,1,1],"isFree":false})";
  EXPECT_EQ(ret.spinlist(), R"({"si":[)" + image + "]}");
  EXPECT_EQ(ret.data(), R"({"Tw":12.5,"Sstw":12.5,"Fsci":0,"Fsmi":0,"SpinImage":[)" + image +
                            R"(],"scatterNum":1,"HitRateType":0,"FreeTimeType":0,"NewTypeNum":0,)"
                            R"("AxleIndex":0,"totalWin":12.5,"Idx":0})");
  EXPECT_EQ(ret.fgcount(), 11);
  EXPECT_EQ(ret.win(), 12.5);
  EXPECT_EQ(ret.mul(), 12.5);
}

TEST_F(RoundDriverTest, BetScalesAmountsAndMul) {
  ScriptedRandom random;
  random.Push(0.5);
  random.PushBoard({0, 0, 0, 0, 0});
  random.PushAll({0, 0, 0, 0, 0, 0, 0, 0, 0});  // an award of 0 spins
  const spin::SpinLogicRet ret = Spin(random, 0.2);
  // Amounts scale with the bet: 12.5 * 0.2 = 2.5, the line's 2.5 becomes 0.5 and the freeGold of 2
  // becomes 0.4. mul is the win divided by the bet, 2.5 / 0.2 = 12.5, so it is the same as at bet
  // 1.
  EXPECT_EQ(ret.win(), 2.5);
  EXPECT_EQ(ret.mul(), 12.5);
  const ImagesItem img = Image(ret);
  EXPECT_EQ((*img.WinCombo)[0].WinGold, 0.5);
  EXPECT_EQ(img.FreeGold, 0.4);
}

TEST_F(RoundDriverTest, StateCarriedAndCorruptDocuments) {
  // Carried members come back; the request's fgCount and data are ignored; a base spin
  // without award changes only Sstw.
  slot_.data = (
      R"({"Tw":0,"Fsci":3,"Fsmi":4,"HitRateType":5,"FreeTimeType":6,"NewTypeNum":7,"AxleIndex":8,"Idx":9,"totalWin":2})");
  ScriptedRandom random;
  random.Push(0.5);
  random.PushBoard({2, 2, 2, 2, 2});
  spin::SpinLogicReq req;
  req.set_bet(1);
  req.set_fgcount(5);
  req.set_data("{}");
  // The result is not passed to Keep, so slot_ stays as the test set it.
  const spin::SpinLogicRet ret = SpinLogicRealAxis(engine_, RoundOf(slot_), req, random).ret;
  EXPECT_EQ(ret.fgcount(), 0);
  // SpinImage and scatterNum were absent from the stored text and are written as null and 0.
  EXPECT_EQ(ret.data(),
            R"({"Tw":0,"Sstw":0,"Fsci":3,"Fsmi":4,"SpinImage":null,"scatterNum":0,"HitRateType":5,)"
            R"("FreeTimeType":6,"NewTypeNum":7,"AxleIndex":8,"totalWin":2,"Idx":9})");
  EXPECT_TRUE(lines_.empty());

  slot_.data = "not json";
  random.Push(0.5);
  random.PushBoard({2, 2, 2, 2, 2});
  const spin::SpinLogicRet after = SpinLogicRealAxis(engine_, RoundOf(slot_), req, random).ret;
  // The first half logged nothing, so this entry comes from the unreadable text. The spin still
  // completes and writes a new document.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("unmarshal customData error"), std::string::npos);
  EXPECT_FALSE(after.data().empty());
}

TEST_F(RoundDriverTest, StickyWildsEndWithTheFreeGame) {
  // A free game of one spin that lands a 14; the next free game starts without it.
  slot_.fg_count = 2;
  ScriptedRandom random;
  random.Push(0.5);
  random.PushBoard({0, 0, 4, 0, 0});
  spin::SpinLogicRet ret = Spin(random);
  // The entry holds card value, reel and row, counted from 0: the 14 landed on the third reel in
  // row 1.
  EXPECT_EQ(Doc(ret).StickyWilds, (std::vector<StickyWildInfo>{{14, 2, 1}}));
  // The count goes from 2 to 1 on the first spin and to 0 on this one, which ends the free game
  // and drops the sticky list from the document.
  random.Push(0.5);
  random.PushBoard({0, 0, 0, 0, 0});
  ret = Spin(random);
  EXPECT_EQ(ret.fgcount(), 0);
  EXPECT_EQ(ret.data().find("stickyWilds"), std::string::npos);
  EXPECT_EQ(slot_.select, -1);
  EXPECT_EQ(slot_.status, 0) << "no award in this session: ScatterNum is 0";
}

TEST_F(RoundDriverTest, PurchaseOutsideAFreeGame) {
  ScriptedRandom random;
  // A purchase has no opening 0.5 draw: the board comes first, then the three scatter rows, then
  // the nine award draws, here 9 * 1 = 9 spins.
  random.PushBoard({2, 2, 2, 2, 2});  // the board the no-win board starts from
  random.PushAll({0, 0, 0});          // rows of the scatters on reels 1, 3 and 5
  random.PushAll({1, 1, 1, 1, 1, 1, 1, 1, 1});
  const spin::SpinLogicRet ret = Spin(random, 1, 2);
  EXPECT_EQ(ret.win(), 0);
  EXPECT_EQ(ret.fgcount(), 9);
  EXPECT_EQ(ret.status(), 1);
  const CustomData doc = Doc(ret);
  EXPECT_EQ(doc.ScatterNum, 1);
  EXPECT_EQ(doc.SpinImage->size(), 1u);
  EXPECT_EQ(random.Left(), 0u);
}

TEST_F(RoundDriverTest, PurchaseDuringAFreeGame) {
  slot_.fg_count = 2;
  slot_.data = (
      R"({"Tw":3,"SpinImage":[null],"scatterNum":1,"stickyWilds":[{"cardValue":14,"x":1,"y":1}],"totalWin":3})");
  ScriptedRandom random;
  random.PushBoard({2, 2, 2, 2, 2});
  random.PushAll({0, 0, 0});
  random.PushAll({1, 1, 1, 1, 1, 1, 1, 1, 1});
  const spin::SpinLogicRet ret = Spin(random, 1, 2);
  // The award replaces the two spins that were left instead of adding to them: 9 - 1 = 8, not 2 +
  // 9 - 1 = 10.
  EXPECT_EQ(ret.fgcount(), 8) << "nine awarded, one of them played now";
  EXPECT_EQ(Image(ret).FreeSpins, 8);
  const CustomData doc = Doc(ret);
  // The purchased board wins nothing, so both sums stay at 3, while the scatter count goes from 1
  // to 2.
  EXPECT_EQ(doc.Tw, 3);
  EXPECT_EQ(doc.TotalWin, 3);
  EXPECT_EQ(doc.ScatterNum, 2);
  ASSERT_EQ(doc.SpinImage->size(), 2u);
  // The null entry of the stored list keeps its place and the new image is appended after it.
  EXPECT_FALSE((*doc.SpinImage)[0].has_value());
  EXPECT_TRUE((*doc.SpinImage)[1].has_value());
  EXPECT_EQ(doc.StickyWilds, (std::vector<StickyWildInfo>{{14, 1, 1}}));
}

TEST_F(RoundDriverTest, ServerStreamsPlayARound) {
  // The three-argument form draws from the registry's streams.
  engine_.InitRandom();
  spin::SpinLogicReq req;
  req.set_bet(1);
  req.set_randomtype(2);
  for (int i = 0; i < 50; ++i) {
    spin::SpinLogicRet ret = Keep(slot_, SpinLogicRealAxis(engine_, RoundOf(slot_), req));
    // The draws cannot be predicted here, so a property is checked: a win that is already rounded
    // does not change when rounded again.
    EXPECT_EQ(ret.win(), util::RoundToBillionth(ret.win()));
  }
  // A stored document that failed to decode, or a missing stream set, would have left an entry.
  EXPECT_TRUE(lines_.empty());
}

TEST(RoundDriverMemo, KeptDocumentPlaysExactlyLikeTheStoredText) {
  // The session keeps the document the last spin wrote, to skip decoding its text. Two
  // players draw the same numbers; one has the kept document dropped before every spin and
  // so always decodes the text. Every result must match, across free games, sticky wilds
  // and purchases. Each has an engine of its own, since the purchase board also draws
  // from the engine's process-wide generator.
  const std::string dir = std::string(KORVU_SOURCE_DIR) + "/config/korvu";
  const Engine engine_kept(LoadGameTables(dir), 7), engine_decoded(LoadGameTables(dir), 7);
  player::Session kept = player::Session::Fresh("KORVU", "kept", ""),
                  decoded = player::Session::Fresh("KORVU", "decoded", "");
  // Equal seeds keep the two sides in step only while both take the same number of draws, so one
  // extra draw on either side shows up as a mismatch on later spins.
  SeededRandom random_kept(2026), random_decoded(2026);
  auto spin = [](const Engine& engine, player::Session& slot, IRandom& random, int stype) {
    spin::SpinLogicReq req;
    req.set_bet(2);
    req.set_stype(stype);
    return Keep(slot, SpinLogicRealAxis(engine, RoundOf(slot), req, random));
  };
  int free_spins = 0;
  for (int i = 0; i < 4000; ++i) {
    // Every 500th spin is a purchase unless a free game is running. The choice is read from one
    // session and used for both, so the two requests are identical.
    const int stype = i % 500 == 0 && kept.fg_count == 0 ? 2 : 0;
    decoded.memo.reset();
    const spin::SpinLogicRet a = spin(engine_kept, kept, random_kept, stype);
    const spin::SpinLogicRet b = spin(engine_decoded, decoded, random_decoded, stype);
    ASSERT_EQ(a.data(), b.data()) << "spin " << i;
    ASSERT_EQ(a.spinlist(), b.spinlist()) << "spin " << i;
    ASSERT_EQ(a.win(), b.win()) << "spin " << i;
    ASSERT_EQ(a.fgcount(), b.fgcount()) << "spin " << i;
    ASSERT_EQ(a.status(), b.status()) << "spin " << i;
    ASSERT_EQ(a.mul(), b.mul()) << "spin " << i;
    // Counts spins that leave free spins still to play.
    free_spins += a.fgcount() > 0;
  }
  EXPECT_GT(free_spins, 100) << "the run must cover free games";
  // With no memo here, the run would only have compared decoding with decoding.
  ASSERT_NE(kept.memo, nullptr);

  // A document stored by anyone else is decoded, not taken from the memo.
  kept.data = (R"({"Tw":0,"Sstw":0,"Fsci":77,"NewTypeNum":5})");
  // The memo of the last spin is still in the session but no longer matches the replaced text.
  // With the count at 0 this is a base spin, which carries Fsci 77 and NewTypeNum 5 over from that
  // text.
  kept.fg_count = 0;
  SeededRandom random(1);
  const spin::SpinLogicRet ret = spin(engine_kept, kept, random, 0);
  CustomData doc;
  ASSERT_EQ(doc.UnmarshalJSON(ret.data()), "");
  EXPECT_EQ(doc.Fsci, 77) << ret.data();
  EXPECT_EQ(doc.NewTypeNum, 5) << ret.data();
}

}  // namespace
}  // namespace korvu::engine
