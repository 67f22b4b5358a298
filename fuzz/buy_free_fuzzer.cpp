// The feature purchase route.
#include "fuzz/route_fuzzer.h"

namespace korvu::fuzz {
namespace {

void CheckBuyFree(const slot::BuyFreeRet& ret, const Sent& sent) {
  // Every reply past the token check carries the price factor and shows the session's
  // pending purchases and bet as they now are.
  if (ret.buybonus() == 0) return;
  KORVU_FUZZ_CHECK(ret.buybonus() == 100, "buyBonus");
  KORVU_FUZZ_CHECK(sent.session != nullptr, sent.uid);
  if (ret.count() == 0 && ret.bet() == 0) return;  // the refused form of a bad price factor
  KORVU_FUZZ_CHECK(ret.count() == sent.session->FreeSpCount.Get(), "count");
  KORVU_FUZZ_CHECK(SameNumber(ret.bet(), util::CreditsOf(sent.session->Bet.Nanos())), "bet");
}

}  // namespace
}  // namespace korvu::fuzz

KORVU_ROUTE_FUZZER(slot::BuyFreeRet, "/korvu/slot/buyFree", korvu::fuzz::CheckBuyFree)
