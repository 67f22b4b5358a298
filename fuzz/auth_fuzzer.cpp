// The sign-in route.
#include "fuzz/route_fuzzer.h"
#include "game/token.h"

namespace korvu::fuzz {
namespace {

void CheckAuth(const auth2::AuthRet& ret, const Sent& /*sent*/) {
  if (ret.token().empty()) return;  // the body could not be read or decoded
  // A sign-in hands out a fresh 25-digit token that the new session holds.
  KORVU_FUZZ_CHECK(ret.token().size() == game::kTokenDigits, ret.token());
  KORVU_FUZZ_CHECK(ret.token().find_first_not_of("0123456789abcdefghijklmnopqrstuv") ==
                       std::string::npos,
                   ret.token());
  const std::string& uid = ret.user().uid();
  KORVU_FUZZ_CHECK(!uid.empty() && uid.find_first_not_of("0123456789") == std::string::npos, uid);
  player::SlotTable& slots = World().slots;
  KORVU_FUZZ_CHECK(slots.HasSlot(ret.user().gametype(), uid), uid);
  KORVU_FUZZ_CHECK(slots.GetSlot(ret.user().gametype(), uid)->Token.Get() == ret.token(), uid);
}

}  // namespace
}  // namespace korvu::fuzz

KORVU_ROUTE_FUZZER(auth2::AuthRet, "/auth/auth", korvu::fuzz::CheckAuth)
