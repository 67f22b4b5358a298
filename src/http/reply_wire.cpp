#include "http/reply_wire.h"

#include "game/bet_info.h"
#include "korvu_pb/reply_wire.pb.h"

namespace korvu::http {
namespace {

// The bet table's field as its wire bytes (tag, length, text), encoded once: the table is
// the same in every reply and is most of its bytes.
const std::string& BetInfoField() {
  static const std::string field = [] {
    slot_wire::GetInfoRet only;
    only.set_betinfo(game::BetInfo.data(), game::BetInfo.size());
    return only.SerializeAsString();
  }();
  return field;
}

}  // namespace

void EncodeGetInfoRet(slot::GetInfoRet& ret, std::string& out) {
  // Reused by the thread: their texts keep their room from one reply to the next. The
  // fields before the bet table go in `head`, those after it in `tail`: a message writes its
  // fields in the order of their numbers, so head, table and tail are the reply's bytes.
  thread_local slot_wire::GetInfoRet head, tail;
  head.Clear();
  tail.Clear();
  head.mutable_uid()->swap(*ret.mutable_uid());
  head.set_balance(ret.balance());
  head.set_freespcount(ret.freespcount());
  head.set_bet(ret.bet());
  head.set_buybonus(ret.buybonus());
  head.set_rate(ret.rate());
  head.mutable_currency()->swap(*ret.mutable_currency());
  if (ret.has_betoption()) {
    auto* to = head.mutable_betoption();
    auto* from = ret.mutable_betoption();
    to->mutable_betsize()->Swap(from->mutable_betsize());
    to->mutable_betmul()->Swap(from->mutable_betmul());
    to->mutable_betbase()->Swap(from->mutable_betbase());
  }
  head.mutable_pic()->swap(*ret.mutable_pic());
  const bool usual_table = ret.betinfo() == game::BetInfo;
  if (!usual_table) head.mutable_betinfo()->swap(*ret.mutable_betinfo());
  tail.mutable_customdata()->swap(*ret.mutable_customdata());
  tail.set_select(ret.select());
  tail.set_freetimes(ret.freetimes());
  tail.set_freebet(ret.freebet());
  // The market's rules (all absent for no market).
  tail.mutable_market()->swap(*ret.mutable_market());
  tail.set_minroundms(ret.minroundms());
  tail.set_maxstake(ret.maxstake());
  tail.set_nofeaturebuy(ret.nofeaturebuy());
  tail.set_realitycheckms(ret.realitycheckms());
  tail.set_realityduems(ret.realityduems());
  tail.set_showrtp(ret.showrtp());
  tail.set_rtp(ret.rtp());
  tail.set_quietsmallwins(ret.quietsmallwins());
  tail.set_sessionfigures(ret.sessionfigures());
  tail.set_sessionms(ret.sessionms());
  tail.set_sessionnet(ret.sessionnet());
  head.SerializeToString(&out);
  if (usual_table) out.append(BetInfoField());
  tail.AppendToString(&out);
}

}  // namespace korvu::http
