// korvu-audit, the program, on a journal file written by the real journal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "audit/journal_setup.h"
#include "journal_maker.h"

namespace korvu::audit {
namespace {

// Result of one run of the program. `status` is the exit code, and stays -1 when the process did
// not exit normally, so a crash can't be mistaken for status 0, 1 or 2.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program (bounded by timeout(1)) from `cwd`.
ToolRun Audit(const std::string& args, const std::string& cwd = ".") {
  // The process id keeps test processes running side by side from sharing output files. Within one
  // process each call overwrites the same pair, so Audit reads both into strings before it
  // returns. The redirections take effect after the `cd`, so this base has to be an absolute path
  // whenever `cwd` is another directory.
  const std::string base = ::testing::TempDir() + "audit_tool_" + std::to_string(::getpid());
  const std::string cmd = "cd " + cwd + " && timeout 120 " + KORVU_AUDIT_BIN + " " + args + " >" + base +
                          ".out 2>" + base + ".err";
  // std::system returns a wait status, not an exit code, hence the WIFEXITED and WEXITSTATUS step
  // below. If `cd` fails, `&&` keeps the program from running and the shell's own non-zero code is
  // what the test sees.
  const int raw = std::system(cmd.c_str());
  ToolRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = Slurp(base + ".out");
  r.err = Slurp(base + ".err");
  return r;
}

class AuditTool : public ::testing::Test {
 protected:
  // Builds a fresh journal for each test: 3 players with 200 steps each, the 600 records the first
  // test expects. The journal is stopped before the file is used, because the program reads it
  // from another process. If Stop reports anything, ASSERT ends the set-up before `file_` is set.
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("audit_tool_dir_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    conf::AuditInfo settings;
    settings.File = (dir_ / "audit.jsonl").string();
    auto journal = OpenJournal(settings, 10, "tool-test", korvu::testing::ShippedEngine().Tables().filesSha256);
    lines_ = testing::MakeLines(*journal, 3, 200, 21);
    for (const std::string& l : lines_) journal->Append(l);
    ASSERT_EQ(journal->Stop(std::chrono::seconds(30)), "");
    file_ = settings.File;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string file_;
  std::vector<std::string> lines_;
};

TEST_F(AuditTool, VerifiesAJournalAndNamesTheFirstBadRecord) {
  const std::string games = std::string(" --dir ") + KORVU_SOURCE_DIR + "/config/korvu ";
  const ToolRun ok = Audit("verify" + games + file_);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("ok: 600 records, 3 players"), std::string::npos) << ok.out;

  // One byte of line 100 changed: the program names it or the next record of its player.
  std::string text = Slurp(file_);
  size_t at = 0;
  for (int n = 1; n < 100; ++n) at = text.find('\n', at) + 1;
  const size_t digit = text.find("\"time_ms\":", at) + 11;
  text[digit] = text[digit] == '1' ? '2' : '1';
  const std::string bad = (dir_ / "bad.jsonl").string();
  std::ofstream(bad) << text;
  const ToolRun flipped = Audit("verify" + games + bad);
  EXPECT_EQ(flipped.status, 1);
  EXPECT_EQ(flipped.err.rfind(bad + ":103: prev_sha256", 0), 0u) << flipped.err;
  EXPECT_NE(flipped.err.find(bad + ":100"), std::string::npos) << flipped.err;

  // A head is the hash of a player's last line. The journal's last line belongs to player2, so its
  // hash is the one expected here.
  const ToolRun heads = Audit("verify --heads" + games + file_);
  EXPECT_EQ(heads.status, 0);
  EXPECT_NE(heads.out.find("KORVU\tplayer2\t" + Sha256Hex(lines_.back())), std::string::npos) << heads.out;
}

// ToolRun from an installation's run/bin, it finds the game files as the server does.
TEST_F(AuditTool, FindsTheGameFilesAsTheServerDoes) {
  // No --dir is given here, so the game files must be found from the working directory: run/bin
  // lies two levels below the folder that holds config/korvu.
  const std::filesystem::path bin = dir_ / "run" / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(dir_ / "config");
  std::filesystem::copy(std::string(KORVU_SOURCE_DIR) + "/config/korvu", dir_ / "config" / "korvu");
  EXPECT_EQ(Audit("verify " + file_, bin.string()).status, 0);
  // A trailing space leaves the JSON content equal but changes the bytes, and so the hash of the
  // files. The very first record is then refused.
  std::ofstream(dir_ / "config" / "korvu" / "oddConf.json", std::ios::app) << " ";
  const ToolRun other = Audit("verify " + file_, bin.string());
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find(":1: files_sha256"), std::string::npos) << other.err;
}

// Status 2 is for a command line that can't be understood, and comes with the usage text. A
// well-formed command whose journal can't be opened gives status 1 instead, as the last case
// shows.
TEST_F(AuditTool, WrongCommandLines) {
  for (const char* args : {"", "check x", "verify", "verify --bogus x", "verify --dir"}) {
    SCOPED_TRACE(args);
    const ToolRun r = Audit(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: korvu-audit"), std::string::npos);
  }
  const ToolRun missing = Audit(std::string("verify --dir ") + KORVU_SOURCE_DIR + "/config/korvu /no/such/journal");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("/no/such/journal: cannot be opened"), std::string::npos);
}

}  // namespace
}  // namespace korvu::audit
