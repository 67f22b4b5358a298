// The RTP variant a server plays: KORVU.Game.Rtp picks the reel-set file, the start-up log
// and /metrics name it, the journal carries its hash and korvu-audit finds it by that hash;
// a variant without its file stops start-up.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "audit_tool.h"
#include "game_model.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

// The SHA-256 (lowercase hex) of the named files of the installation's game files, one
// after the other, as sha256sum prints it.
std::string Sha256Of(const ServerProcess& server, const std::string& files) {
  const std::string cmd = "cd " + server.root() + "/config/korvu && cat " + files + " | sha256sum";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out.substr(0, out.find(' '));
}

TEST(RtpVariant, ServerPlaysTheConfiguredVariant) {
  ServerProcess server;
  const std::string journal = server.root() + "/audit.jsonl";
  server.Start(server.DefaultConfig() + "  Admin:\n    Listen: 127.0.0.1:0\n  Audit:\n    File: " +
               journal + "\n  Game:\n    Rtp: 94\n");
  ASSERT_TRUE(server.WaitReady());
  const std::string played = Sha256Of(server, "gameConf.json oddConf.json rtp_94.json");
  ASSERT_EQ(played.size(), 64u);
  ASSERT_NE(played, Sha256Of(server, "gameConf.json oddConf.json rtp_98.json"));
  EXPECT_TRUE(Eventually([&] {
    const std::string out = server.Stdout();
    return out.find("RTP variant 94, rtp_94.json (SHA-256 " + Sha256Of(server, "rtp_94.json") +
                    ")") != std::string::npos &&
           out.find("all files played SHA-256 " + played) != std::string::npos;
  })) << server.Stdout();
  HttpClient admin(server.admin_port());
  const std::string scrape = admin.Send("GET", "/metrics", "").body;
  EXPECT_NE(scrape.find("korvu_game_rtp_percent{file=\"rtp_94.json\"} 94\n"), std::string::npos)
      << scrape;

  HttpClient& c = server.client();
  Game g(c, SignIn(c));
  for (int i = 0; i < 20; ++i) g.Spin(1);
  EXPECT_EQ(g.problems(), "");
  ASSERT_EQ(WEXITSTATUS(server.Stop()), 0);
  const std::string text = Slurp(journal);
  EXPECT_NE(text.find("\"files_sha256\":\"" + played + "\""), std::string::npos)
      << text.substr(0, 400);
  const ToolRun ok = Verify(server, journal);  // --dir holds every variant; 94 matches
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("ok: 20 records"), std::string::npos) << ok.out;
}

TEST(RtpVariant, AVariantWithoutItsFileStopsStartUp) {
  ServerProcess server;
  server.Start(server.DefaultConfig() + "  Game:\n    Rtp: 91\n");
  const int status = server.WaitExit(std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string said = server.Stdout() + server.Stderr();
  EXPECT_NE(said.find("KORVU.Game.Rtp is 91"), std::string::npos) << said;
  EXPECT_NE(said.find("rtp_91.json does not exist"), std::string::npos) << said;
}

}  // namespace
}  // namespace korvu::e2e
