// What refused requests cost the log: a client's mistake is one short warning without a
// stack trace, a logging site writes at most its budget a second and summarises the rest,
// and a client's value reaches the log escaped.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "korvu_pb/slot.pb.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

using namespace std::chrono_literals;

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

int64_t WallSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr int kEach = 100;  // requests of each kind
const std::string kGarbage = "\xff\xff\xff\xff";  // no protobuf message decodes from it

// Sends kEach game requests without a uid and kEach with a body that does not decode.
void SendRefusedRequests(HttpClient& c) {
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(c.Post("/korvu/slot/heart", "", {{"gt", "KORVU"}, {"token", "t" + std::to_string(i)}}).status, 200);
    ASSERT_EQ(c.Post("/korvu/slot/spin", kGarbage, {{"uid", std::to_string(i)}}).status, 200);
  }
}

TEST(LogPolicy, RefusedRequestsAddLessThanHalfAKilobyteEach) {
  const struct {
    const char* name;
    std::string logger_extra;
    bool every_entry;  // no budget: each refusal is written
  } cases[] = {
      {"default budget per site", "", false},
      {"no budget", "  SimilarPerSecond: -1\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.Start(server.DefaultConfig("info", c.logger_extra));
    ASSERT_TRUE(server.WaitReady());
    ASSERT_TRUE(Eventually([&] { return server.Stdout().find("------------------") != std::string::npos; }));
    const size_t before = server.Stdout().size();
    HttpClient client(server.port());
    SendRefusedRequests(client);

    // Every access line, and every warning when each is written, has arrived.
    const auto arrived = [&] {
      const std::string out = server.Stdout().substr(before);
      if (CountOf(out, "| POST /korvu/slot/") < 2 * kEach) return false;
      const size_t uid = CountOf(out, "\tSpin uid error \n"), body = CountOf(out, "\tunmarshal body error");
      return c.every_entry ? uid == kEach && body == kEach : uid >= 10 && body >= 10;
    };
    ASSERT_TRUE(Eventually(arrived, 30s)) << server.Stdout().substr(before);
    const std::string grown = server.Stdout().substr(before);
    EXPECT_LT(grown.size(), 2u * kEach * 512) << grown;
    EXPECT_EQ(grown.find("\tERROR\t"), std::string::npos) << "a client's mistake is no error";
    for (const std::string& line : Lines(grown)) {
      EXPECT_TRUE(line.empty() || line.front() != '\t') << "no stack trace: " << line;
    }
    if (c.every_entry) continue;

    // In a later second, the next refusal brings the summary of those left out.
    const int64_t burst_end = WallSecond();
    ASSERT_TRUE(Eventually([&] { return WallSecond() > burst_end; }, 5s));
    SendRefusedRequests(client);
    const std::regex summary(R"(\tWARN\t[^\t]*adapters\.cpp:\d+\tsuppressed (\d+) similar entries\n)");
    // The match points into the text it was found in, so the text outlives it.
    std::string out;
    std::smatch m;
    ASSERT_TRUE(Eventually([&] {
      out = server.Stdout();
      return std::regex_search(out, m, summary);
    })) << server.Stdout().substr(before);
    EXPECT_GT(std::stoi(m[1].str()), 0);
  }
}

// A game type that reaches the log is written escaped: a backslash the client sent is
// doubled, so no client value can pass for an escape the logger wrote.
TEST(LogPolicy, AClientsGameTypeReachesTheLogEscaped) {
  ServerProcess server;
  server.StartDefault();
  HttpClient c(server.port());
  const Player p = SignIn(c);
  const std::string game_type = "K\\r\\n2026-12-16 09:00:00.000\\tINFO\\tforged";
  EXPECT_EQ(c.Post("/korvu/slot/getInfo", Bytes(slot::GetInfoReq()), p.Headers(game_type)).status, 200);
  const std::string want = "\tWARN\t";
  const std::string logged = "gameType error \n K\\\\r\\\\n2026-12-16 09:00:00.000\\\\tINFO\\\\tforged KORVU\n";
  ASSERT_TRUE(Eventually([&] { return server.Stdout().find(logged) != std::string::npos; })) << server.Stdout();
  const std::string out = server.Stdout();
  const size_t at = out.rfind('\n', out.find(logged));
  EXPECT_NE(out.substr(at, out.find(logged) - at).find(want), std::string::npos) << "a warning";
}

}  // namespace
}  // namespace korvu::e2e
