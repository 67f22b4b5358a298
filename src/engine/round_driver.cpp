#include "engine/round_driver.h"

#include <typeinfo>
#include <utility>

#include "engine/spin_list.h"
#include "log/logger.h"
#include "util/float.h"
#include "util/money.h"

namespace korvu::engine {
namespace {

// The bet the driver was given, in billionths. The handler gives the stored bet, at most
// util::kMaxBetNanos, which the double carries to the billionth; anything else pays nothing.
int64_t BetNanos(double bet) { return util::NanosOf(bet).value_or(0); }

// The round document of a session as the last spin wrote it, with the text stored for it.
struct RoundMemo final : player::Memo {
  std::string text;
  CustomData doc;
};

// The memo's document when it stands for `data`; null otherwise.
RoundMemo* MemoFor(const std::shared_ptr<player::Memo>& memo, std::string_view data) {
  if (memo == nullptr) return nullptr;
  const player::Memo& kept = *memo;
  if (typeid(kept) != typeid(RoundMemo)) return nullptr;  // cheaper than dynamic_cast
  auto* round = static_cast<RoundMemo*>(memo.get());
  return round->text == data ? round : nullptr;
}

// 1. The stored round document, as the last spin left it when the text is still the one it
// wrote, which spares decoding it again. A memo nobody else holds is taken over whole, and
// becomes this spin's memo: its text keeps its room, so the next document costs no
// allocation. Returns the memo to fill.
std::shared_ptr<RoundMemo> TakeDocument(RoundInput& round, CustomData& doc) {
  RoundMemo* kept = MemoFor(round.memo, round.data);
  if (kept != nullptr && round.memo.use_count() == 1) {
    doc = std::move(kept->doc);
    return std::static_pointer_cast<RoundMemo>(std::move(round.memo));
  }
  if (kept != nullptr) {
    doc = kept->doc;
  } else if (!round.data.empty() && !doc.UnmarshalJSON(round.data).empty()) {
    log::Log().Errorf("unmarshal customData error");
  }
  round.memo.reset();
  return std::make_shared<RoundMemo>();
}

// 4. The spin back into the document. The image record is built only when the document
// keeps it, which is when free spins are awarded.
void CarryIntoDocument(const Engine& engine, const RoundState& state, const StepOutcome& step,
                       bool purchase, const SpinResult& img, CustomData& doc) {
  doc.Tw = state.tw;
  doc.Sstw = state.sstw;
  doc.ScatterNum = state.scatterNum;
  doc.TotalWin = state.totalWin;
  if (step.isFree) {
    if (step.endedFreeGame) {
      doc.StickyWilds.emplace();  // a later free game starts without these wilds
    } else if (!purchase) {
      doc.StickyWilds = FromStickyGrid(state.sticky);
    }
    if (step.isTriggerFree) {
      if (!doc.SpinImage) doc.SpinImage.emplace();
      doc.SpinImage->emplace_back(ToImagesItem(engine.Play(), img));
    }
    if (step.endedFreeGame && doc.SpinImage && !doc.SpinImage->empty()) {
      doc.SpinImage->erase(doc.SpinImage->begin());
    }
  } else if (step.isTriggerFree) {
    doc.SpinImage.emplace().emplace_back(ToImagesItem(engine.Play(), img));
  }
}

}  // namespace

RoundInput RoundOf(player::Session& s) {
  return RoundInput{s.data, s.fg_count, s.status, std::move(s.memo)};
}

RoundStep SpinLogicRealAxis(const Engine& engine, RoundInput round, const spin::SpinLogicReq& in) {
  RoundStep out;
  SpinLogicRealAxis(engine, std::move(round), in, out);
  return out;
}

RoundStep SpinLogicRealAxis(const Engine& engine, RoundInput round, const spin::SpinLogicReq& in,
                            IRandom& random) {
  RoundStep out;
  SpinLogicRealAxis(engine, std::move(round), in, random, out);
  return out;
}

void SpinLogicRealAxis(const Engine& engine, RoundInput round, const spin::SpinLogicReq& in,
                       RoundStep& out) {
  Random random(engine.Streams(), in.ops(), in.istest(),
                in.randomtype() == 2 || in.randomtype() == 3);
  SpinLogicRealAxis(engine, std::move(round), in, random, out);
}

void SpinLogicRealAxis(const Engine& engine, RoundInput round, const spin::SpinLogicReq& in,
                       IRandom& random, RoundStep& out) {
  spin::SpinLogicRet& ret = out.ret;
  ret.Clear();  // keeps the room of its texts
  out.freeGameEnded = false;
  out.memo.reset();
  CustomData doc;
  std::shared_ptr<RoundMemo> memo = TakeDocument(round, doc);

  // 2. The round state it carries, with the session's count and status.
  RoundState state;
  state.fgCount = static_cast<int32_t>(round.fgCount);
  state.status = static_cast<int32_t>(round.status);
  state.scatterNum = doc.ScatterNum;
  state.tw = doc.Tw;
  state.sstw = doc.Sstw;
  state.totalWin = doc.TotalWin;
  state.sticky = ToStickyGrid(doc.StickyWilds);

  // 3. Play the spin on the core rules; the spin list is written from the core image.
  const bool purchase = in.stype() == 2;
  SpinResult img;
  const StepOutcome step =
      PlayStep(engine.Play(), random, engine.randPro(), state, purchase, in.bet(), img, BetNanos(in.bet()));
  AppendSpinList(*ret.mutable_spinlist(), engine.Play(), img);
  CarryIntoDocument(engine, state, step, purchase, img, doc);
  out.freeGameEnded = step.isFree && step.endedFreeGame;

  // 5. The result; the status of a free game that ended after an award is already 1 here.
  // The document is written into the memo's text, then copied to the reply.
  ret.set_fgcount(state.fgCount);
  memo->text.clear();
  doc.AppendJSON(memo->text);
  ret.set_data(memo->text);
  ret.set_status(state.status);
  ret.set_mul(util::RoundToBillionth(doc.Sstw / in.bet()));
  ret.set_win(step.win);
  out.winNanos = step.winNanos;

  // Kept for the next spin, which finds it only if the caller stores this text as Data.
  memo->doc = std::move(doc);
  out.memo = std::move(memo);
}

}  // namespace korvu::engine
