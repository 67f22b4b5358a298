// The identity headers as the real HTTP layer hands them over: a name matches in any case,
// and a player named on two lines is not identified at all, whichever of the lines is first
// or whatever the second says.
#include <string>
#include <utility>
#include <vector>

#include "game_model.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

TEST(IdentityHeaders, NamesMatchInAnyCaseAndTwiceNamedPlayersAreRefused) {
  ServerProcess server;
  server.StartDefault();
  ASSERT_TRUE(server.WaitReady());
  HttpClient& c = server.client();
  const Player p = SignIn(c);
  const struct {
    const char* name;
    Lines lines;
    bool identified;
  } cases[] = {
      {"as signed in", {{"uid", p.uid}, {"gt", "KORVU"}, {"token", p.token}}, true},
      {"names in other cases", {{"UID", p.uid}, {"Gt", "KORVU"}, {"Token", p.token}}, true},
      {"uid twice, same value", {{"uid", p.uid}, {"uid", p.uid}, {"gt", "KORVU"}, {"token", p.token}}, false},
      {"uid twice, other case", {{"uid", p.uid}, {"gt", "KORVU"}, {"token", p.token}, {"UID", "1"}}, false},
      {"gt twice", {{"uid", p.uid}, {"gt", "KORVU"}, {"gt", "KORVU"}, {"token", p.token}}, false},
      {"token twice, first right", {{"uid", p.uid}, {"gt", "KORVU"}, {"token", p.token}, {"token", "x"}}, false},
      {"token twice, second right", {{"uid", p.uid}, {"gt", "KORVU"}, {"token", "x"}, {"token", p.token}}, false},
      {"an empty uid twice", {{"uid", ""}, {"uid", ""}, {"gt", "KORVU"}, {"token", p.token}}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // getInfo answers the player's uid only when identified; spin says why it refused.
    const auto info = Parse<slot::GetInfoRet>(c.Post("/korvu/slot/getInfo", "", k.lines).body);
    EXPECT_EQ(info.uid(), k.identified ? p.uid : "");
    slot::SpinReq spin;
    spin.set_bet(1);
    const auto ret = Parse<slot::SpinRet>(c.Post("/korvu/slot/spin", spin.SerializeAsString(), k.lines).body);
    EXPECT_EQ(ret.err(), k.identified ? "" : "server.dlgq");
  }
}

}  // namespace
}  // namespace korvu::e2e
