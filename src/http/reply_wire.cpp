#include "http/reply_wire.h"

#include "korvu_pb/reply_wire.pb.h"

namespace korvu::http {

void EncodeGetInfoRet(slot::GetInfoRet& ret, std::string& out) {
  // Reused by the thread: its texts keep their room from one reply to the next.
  thread_local slot_wire::GetInfoRet wire;
  wire.Clear();
  wire.mutable_uid()->swap(*ret.mutable_uid());
  wire.set_balance(ret.balance());
  wire.set_freespcount(ret.freespcount());
  wire.set_bet(ret.bet());
  wire.set_buybonus(ret.buybonus());
  wire.set_rate(ret.rate());
  wire.mutable_currency()->swap(*ret.mutable_currency());
  if (ret.has_betoption()) {
    auto* to = wire.mutable_betoption();
    auto* from = ret.mutable_betoption();
    to->mutable_betsize()->Swap(from->mutable_betsize());
    to->mutable_betmul()->Swap(from->mutable_betmul());
    to->mutable_betbase()->Swap(from->mutable_betbase());
  }
  wire.mutable_pic()->swap(*ret.mutable_pic());
  wire.mutable_betinfo()->swap(*ret.mutable_betinfo());
  wire.mutable_customdata()->swap(*ret.mutable_customdata());
  wire.set_select(ret.select());
  wire.set_freetimes(ret.freetimes());
  wire.set_freebet(ret.freebet());
  wire.SerializeToString(&out);
}

}  // namespace korvu::http
