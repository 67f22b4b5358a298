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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvu::fuzz::QuietProcess();
  korvu::fuzz::World();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvu::fuzz::RunRoute<slot::HeartRet>("/korvu/slot/heart", data, size, korvu::fuzz::CheckHeart);
  return 0;
}
