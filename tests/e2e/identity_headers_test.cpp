// The identity headers as the real HTTP layer hands them over: a name matches in any case,
// and a player named on two lines is not identified at all, whichever of the lines is first
// or whatever the second says.
#include <string>
#include <utility>
#include <vector>

#include "game_model.h"
#include "raw_client.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::pair<std::string, std::string>>;

// The reply body to a POST carrying `lines` exactly as given (the test client would merge a
// name given twice).
std::string PostRaw(uint16_t port, const std::string& path, const std::string& body,
                    const Lines& lines) {
  std::string req = "POST " + path +
                    " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n";
  for (const auto& [k, v] : lines) req += k + ": " + v + "\r\n";
  req += "\r\n" + body;
  RawClient raw(port, kHonest);
  EXPECT_TRUE(raw.Send(req));
  const auto replies = ReadRawReplies(raw, 1, 10s);
  EXPECT_EQ(replies.size(), 1u);
  return replies.empty() ? std::string() : replies[0].body;
}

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
      {"uid twice, same value",
       {{"uid", p.uid}, {"uid", p.uid}, {"gt", "KORVU"}, {"token", p.token}},
       false},
      {"uid twice, other case",
       {{"uid", p.uid}, {"gt", "KORVU"}, {"token", p.token}, {"UID", "1"}},
       false},
      {"gt twice", {{"uid", p.uid}, {"gt", "KORVU"}, {"gt", "KORVU"}, {"token", p.token}}, false},
      {"token twice, first right",
       {{"uid", p.uid}, {"gt", "KORVU"}, {"token", p.token}, {"token", "x"}},
       false},
      {"token twice, second right",
       {{"uid", p.uid}, {"gt", "KORVU"}, {"token", "x"}, {"token", p.token}},
       false},
      {"an empty uid twice",
       {{"uid", ""}, {"uid", ""}, {"gt", "KORVU"}, {"token", p.token}},
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // getInfo answers the player's uid only when identified; spin says why it refused.
    const auto info =
        Parse<slot::GetInfoRet>(PostRaw(server.port(), "/korvu/slot/getInfo", "", k.lines));
    EXPECT_EQ(info.uid(), k.identified ? p.uid : "");
    slot::SpinReq spin;
    spin.set_bet(1);
    const auto ret = Parse<slot::SpinRet>(
        PostRaw(server.port(), "/korvu/slot/spin", spin.SerializeAsString(), k.lines));
    EXPECT_EQ(ret.err(), k.identified ? "" : "server.dlgq");
  }
}

}  // namespace
}  // namespace korvu::e2e
