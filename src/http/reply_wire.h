#pragma once

#include <string>

#include "korvu_pb/slot.pb.h"

namespace korvu::http {

// Writes `ret` as its wire bytes into `out` (replacing what was there): exactly
// ret.SerializeAsString(), without checking the texts for UTF-8 (see reply_wire.proto). The
// texts are moved out of `ret`, which is left for destruction. The usual bet table (the one
// every reply carries) is written from bytes encoded once.
void EncodeGetInfoRet(slot::GetInfoRet& ret, std::string& out);

}  // namespace korvu::http
