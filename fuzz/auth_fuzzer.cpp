// The sign-in route.
#include "fuzz/route_fuzzer.h"
#include "game/token.h"
#include "util/identity.h"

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
  // Its session is found with that token, unless no game request could ever name its game
  // type, in which case nothing is kept.
  player::SlotTable& slots = World().slots;
  const std::string& gt = ret.user().gametype();
  if (!util::IdentityFieldValid(gt)) {
    KORVU_FUZZ_CHECK(!slots.HasSlot(gt, uid), uid);
    return;
  }
  KORVU_FUZZ_CHECK(slots.FindSlot(gt, uid, ret.token()) != nullptr, uid);
}

}  // namespace
}  // namespace korvu::fuzz

KORVU_ROUTE_FUZZER(auth2::AuthRet, "/auth/auth", korvu::fuzz::CheckAuth)
