// The free-round info route: it reads whatever round document the session holds.
#include "fuzz/route_fuzzer.h"

namespace korvu::fuzz {
namespace {

void CheckGetFreeInfo(const slot::GetFreeInfoRet& ret, const Sent& sent) {
  if (ret.spinlist().empty()) return;  // refused, or no free game was awarded
  KORVU_FUZZ_CHECK(sent.session != nullptr, sent.uid);
  KORVU_FUZZ_CHECK(sent.session->Status.Get() > 0, "status");
  KORVU_FUZZ_CHECK(ret.status() == static_cast<int32_t>(sent.session->Status.Get()), "status");
  KORVU_FUZZ_CHECK(IsJson(ret.spinlist()), ret.spinlist());
}

}  // namespace
}  // namespace korvu::fuzz

KORVU_ROUTE_FUZZER(slot::GetFreeInfoRet, "/korvu/slot/getFreeInfo", korvu::fuzz::CheckGetFreeInfo)
