// korvu-par: the exact figures of the game files (their PAR sheet), computed without
// sampling from the files the server accepts.

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdio>
#include <iostream>
#include <string>

#include "engine/game_files.h"
#include "engine/par_sheet.h"
#include "engine/play_tables.h"
#include "par_report.h"
#include "util/path.h"

namespace {

// Exit statuses beyond 0.
constexpr int kUnplayable = 1;  // the server would refuse the files
constexpr int kUsage = 2;
constexpr int kInfeasible = 3;  // some figure cannot be computed exactly within the limits

// The largest error a figure may carry and still be printed as exact.
constexpr korvu::engine::ParReal kMaxError = 1e-9L;

void Usage() {
  std::cerr << "usage: korvu-par [--dir PATH] [--rtp N] [--json | --markdown]\n"
               "  --dir PATH   directory of the game files (default ../../config/korvu from here)\n"
               "  --rtp N      the RTP variant: reel set rtp_N.json (default 98)\n"
               "  --json       one JSON object (fractions: 0.98, not 98)\n"
               "  --markdown   the game files' sheet as Markdown (config/korvu/README.md)\n"
               "Exit status: 0 printed, 1 files the server would refuse, 2 usage, 3 a figure\n"
               "that cannot be computed exactly (the reason is printed).\n";
}

struct Args {
  std::string dir;
  int64_t rtp = korvu::engine::kDefaultRtp;
  bool json = false, markdown = false;
};

// The command line into `args`; an exit status when the tool must stop here (-1 otherwise).
int ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      args.dir = argv[++i];
    } else if (a == "--rtp" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), args.rtp);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
        std::cerr << "--rtp needs a whole number, not \"" << v << "\"\n";
        return kUsage;
      }
    } else if (a == "--json" || a == "--markdown") {
      (a == "--json" ? args.json : args.markdown) = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      std::cerr << "unknown option " << a << "\n";
      Usage();
      return kUsage;
    }
  }
  if (args.json && args.markdown) {
    std::cerr << "--json and --markdown exclude each other\n";
    return kUsage;
  }
  if (args.dir.empty())
    args.dir =
        korvu::util::JoinPath({korvu::util::WorkingDirectory(), korvu::engine::kGameFilesDir});
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (const int status = ParseArgs(argc, argv, args); status >= 0) return status;
  const std::string& dir = args.dir;
  // The loader reports unreadable files on standard output; keep that free for the sheet.
  std::streambuf* out = std::cout.rdbuf(std::cerr.rdbuf());
  const std::optional<korvu::engine::GameTables> loaded =
      korvu::engine::LoadPlayable(dir, args.rtp, std::cerr);
  std::cout.rdbuf(out);
  if (!loaded) return kUnplayable;
  const korvu::engine::GameTables& tables = *loaded;
  const korvu::engine::PlayTables play = korvu::engine::PrepareTables(tables);
  korvu::engine::ParOutcome result = korvu::engine::ComputeParSheet(play);
  const korvu::engine::ParSheet& sheet = result.sheet;
  if (result.ok() && (sheet.errorBound > kMaxError || sheet.varianceErrorBound > kMaxError)) {
    char bound[64];
    std::snprintf(bound, sizeof bound, "%.3Le",
                  std::max(sheet.errorBound, sheet.varianceErrorBound));
    result.infeasible.push_back(std::string("the floating-point error bound ") + bound +
                                " exceeds 1e-9: the figures cannot be printed as exact");
  }
  if (!result.ok()) {
    std::cerr << "korvu-par: no exact sheet for " << dir << ":\n";
    for (const std::string& why : result.infeasible) std::cerr << "  " << why << "\n";
    return kInfeasible;
  }
  if (args.json) {
    std::cout << korvu::par::Json(sheet, dir);
  } else if (args.markdown) {
    std::cout << korvu::par::Markdown(sheet, tables);
  } else {
    std::cout << korvu::par::Text(sheet, dir);
  }
  return 0;
}
