// korvu-sim: plays many rounds of the game on the engine's rules and reports the return to
// player, its confidence interval and the shape of the wins.

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/simulation.h"
#include "util/path.h"

namespace {

using korvu::engine::SimOptions;
using korvu::engine::SimStats;

// Compute divides a bought feature's win by this to get its RTP. The usage text and the PrintText
// heading spell out 100 themselves, so a new price has to be changed there too.
constexpr double kBuyPrice = 100;  // a bought feature costs 100 bets
// Bounds of the counts on the command line: a quadrillion rounds is years of work, and more
// threads than this only thrash.
constexpr uint64_t kMaxRounds = 1000000000000000ULL;
constexpr uint64_t kMaxThreads = 1024;

// What the command line sets. ParseArgs fills it over these defaults; `sim` goes to Simulate as it
// stands, while the other members only steer loading and output. An empty `dir` means the default
// directory, which main works out.
struct Args {
  SimOptions sim;
  std::string dir;
  uint64_t rtp = korvu::engine::kDefaultRtp;
  bool json = false;
  bool progress = true;
};

void Usage() {
  std::cerr
      << "usage: korvu-sim [options]\n"
         "  --rounds N     rounds to play (default 1000000); a round is a paid spin with the\n"
         "                 free game it awards, or with --buy a bought feature\n"
         "  --threads N    worker threads (default: all cores)\n"
         "  --seed N       seed of the run (default 1); equal seeds give equal results\n"
         "  --bet X        stake per spin (default 1)\n"
         "  --dir PATH     directory of the game files (default ../../config/korvu from here)\n"
         "  --rtp N        the RTP variant: reel set rtp_N.json (default 98)\n"
         "  --buy          play bought features (price 100 bets) instead of paid spins\n"
         "  --json         print the report as JSON\n"
         "  --no-progress  no progress bar\n";
}

// A whole decimal number from `min` to `max`, digits only: "-1", "+3", "1e6", "2.5" and
// blanks are refused rather than wrapped around or cut short.
bool ParseWhole(const char* name, const char* text, uint64_t min, uint64_t max, uint64_t& out) {
  const std::string_view v(text);
  uint64_t value = 0;
  // from_chars reads no sign or blank for an unsigned type and reports overflow through `ec`. It
  // stops at the first character that is no digit, so "1e6" gives 1 with `end` at the 'e', and the
  // `end` test below refuses it.
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (v.empty() || v.front() < '0' || v.front() > '9' || ec != std::errc() || end != v.data() + v.size() ||
      value < min || value > max) {
    std::cerr << name << " must be a whole number from " << min << " to " << max << ", not \"" << v << "\"\n";
    return false;
  }
  // Written only on success, so a refused value leaves the caller's default in place.
  out = value;
  return true;
}

// The options without a value; false when `a` is none of them.
bool ParseFlag(const std::string& a, Args& args) {
  if (a == "--buy") {
    args.sim.buy = true;
  } else if (a == "--json") {
    args.json = true;
  } else if (a == "--no-progress") {
    args.progress = false;
  } else {
    // Not an error yet: ParseArgs goes on to try --help and only then reports an unknown option.
    return false;
  }
  return true;
}

// Fills `args` from left to right, so a repeated option keeps its last value. On false the reason
// is already on standard error, and main adds the usage text and exits with 2.
bool ParseArgs(int argc, char** argv, Args& args) {
  // hardware_concurrency may return 0 when the count is unknown; the run needs at least one
  // thread.
  args.sim.threads = std::max(1U, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the option and moves the loop's own `i` past it, so the value is
    // not read as an option in the next pass. Call it once per option. The value is not inspected:
    // in "--dir --json" the directory is "--json".
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::cerr << name << " needs a value\n";
        return nullptr;
      }
      return argv[++i];
    };
    // std::stod throws on text that is no number and on one out of range; the catch below turns
    // both into a plain message.
    try {
      if (a == "--rounds") {
        const char* v = value("--rounds");
        if (v == nullptr || !ParseWhole("--rounds", v, 1, kMaxRounds, args.sim.rounds)) return false;
      } else if (a == "--threads") {
        const char* v = value("--threads");
        uint64_t n = 0;
        if (v == nullptr || !ParseWhole("--threads", v, 1, kMaxThreads, n)) return false;
        args.sim.threads = static_cast<unsigned>(n);
      } else if (a == "--seed") {
        const char* v = value("--seed");
        if (v == nullptr || !ParseWhole("--seed", v, 1, UINT64_MAX, args.sim.seed)) return false;
      } else if (a == "--bet") {
        const char* v = value("--bet");
        if (v == nullptr) return false;
        args.sim.bet = std::stod(v);
        // std::stod accepts "inf" and "nan", so the sign test alone would let infinity through.
        if (!std::isfinite(args.sim.bet) || args.sim.bet <= 0) {
          std::cerr << "--bet must be a number above 0\n";
          return false;
        }
      } else if (a == "--rtp" || a == "--dir") {
        const char* v = value(a.c_str());
        if (v == nullptr) return false;
        if (a == "--dir") args.dir = v;
        if (a == "--rtp" && !ParseWhole("--rtp", v, 1, korvu::engine::kMaxRtp, args.rtp))
          return false;
      } else if (ParseFlag(a, args)) {
      } else if (a == "--help" || a == "-h") {
        Usage();
        std::exit(0);
      } else {
        std::cerr << "unknown option " << a << "\n";
        return false;
      }
    } catch (const std::exception&) {
      std::cerr << "bad value for " << a << "\n";
      return false;
    }
  }
  // ParseWhole already refuses "--rounds 0", so this guards the default in SimOptions.
  // DrawProgress and Compute both divide by the number of rounds.
  if (args.sim.rounds == 0) {
    std::cerr << "--rounds must be at least 1\n";
    return false;
  }
  return true;
}

// Redraws one line on standard error, which keeps the report on standard output free of it.
// `total` must not be 0.
void DrawProgress(uint64_t done, uint64_t total, double seconds) {
  const int width = 40;
  const double part = static_cast<double>(done) / static_cast<double>(total);
  // Rounds down: 390 of 1000 rounds is 15.6, drawn as 15 '#' and 25 '.'. The bar is full only when
  // `done` reaches `total`.
  const int filled = static_cast<int>(part * width);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(width, '.');
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  // The carriage return puts the cursor back at the line start, so each call overwrites the last;
  // without a newline the flush makes it show at once.
  std::fprintf(stderr, "\r[%s] %5.1f%%  %.2fM rounds/s ", bar.c_str(), part * 100, rate / 1e6);
  std::fflush(stderr);
}

// The figures both printers share. `rtp`, `half`, `base`, `free` and the hit frequencies are
// fractions, `stddev` and `maxWin` are in bets, and `rate` is rounds per second.
struct Report {
  double rtp, half, base, free, hitFreq, baseHitFreq, freeEvery, freeLength, stddev, maxWin, rate,
      seconds;
};

Report Compute(const SimStats& s, const Args& args, double seconds) {
  const auto n = static_cast<long double>(s.rounds);
  // A paid spin costs one bet, so its mean win is already its RTP. A bought feature with a mean
  // win of 98 bets has an RTP of 98 / 100 = 0.98.
  const double price = args.sim.buy ? kBuyPrice : 1;
  const long double mean = s.totalWin / n;  // bets per round
  // Mean of the squares less the square of the mean: wins of 0 and 2 give 4 / 2 - 1 = 1. Rounding
  // can take a spread near zero just below it, and the square root would then be NaN.
  const long double variance = std::max(0.0L, s.sumSquares / n - mean * mean);
  Report r{};
  r.stddev = static_cast<double>(std::sqrt(variance));
  r.rtp = static_cast<double>(mean / price);
  // Half-width of the 95% interval by the normal approximation, on the RTP's scale, hence the
  // division by the price. A deviation of 10 bets over 1,000,000 paid spins gives 1.96 * 10 / 1000
  // = 0.0196, or 1.96 points. Halving it takes four times the rounds.
  r.half = 1.96 * r.stddev / price / std::sqrt(static_cast<double>(n));
  r.base = static_cast<double>(s.baseWin / n / price);
  r.free = static_cast<double>(s.freeWin / n / price);
  r.hitFreq = static_cast<double>(s.hits) / static_cast<double>(n);
  r.baseHitFreq = static_cast<double>(s.baseHits) / static_cast<double>(n);
  // 0 stands for "no free game seen", here and in the mean length below.
  r.freeEvery = s.freeGames > 0 ? static_cast<double>(n) / static_cast<double>(s.freeGames) : 0;
  r.freeLength =
      s.freeGames > 0 ? static_cast<double>(s.freeSpins) / static_cast<double>(s.freeGames) : 0;
  r.maxWin = s.maxWin;
  r.seconds = seconds;
  r.rate = seconds > 0 ? static_cast<double>(n) / seconds : 0;
  return r;
}

void PrintText(const SimStats& s, const Report& r, const Args& args) {
  std::printf("KORVU simulation: %llu %s, seed %llu, %u threads, bet %g\n",
              static_cast<unsigned long long>(s.rounds),
              args.sim.buy ? "bought features (price 100 bets)" : "paid spins",
              static_cast<unsigned long long>(args.sim.seed), args.sim.threads, args.sim.bet);
  std::printf("  RTP                 %8.4f%%  (95%% CI %.4f%% .. %.4f%%, half-width %.4f points)\n",
              r.rtp * 100, (r.rtp - r.half) * 100, (r.rtp + r.half) * 100, r.half * 100);
  std::printf("    base game         %8.4f%%\n", r.base * 100);
  std::printf("    free games        %8.4f%%\n", r.free * 100);
  std::printf(
      "  hit frequency       %8.4f%%  (rounds that win anything; paid spins with a line win "
      "%.4f%%)\n",
      r.hitFreq * 100, r.baseHitFreq * 100);
  // Left out for bought features, where the distance between free games says nothing about paid
  // play.
  if (!args.sim.buy) {
    std::printf("  free game           once in %.2f rounds\n", r.freeEvery);
  }
  std::printf("  free game length    %8.3f spins on average\n", r.freeLength);
  std::printf("  std deviation       %8.4f bets per round\n", r.stddev);
  std::printf("  largest win         %8.2f bets\n", r.maxWin);
  std::printf("  win distribution (round win in bets):\n");
  for (size_t b = 0; b < korvu::engine::kBands; ++b) {
    std::printf("    %-10s %14llu  %9.5f%%\n", korvu::engine::BandName(b).c_str(),
                static_cast<unsigned long long>(s.bands[b]),
                100.0 * static_cast<double>(s.bands[b]) / static_cast<double>(s.rounds));
  }
  std::printf("  speed               %.2f M rounds/s (%.2f M per thread), %.1f s\n", r.rate / 1e6,
              r.rate / 1e6 / args.sim.threads, r.seconds);
}

// Prints one object on one line. Unlike the text report it gives RTPs and frequencies as
// fractions, and 17 significant digits let a reader recover the exact doubles.
void PrintJson(const SimStats& s, const Report& r, const Args& args) {
  std::printf("{\"rounds\":%llu,\"mode\":\"%s\",\"seed\":%llu,\"threads\":%u,\"bet\":%.17g,",
              static_cast<unsigned long long>(s.rounds), args.sim.buy ? "buy" : "paid",
              static_cast<unsigned long long>(args.sim.seed), args.sim.threads, args.sim.bet);
  std::printf("\"rtp\":%.17g,\"ci95\":[%.17g,%.17g],\"rtpBase\":%.17g,\"rtpFree\":%.17g,", r.rtp,
              r.rtp - r.half, r.rtp + r.half, r.base, r.free);
  std::printf(
      "\"hitFrequency\":%.17g,\"baseHitFrequency\":%.17g,\"freeGames\":%llu,\"freeGameEvery\":%."
      "17g,",
      r.hitFreq, r.baseHitFreq, static_cast<unsigned long long>(s.freeGames), r.freeEvery);
  std::printf(
      "\"freeGameMeanLength\":%.17g,\"stdDeviation\":%.17g,\"maxWinBets\":%.17g,\"bands\":{",
      r.freeLength, r.stddev, r.maxWin);
  for (size_t b = 0; b < korvu::engine::kBands; ++b) {
    // The comma goes before each band but the first, so none trails, which JSON forbids.
    std::printf("%s\"%s\":%llu", b == 0 ? "" : ",", korvu::engine::BandName(b).c_str(),
                static_cast<unsigned long long>(s.bands[b]));
  }
  std::printf("},\"roundsPerSecond\":%.17g,\"seconds\":%.17g}\n", r.rate, r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    Usage();
    return 2;
  }
  // An empty --dir also falls back to the default, which is resolved against the working
  // directory.
  const std::string dir =
      args.dir.empty()
          ? korvu::util::JoinPath({korvu::util::WorkingDirectory(), korvu::engine::kGameFilesDir})
          : args.dir;
  // A failed load ends the run with 1, which scripts can tell from the 2 of a bad command line.
  std::optional<korvu::engine::GameTables> tables =
      korvu::engine::LoadPlayable(dir, static_cast<int64_t>(args.rtp), std::cerr);
  if (!tables) return 1;
  const korvu::engine::Engine engine(std::move(*tables), 1);

  std::atomic<uint64_t> done{0};
  // Carriage returns would clutter a redirected log, so the bar needs a terminal on standard
  // error.
  const bool show = args.progress && !args.json && isatty(STDERR_FILENO);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  SimStats stats;
  // The simulation runs in its own thread so that this one can draw. They share `done`, which is
  // atomic, and `stats`, which is not and must not be read before the join.
  std::thread runner([&] { stats = korvu::engine::Simulate(engine.Play(), args.sim, &done); });
  if (show) {
    // Polls five times a second. Without the bar, main goes straight to the join and waits there.
    while (done.load() < args.sim.rounds) {
      DrawProgress(done.load(), args.sim.rounds, elapsed());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  runner.join();
  const double seconds = elapsed();
  if (show) {
    // The loop ends without drawing the last state, so the full bar is drawn here with the run's
    // overall rate.
    DrawProgress(args.sim.rounds, args.sim.rounds, seconds);
    std::fprintf(stderr, "\n");
  }
  const Report report = Compute(stats, args, seconds);
  if (args.json) {
    PrintJson(stats, report, args);
  } else {
    PrintText(stats, report, args);
  }
  return 0;
}
