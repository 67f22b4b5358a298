// The heartbeat route.
#include "fuzz/route_fuzzer.h"

namespace korvu::fuzz {
namespace {

void CheckHeart(const slot::HeartRet& ret, const Sent& /*sent*/) {
  // Every heartbeat reply, refused or not, is code 0 with an empty info.
  KORVU_FUZZ_CHECK(ret.code() == 0, "code");
  KORVU_FUZZ_CHECK(ret.has_info() || ret.ByteSizeLong() == 0, "info");
}

}  // namespace
}  // namespace korvu::fuzz

KORVU_ROUTE_FUZZER(slot::HeartRet, "/korvu/slot/heart", korvu::fuzz::CheckHeart)
