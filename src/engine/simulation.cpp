/*
 * Plays many rounds across threads and sums them into one set of statistics. Workers claim chunk
 * numbers from a shared counter, play each chunk with a player of its own and leave the sums in
 * that chunk's slot. The slots are read only after the threads have joined, so they need no lock.
 */
#include "engine/simulation.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace korvu::engine {
namespace {

// Part of the result: another size moves the chunk borders and seeds, so the same seed gives other
// totals.
constexpr uint64_t kChunkRounds = 1 << 20;

// For a fixed `a`, different `b` give different results, so the indices 2c and 2c + 1 never repeat
// a seed within a run.
uint64_t Mix(uint64_t a, uint64_t b) {
  uint64_t z = a * 0x9e3779b97f4a7c15ULL + b + 0x632be59bd9b4e019ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// An edge belongs to the band above it: a win of exactly 1 gives band 2, and 1000 gives band 11.
size_t BandOf(double win) {
  if (win <= 0) return 0;
  size_t band = 1;
  while (band < kBandEdges.size() && win >= kBandEdges[band]) ++band;
  return band;
}

}  // namespace

std::string BandName(size_t band) {
  auto edge = [](double v) {
    std::string s = std::to_string(static_cast<int64_t>(v));
    return s;
  };
  if (band == 0) return "0";
  if (band >= kBandEdges.size()) return ">=" + edge(kBandEdges.back());
  return edge(kBandEdges[band - 1]) + "-" + edge(kBandEdges[band]);
}

void SimStats::Add(const RoundTotals& round, double bet) {
  ++rounds;
  // A triggered round goes on even without a win, so that its free game is counted.
  if (round.baseWin == 0 && round.freeWin == 0 && !round.triggered) {
    ++bands[0];
    return;
  }
  const double base = round.baseWin / bet;
  const double free = round.freeWin / bet;
  const double win = base + free;
  totalWin += win;
  baseWin += base;
  freeWin += free;
  sumSquares += static_cast<long double>(win) * win;
  hits += win > 0 ? 1 : 0;
  baseHits += base > 0 ? 1 : 0;
  if (round.triggered) {
    ++freeGames;
    freeSpins += static_cast<uint64_t>(round.freeSpins);
  }
  maxWin = std::max(maxWin, win);
  ++bands[BandOf(win)];
}

void SimStats::Merge(const SimStats& o) {
  rounds += o.rounds;
  totalWin += o.totalWin;
  baseWin += o.baseWin;
  freeWin += o.freeWin;
  sumSquares += o.sumSquares;
  hits += o.hits;
  baseHits += o.baseHits;
  freeGames += o.freeGames;
  freeSpins += o.freeSpins;
  maxWin = std::max(maxWin, o.maxWin);
  for (size_t b = 0; b < kBands; ++b) bands[b] += o.bands[b];
}

SimStats Simulate(const PlayTables& tables, const SimOptions& options,
                  std::atomic<uint64_t>* progress) {
  // Rounded up: 1,500,000 rounds make 2 chunks, the second of 451,424.
  const uint64_t chunks = (options.rounds + kChunkRounds - 1) / kChunkRounds;
  std::vector<SimStats> results(chunks);
  std::atomic<uint64_t> next{0};
  auto worker = [&] {
    for (uint64_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
      const uint64_t begin = c * kChunkRounds;
      const uint64_t count = std::min(kChunkRounds, options.rounds - begin);
      RoundPlayer player(tables, Mix(options.seed, 2 * c), Mix(options.seed, 2 * c + 1),
                         options.bet);
      SimStats stats;
      uint64_t reported = 0;
      for (uint64_t r = 0; r < count; ++r) {
        stats.Add(options.buy ? player.PlayBoughtRound() : player.PlayPaidRound(), options.bet);
        if (progress != nullptr && (r & 0xFFFF) == 0xFFFF) {
          progress->fetch_add(r + 1 - reported, std::memory_order_relaxed);
          reported = r + 1;
        }
      }
      if (progress != nullptr) progress->fetch_add(count - reported, std::memory_order_relaxed);
      results[c] = stats;
    }
  };
  const unsigned threads = std::max(1U, options.threads);
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works too.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  SimStats total;
  // Floating-point sums depend on their order, so merging by index, not by finishing time, keeps
  // them repeatable.
  for (const SimStats& s : results) total.Merge(s);
  return total;
}

}  // namespace korvu::engine
