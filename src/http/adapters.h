#pragma once

#include "game/api.h"
#include "http/router.h"

namespace korvu::http {

// Binds the seven routes to their adapters over `api`:
// "/auth/auth", "/korvu/slot/spin", "/korvu/slot/getInfo", "/korvu/slot/getFreeInfo",
// "/korvu/slot/buyFree", "/korvu/slot/heart", "/korvu/slot/history". A route is bound only when its handler
// exists.
//
// Every adapter reads the body, decodes the route's request message and calls the
// handler with the headers and the message, then encodes the reply; the spin and purchase
// handlers may instead hand over the bytes of a reply kept from the first of repeated
// requests (see Api::Spin), which are sent as they are. A body that could
// not be read is logged as "read body error" followed by the reason, one that does not
// decode as "unmarshal body error" followed by the reason; both get the route's failure
// reply (an empty message; for spin and history a reply carrying only `err`). The game-info adapter
// also writes a plain line about a decoding failure to standard error.
void SetupRouter(Router& router, game::Api& api);

}  // namespace korvu::http
