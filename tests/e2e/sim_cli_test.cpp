// The simulator's command line: counts are whole numbers in range, or the run does not start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace korvu::e2e {
namespace {

// Runs the simulator binary through the shell with one argument string at a time and keeps its
// exit code and standard error. Refused counts must give status 2 and the usage text; one valid
// run must exit 0.
struct SimRun {
  int status = -1;
  std::string err;
};

SimRun Sim(const std::string& args) {
  // The process id keeps test processes running side by side from overwriting each other's file.
  const std::string err_file = ::testing::TempDir() + "sim_stderr_" + std::to_string(::getpid()) + ".txt";
  const std::string cmd = std::string(KORVU_SIM_BIN) + " --dir " + KORVU_SOURCE_DIR +
                          "/config/korvu --no-progress " + args + " >/dev/null 2>" + err_file;
  const int raw = std::system(cmd.c_str());
  SimRun r;
  // A run that did not exit normally becomes -1, which matches neither expected status.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(err_file);
  std::stringstream s;
  s << in.rdbuf();
  r.err = s.str();
  return r;
}

TEST(SimCommandLine, CountsMustBePositiveWholeNumbersInRange) {
  const char* refused[] = {
      "--rounds -1",   "--rounds 0",         "--rounds 1e6",   "--rounds 2.5",  "--rounds ' 5'",
      "--rounds 5x",   "--rounds 99999999999999999999",        "--seed 0",      "--seed -3",
      "--threads 0",   "--threads -1",       "--threads 100000", "--rounds",    "--rounds +5",
  };
  for (const char* args : refused) {
    SCOPED_TRACE(args);
    const SimRun r = Sim(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: korvu-sim"), std::string::npos) << r.err;
  }
  // Shows that the refusals above come from the values, not from the options themselves.
  const SimRun ok = Sim("--rounds 2000 --threads 1 --seed 7 --json");
  EXPECT_EQ(ok.status, 0) << ok.err;
}

}  // namespace
}  // namespace korvu::e2e
