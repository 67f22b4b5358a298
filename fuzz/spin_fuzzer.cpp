// The spin route: paid spins, free spins and bought features on sessions in any state.
#include <cmath>

#include "fuzz/route_fuzzer.h"

namespace korvu::fuzz {
namespace {

void CheckSpin(const slot::SpinRet& ret, const Sent& sent) {
  if (!ret.err().empty()) return;
  // A played spin: the reply shows the session as settled, and what the session now
  // stores for its next spin is a document the engine reads back without a fault.
  KORVU_FUZZ_CHECK(sent.session != nullptr, sent.uid);
  const player::Slot& s = *sent.session;
  KORVU_FUZZ_CHECK(SameNumber(ret.balance(), util::CreditsOf(s.GetBalance())), "balance");
  KORVU_FUZZ_CHECK(ret.free() == static_cast<int32_t>(s.FgCount.Get()), "free spins left");
  KORVU_FUZZ_CHECK(IsJson(ret.spinlist()), ret.spinlist());
  engine::CustomData doc;
  const std::string fault = doc.UnmarshalJSON(s.Data.Get());
  KORVU_FUZZ_CHECK(fault.empty(), fault + "\n" + s.Data.Get());
  KORVU_FUZZ_CHECK(!ret.orderid().empty(), "order id");
}

}  // namespace
}  // namespace korvu::fuzz

KORVU_ROUTE_FUZZER(slot::SpinRet, "/korvu/slot/spin", korvu::fuzz::CheckSpin)
