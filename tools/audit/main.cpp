// korvu-audit verify [--dir GAMEFILES] [--from-start] [--heads] <journal files...>
//
// Checks audit journals: every player's chain, every board played back through the
// engine's payline rules, every player's credit. Exit status 0 when every record holds,
// 1 at the first bad record (printed as FILE:LINE: reason), 2 for a wrong command line.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/verify.h"
#include "engine/engine.h"
#include "engine/game_files.h"
#include "util/path.h"

namespace {

void Usage() {
  std::cerr << "usage: korvu-audit verify [--dir PATH] [--from-start] [--heads] JOURNAL...\n"
               "  --dir PATH     directory of the game files (default ../../config/korvu from here);\n"
               "                 the RTP variant (rtp_N.json) whose files hash to the journal's\n"
               "                 files_sha256 is the one checked against\n"
               "  --from-start   every player's first record must open its chain (a whole journal)\n"
               "  --heads        print each player's last record hash (gt, uid, hash), to compare\n"
               "                 with the head kept in the player's session\n"
               "  JOURNAL        journal files in journal order: rotated backups (.gz) oldest\n"
               "                 first, then the live file\n";
}

struct Args {
  std::string dir;
  bool from_start = false;
  bool heads = false;
  std::vector<std::string> files;
};

bool ParseArgs(int argc, char** argv, Args& args) {
  if (argc < 2 || std::string_view(argv[1]) != "verify") return false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      args.dir = argv[++i];
    } else if (a == "--from-start") {
      args.from_start = true;
    } else if (a == "--heads") {
      args.heads = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return false;
    } else {
      args.files.emplace_back(a);
    }
  }
  return !args.files.empty();
}

// The RTP variant of `dir` whose game files hash to the files_sha256 of the journal's first
// record; the default variant when none does (verification then names the mismatch).
int64_t VariantPlayed(const std::string& dir, const std::string& journal) {
  const std::string played = korvu::audit::FirstFilesSha256(journal);
  for (int64_t rtp : korvu::engine::ReelSetVariants(dir)) {
    if (played.empty()) break;
    // The loader reports unreadable files on standard output; keep that for the verdict.
    std::streambuf* out = std::cout.rdbuf(std::cerr.rdbuf());
    const korvu::engine::GameTables t =
        korvu::engine::LoadGameTables(dir, korvu::engine::ReelSetFile(rtp));
    std::cout.rdbuf(out);
    if (t.filesSha256 == played) return rtp;
  }
  return korvu::engine::kDefaultRtp;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    Usage();
    return 2;
  }
  const std::string dir =
      args.dir.empty()
          ? korvu::util::JoinPath({korvu::util::WorkingDirectory(), korvu::engine::kGameFilesDir})
          : args.dir;
  std::optional<korvu::engine::GameTables> tables =
      korvu::engine::LoadPlayable(dir, VariantPlayed(dir, args.files.front()), std::cerr);
  if (!tables) return 1;
  const korvu::engine::Engine engine(std::move(*tables), 1);
  korvu::audit::VerifyOptions options;
  options.from_start = args.from_start;
  korvu::audit::Verifier verifier(engine, options);
  const int status = korvu::audit::VerifyFiles(verifier, args.files, std::cout, std::cerr);
  if (status != 0 || !args.heads) return status;
  for (const auto& [player, head] : verifier.Heads()) std::cout << player << "\t" << head << "\n";
  return 0;
}
