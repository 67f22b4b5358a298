// The game-info route.
#include "fuzz/route_fuzzer.h"

namespace korvu::fuzz {
namespace {

void CheckGetInfo(const slot::GetInfoRet& ret, const Sent& sent) {
  if (ret.uid().empty()) return;  // refused: the empty reply
  // An answered request shows the session as it is after the request.
  KORVU_FUZZ_CHECK(ret.uid() == sent.uid, ret.uid());
  KORVU_FUZZ_CHECK(sent.session != nullptr, sent.uid);
  const player::Slot& s = *sent.session;
  KORVU_FUZZ_CHECK(SameNumber(ret.balance(), util::CreditsOf(s.GetBalance())), "balance");
  KORVU_FUZZ_CHECK(SameNumber(ret.bet(), util::CreditsOf(s.Bet.Nanos())), "bet");
  KORVU_FUZZ_CHECK(ret.freespcount() == s.FgCount.Get(), "free spins left");
  KORVU_FUZZ_CHECK(ret.customdata() == s.Data.Get(), "round document");
  KORVU_FUZZ_CHECK(ret.buybonus() == 100 && !ret.betinfo().empty(), "commercial settings");
  KORVU_FUZZ_CHECK(IsJson(ret.betinfo()), ret.betinfo());
}

}  // namespace
}  // namespace korvu::fuzz

KORVU_ROUTE_FUZZER(slot::GetInfoRet, "/korvu/slot/getInfo", korvu::fuzz::CheckGetInfo)
