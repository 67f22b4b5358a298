#include "engine/round_driver.h"

#include <typeinfo>

#include "log/logger.h"
#include "util/float.h"

namespace korvu::engine {
namespace {

// The round document of a session as the last spin wrote it, with the text stored for it.
struct RoundMemo final : player::Slot::Memo {
  std::string text;
  CustomData doc;
};

// Takes the session's memo when it stands for the stored text; null otherwise.
std::unique_ptr<RoundMemo> TakeRoundMemo(player::Slot& slot) {
  if (slot.memo == nullptr) return nullptr;
  const player::Slot::Memo& kept = *slot.memo;
  if (typeid(kept) != typeid(RoundMemo)) return nullptr;  // cheaper than dynamic_cast
  auto* memo = static_cast<RoundMemo*>(slot.memo.get());
  if (memo->text != slot.Data.Get()) return nullptr;
  slot.memo.release();
  return std::unique_ptr<RoundMemo>(memo);
}

}  // namespace

spin::SpinLogicRet SpinLogicRealAxis(const Engine& engine, player::Slot& slotLogic,
                                     const spin::SpinLogicReq& in) {
  Random random(engine.Streams(), in.ops(), in.istest(),
                in.randomtype() == 2 || in.randomtype() == 3);
  return SpinLogicRealAxis(engine, slotLogic, in, random);
}

spin::SpinLogicRet SpinLogicRealAxis(const Engine& engine, player::Slot& slotLogic,
                                     const spin::SpinLogicReq& in, IRandom& random) {
  spin::SpinLogicRet ret;

  // 1. The stored round document: as the last spin left it when the text is still the one
  // it wrote, which spares decoding it again.
  std::unique_ptr<RoundMemo> memo = TakeRoundMemo(slotLogic);
  CustomData doc;
  if (memo) {
    doc = std::move(memo->doc);
  } else if (!slotLogic.Data.Get().empty() && !doc.UnmarshalJSON(slotLogic.Data.Get()).empty()) {
    log::Log().Errorf("unmarshal customData error");
  }

  // 2. The round state it carries, with the session's count and status.
  RoundState state;
  state.fgCount = static_cast<int32_t>(slotLogic.FgCount.Get());
  state.status = static_cast<int32_t>(slotLogic.Status.Get());
  state.scatterNum = doc.ScatterNum;
  state.tw = doc.Tw;
  state.sstw = doc.Sstw;
  state.totalWin = doc.TotalWin;
  state.sticky = ToStickyGrid(doc.StickyWilds);

  // 3. Play the spin on the core rules.
  const bool purchase = in.stype() == 2;
  SpinResult img;
  const StepOutcome step =
      PlayStep(engine.Play(), random, engine.randPro(), state, purchase, in.bet(), img);
  std::vector<std::optional<ImagesItem>> images;
  images.emplace_back(ToImagesItem(engine.Play(), img));

  // 4. Back into the document.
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
      doc.SpinImage->insert(doc.SpinImage->end(), images.begin(), images.end());
    }
    if (step.endedFreeGame) {
      slotLogic.Select.Set(-1);
      if (doc.SpinImage && !doc.SpinImage->empty()) doc.SpinImage->erase(doc.SpinImage->begin());
      if (step.statusRaised) slotLogic.Status.Set(1);
    }
  } else if (step.isTriggerFree) {
    doc.SpinImage = images;
  }

  // 5. The result.
  ret.set_fgcount(state.fgCount);
  ret.set_spinlist(Images{images}.MarshalJSON());
  ret.set_data(doc.MarshalJSON());
  ret.set_status(state.status);
  ret.set_mul(util::ParseFloat64(doc.Sstw / in.bet()));
  ret.set_win(step.win);

  // Kept for the next spin, which finds it only if the caller stores this text as Data.
  if (!memo) memo = std::make_unique<RoundMemo>();
  memo->text = ret.data();
  memo->doc = std::move(doc);
  slotLogic.memo = std::move(memo);
  return ret;
}

}  // namespace korvu::engine
