#pragma once

#include <string>
#include <string_view>

namespace korvu::conf {

// The game type code of this server. The game handlers compare the "gt" header with it.
inline constexpr std::string_view GameType = "KORVU";

// The server's name from its configuration section. Written once at start-up, before
// serving; read without locks afterwards.
const std::string& ServerName();
void SetServerName(std::string name);

}  // namespace korvu::conf
