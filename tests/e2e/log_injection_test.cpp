// A sign-in the store cannot serve logs the game type it was given. The game type is the
// client's: a 300,000-byte one ending in a line break and a whole INFO entry, and a short
// one with the same tail and a terminal escape, stay inside the error entry that quotes
// them, escaped and cut.
#include <gtest/gtest.h>

#include <string>

#include "korvu_pb/auth2.pb.h"
#include "server_fixture.h"
#include "support/redis_server.h"

namespace korvu::e2e {
namespace {

using namespace std::chrono_literals;

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(LogInjection, AGameTypeCannotForgeALogEntry) {
  testing::RedisServer redis;
  ServerProcess server;
  server.Start(server.DefaultConfig() +
               "  Store:\n"
               "    Kind: redis\n"
               "    Addrs:\n"
               "      - " + redis.addr() + "\n"
               "    Timeout: 200\n");
  ASSERT_TRUE(server.WaitReady());
  redis.Pause();  // every store command now runs into its deadline

  const std::string tail = "\r\n2026-12-16 09:00:00.000\tINFO\tforged";
  const std::string game_types[] = {std::string(300000 - tail.size(), 'K') + tail, "KORVU" + tail + "\x1b[2J"};
  HttpClient c(server.port());
  for (const std::string& gt : game_types) {
    auth2::AuthReq req;
    req.set_gametype(gt);
    const HttpReply r = c.Post("/auth/auth", Bytes(req), {});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(Parse<auth2::AuthRet>(r.body).token().empty()) << "no sign-in without the store";
  }
  ASSERT_TRUE(Eventually([&] { return CountOf(server.Stdout(), ": sign-in ") == 2; }, 20s)) << server.Stdout();
  redis.Resume();

  const std::string out = server.Stdout();
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  for (const std::string& line : Lines(out)) {
    EXPECT_NE(line.rfind("2026-12-16 09:00:00.000\tINFO\tforged", 0), 0u) << "a forged entry";
    if (line.find(": sign-in ") != std::string::npos) {
      EXPECT_LT(line.size(), 512u) << "each value is cut";
    }
  }
  EXPECT_NE(out.find(std::string(200, 'K')), std::string::npos);
  EXPECT_NE(out.find("...(cut, 300000 bytes)"), std::string::npos);
  EXPECT_NE(out.find("KORVU\\r\\n2026-12-16 09:00:00.000\\tINFO\\tforged\\x1b[2J"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvu::e2e
