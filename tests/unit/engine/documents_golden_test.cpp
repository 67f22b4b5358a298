// The documents' bytes over many played rounds, against a plain reference writer: the
// writer as it was before it wrote through JsonOut (one std::string append per piece). The
// spin list written straight from the core image must equal the one written from records.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "engine/documents.h"
#include "engine/round_driver.h"
#include "engine/spin_list.h"
#include "engine/game_files.h"

namespace korvu::engine {
namespace {

// The shipped game, built once.
const Engine& Shipped() {
  static const Engine* engine =
      new Engine(LoadGameTables(std::string(KORVU_SOURCE_DIR) + "/config/korvu"), 7);
  return *engine;
}

namespace ref {

void Float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v >= 0 && v <= 9 && v == static_cast<double>(static_cast<int>(v)) && !std::signbit(v)) {
    out += static_cast<char>('0' + static_cast<int>(v));
    return;
  }
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general).ptr);
}

void Write(std::string& out, int64_t v) { out += std::to_string(v); }
void Write(std::string& out, bool v) { out += v ? "true" : "false"; }
void Write(std::string& out, const CardPos& v) {
  out += "{\"x\":" + std::to_string(v.X) + ",\"y\":" + std::to_string(v.Y) + "}";
}
void Write(std::string& out, const StickyWildInfo& v) {
  out += "{\"cardValue\":" + std::to_string(v.CardValue) + ",\"x\":" + std::to_string(v.X) +
         ",\"y\":" + std::to_string(v.Y) + "}";
}
void Write(std::string& out, const WinCombo& v);
void Write(std::string& out, const ImagesItem& v);
template <typename T>
void Write(std::string& out, const std::optional<T>& v);

template <typename T>
void Write(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    Write(out, list[i]);
  }
  out += ']';
}
template <typename T>
void Write(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
    return;
  }
  Write(out, *v);
}

void Write(std::string& out, const WinCombo& v) {
  out += "{\"winPos\":";
  Write(out, v.WinPos);
  out += ",\"line\":" + std::to_string(v.Line) + ",\"winGold\":";
  Float(out, v.WinGold);
  out += ",\"mul\":" + std::to_string(v.Mul) + ",\"count\":" + std::to_string(v.Count) + "}";
}

void Write(std::string& out, const ImagesItem& v) {
  out += "{\"cards\":";
  Write(out, v.Cards);
  out += ",\"winGold\":";
  Float(out, v.WinGold);
  out += ",\"tumbleWinGold\":";
  Float(out, v.TumbleWinGold);
  out += ",\"freeGold\":";
  Float(out, v.FreeGold);
  out += ",\"freeSpins\":" + std::to_string(v.FreeSpins);
  out += ",\"gainedFreeSpins\":" + std::to_string(v.GainedFreeSpins) + ",\"wonFreeSpins\":";
  Write(out, v.WonFreeSpins);
  out += ",\"winCards\":";
  Write(out, v.WinCards);
  out += ",\"mul\":" + std::to_string(v.Mul) + ",\"freeMul\":";
  Float(out, v.FreeMul);
  out += ",\"totalWinGold\":";
  Float(out, v.TotalWinGold);
  out += ",\"winCombo\":";
  Write(out, v.WinCombo);
  out += ",\"maxWin\":";
  Write(out, v.MaxWin);
  out += ",\"freeSpinsSeq\":";
  Write(out, v.FreeSpinsSeq);
  out += ",\"isFree\":";
  Write(out, v.IsFree);
  out += '}';
}

std::string SpinList(const ImagesItem& image) {
  std::string out = "{\"si\":[";
  Write(out, image);
  return out + "]}";
}

std::string Round(const CustomData& v) {
  std::string out = "{\"Tw\":";
  Float(out, v.Tw);
  out += ",\"Sstw\":";
  Float(out, v.Sstw);
  out += ",\"Fsci\":" + std::to_string(v.Fsci) + ",\"Fsmi\":" + std::to_string(v.Fsmi);
  out += ",\"SpinImage\":";
  Write(out, v.SpinImage);
  out += ",\"scatterNum\":" + std::to_string(v.ScatterNum);
  out += ",\"HitRateType\":" + std::to_string(v.HitRateType);
  out += ",\"FreeTimeType\":" + std::to_string(v.FreeTimeType);
  out += ",\"NewTypeNum\":" + std::to_string(v.NewTypeNum);
  out += ",\"AxleIndex\":" + std::to_string(v.AxleIndex);
  if (v.StickyWilds && !v.StickyWilds->empty()) {
    out += ",\"stickyWilds\":";
    Write(out, *v.StickyWilds);
  }
  out += ",\"totalWin\":";
  Float(out, v.TotalWin);
  out += ",\"Idx\":" + std::to_string(v.Idx) + "}";
  return out;
}

}  // namespace ref

// Core images of many seeds, base, free and purchase steps at several bets: the spin list
// from the core image, the one from its record through the library writer, and the
// reference's, all equal.
TEST(DocumentsGoldenTest, SpinListFromTheCoreImageEqualsTheRecordsWriter) {
  const Engine& engine = Shipped();
  const double bets[] = {1, 0.2, 2.5, 0.001, 1234.56789, 1e-7, 3e6};
  int wins = 0;
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    SeededRandom random(seed);
    ProGenerator pro(seed);
    RoundState state;
    for (int step = 0; step < 40; ++step) {
      const bool purchase = state.fgCount == 0 && step % 13 == 5;
      const double bet = bets[(seed + static_cast<uint64_t>(step)) % std::size(bets)];
      SpinResult img;
      PlayStep(engine.Play(), random, pro, state, purchase, bet, img);
      if (img.lineCount > 0) ++wins;
      const ImagesItem record = ToImagesItem(engine.Play(), img);
      const std::string expected = ref::SpinList(record);
      std::string direct = "kept:";
      AppendSpinList(direct, engine.Play(), img);
      Images list;
      list.Si.emplace().emplace_back(record);
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      ASSERT_EQ(direct, "kept:" + expected);
      ASSERT_EQ(list.MarshalJSON(), expected);
    }
  }
  EXPECT_GT(wins, 1000);  // the lines, their positions and amounts were exercised
}

// Round documents as the driver writes them over whole games (free games with their images
// and sticky wilds included): each equals the reference's text of what it decodes to.
TEST(DocumentsGoldenTest, RoundDocumentsEqualTheReferenceOverManyGames) {
  const Engine& engine = Shipped();
  int with_images = 0, with_sticky = 0;
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    SeededRandom random(seed);
    player::Session s = player::Session::Fresh("KORVU", "u1", "");
    for (int step = 0; step < 60; ++step) {
      spin::SpinLogicReq req;
      req.set_bet(step % 3 == 0 ? 0.3 : 1);
      req.set_stype(s.fg_count == 0 && step % 17 == 3 ? 2 : 0);
      RoundStep out = SpinLogicRealAxis(engine, RoundOf(s), req, random);
      CustomData doc;
      ASSERT_EQ(doc.UnmarshalJSON(out.ret.data()), "");
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      ASSERT_EQ(out.ret.data(), ref::Round(doc));
      ASSERT_EQ(doc.MarshalJSON(), out.ret.data());
      if (doc.SpinImage && !doc.SpinImage->empty()) ++with_images;
      if (doc.StickyWilds && !doc.StickyWilds->empty()) ++with_sticky;
      s.data = out.ret.data();
      s.fg_count = out.ret.fgcount();
      s.status = out.ret.status();
      s.memo = std::move(out.memo);
    }
  }
  EXPECT_GT(with_images, 100);
  EXPECT_GT(with_sticky, 10);
}

}  // namespace
}  // namespace korvu::engine
