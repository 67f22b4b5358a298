#include "engine/round_driver.h"

#include <iterator>
#include <typeinfo>
#include <utility>

#include "log/logger.h"
#include "util/float.h"

namespace korvu::engine {
namespace {

// The round document of a session as the last spin wrote it, with the text stored for it.
struct RoundMemo final : player::Memo {
  std::string text;
  CustomData doc;
};

// The memo's document when it stands for `data`; null otherwise.
const RoundMemo* MemoFor(const std::shared_ptr<player::Memo>& memo, std::string_view data) {
  if (memo == nullptr) return nullptr;
  const player::Memo& kept = *memo;
  if (typeid(kept) != typeid(RoundMemo)) return nullptr;  // cheaper than dynamic_cast
  const auto* round = static_cast<const RoundMemo*>(memo.get());
  return round->text == data ? round : nullptr;
}

}  // namespace

RoundInput RoundOf(player::Session& s) {
  return RoundInput{s.data, s.fg_count, s.status, std::move(s.memo)};
}

RoundStep SpinLogicRealAxis(const Engine& engine, RoundInput round, const spin::SpinLogicReq& in) {
  Random random(engine.Streams(), in.ops(), in.istest(),
                in.randomtype() == 2 || in.randomtype() == 3);
  return SpinLogicRealAxis(engine, std::move(round), in, random);
}

RoundStep SpinLogicRealAxis(const Engine& engine, RoundInput round, const spin::SpinLogicReq& in,
                            IRandom& random) {
  RoundStep out;
  spin::SpinLogicRet& ret = out.ret;

  // 1. The stored round document: as the last spin left it when the text is still the one
  // it wrote, which spares decoding it again. A memo nobody else holds is taken over.
  CustomData doc;
  if (const RoundMemo* kept = MemoFor(round.memo, round.data)) {
    if (round.memo.use_count() == 1) {
      doc = std::move(const_cast<RoundMemo*>(kept)->doc);
    } else {
      doc = kept->doc;
    }
  } else if (!round.data.empty() && !doc.UnmarshalJSON(round.data).empty()) {
    log::Log().Errorf("unmarshal customData error");
  }
  round.memo.reset();

  // 2. The round state it carries, with the session's count and status.
  RoundState state;
  state.fgCount = static_cast<int32_t>(round.fgCount);
  state.status = static_cast<int32_t>(round.status);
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
  // The spin list is written at once; its board then moves into the document if kept.
  Images spin_list;
  spin_list.Si.emplace().emplace_back(ToImagesItem(engine.Play(), img));
  ret.set_spinlist(spin_list.MarshalJSON());
  std::vector<std::optional<ImagesItem>>& images = *spin_list.Si;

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
      doc.SpinImage->insert(doc.SpinImage->end(), std::make_move_iterator(images.begin()),
                            std::make_move_iterator(images.end()));
    }
    if (step.endedFreeGame) {
      out.freeGameEnded = true;
      if (doc.SpinImage && !doc.SpinImage->empty()) doc.SpinImage->erase(doc.SpinImage->begin());
    }
  } else if (step.isTriggerFree) {
    doc.SpinImage = std::move(images);
  }

  // 5. The result; the status of a free game that ended after an award is already 1 here.
  ret.set_fgcount(state.fgCount);
  ret.set_data(doc.MarshalJSON());
  ret.set_status(state.status);
  ret.set_mul(util::ParseFloat64(doc.Sstw / in.bet()));
  ret.set_win(step.win);

  // Kept for the next spin, which finds it only if the caller stores this text as Data.
  auto memo = std::make_shared<RoundMemo>();
  memo->text = ret.data();
  memo->doc = std::move(doc);
  out.memo = std::move(memo);
  return out;
}

}  // namespace korvu::engine
