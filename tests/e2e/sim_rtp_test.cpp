// The simulator plays the server's round step: at the finest bet a win rounds down to the
// billionth, so no bet returns more than the game's exact RTP.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace korvu::e2e {
namespace {

// Runs a tool and returns its standard output; fails the test on a non-zero exit.
std::string RunTool(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  return out;
}

nlohmann::json Sim(const std::string& bet) {
  return nlohmann::json::parse(RunTool(std::string(KORVU_SIM_BIN) + " --dir " + KORVU_SOURCE_DIR +
                                   "/config/korvu --no-progress --json --threads 1 --seed 11 --rounds 400000 --bet " + bet));
}

TEST(SimRtp, TheFinestBetReturnsNoMoreThanTheGame) {
  const nlohmann::json par = nlohmann::json::parse(
      RunTool(std::string(KORVU_PAR_BIN) + " --dir " + KORVU_SOURCE_DIR + "/config/korvu --json"));
  const double exact = par.at("paid_rtp").get<double>();
  const nlohmann::json whole = Sim("1"), tiny = Sim("1e-9");
  const double rtp_whole = whole.at("rtp").get<double>(), rtp_tiny = tiny.at("rtp").get<double>();
  const double half_width = tiny.at("ci95")[1].get<double>() - rtp_tiny;

  // At bet 1 every win is a whole billionth: the sample agrees with the exact figure.
  EXPECT_NEAR(rtp_whole, exact, whole.at("ci95")[1].get<double>() - rtp_whole);
  // The same seed plays the same boards at both bets; at 1e-9 each round's win, in bets,
  // is its win at bet 1 rounded down, so the sum cannot be more.
  EXPECT_LE(rtp_tiny, rtp_whole);
  EXPECT_LE(rtp_tiny, exact + half_width) << "exact " << exact;
  // Wins below one bet pay nothing at 1e-9: the band 0-1 is empty.
  EXPECT_EQ(tiny.at("bands").at("0-1").get<int64_t>(), 0);
}

}  // namespace
}  // namespace korvu::e2e
