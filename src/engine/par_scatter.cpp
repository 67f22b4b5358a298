// The scatters a board shows and the free spins they award.
#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/par_columns.h"

namespace korvu::engine::par {

ScatterDist ScattersOf(const ColumnDist& d) {
  ScatterDist out{};
  for (const Weighted& w : d) out[static_cast<size_t>(ScattersIn(w.column))] += w.p;
  return out;
}

// Distribution of the scatters on a board whose reels are independent.
std::vector<Real> ConvolveScatters(const std::array<ScatterDist, kReels>& reels) {
  std::vector<Real> total(kMaxScatters + 1, 0);
  total[0] = 1;
  for (const ScatterDist& reel : reels) {
    std::vector<Real> next(kMaxScatters + 1, 0);
    for (size_t n = 0; n <= kMaxScatters; ++n) {
      if (total[n] == 0) continue;
      for (size_t k = 0; k <= kRows && n + k <= kMaxScatters; ++k)
        next[n + k] += total[n] * reel[k];
    }
    total = std::move(next);
  }
  return total;
}

Real AtLeast(const std::vector<Real>& dist, int64_t min) {
  Real p = 0;
  for (size_t n = 0; n < dist.size(); ++n) {
    if (static_cast<int64_t>(n) >= min) p += dist[n];
  }
  return p;
}

// P(x < hit) for x uniform on the multiples of 2^-53 in [0, 1), as the engine draws it.
Real StripsProbability(double hit) {
  if (!(hit > 0)) return 0;
  if (hit >= 1) return 1;
  return static_cast<Real>(std::ceil(std::ldexp(hit, 53))) / static_cast<Real>(std::ldexp(1.0, 53));
}
// The distribution of the nine-draw award.
std::vector<Real> AwardDistribution(const PreparedSet& set) {
  int64_t max_key = 0;
  for (const auto& [spins, weight] : set.award) max_key = std::max(max_key, spins);
  std::vector<Real> total(1, 1);
  for (int d = 0; d < kAwardDraws; ++d) {
    std::vector<Real> next(total.size() + static_cast<size_t>(max_key), 0);
    for (size_t n = 0; n < total.size(); ++n) {
      if (total[n] == 0) continue;
      for (const auto& [spins, weight] : set.award) {
        if (weight == 0) continue;
        next[n + static_cast<size_t>(spins)] +=
            total[n] * (static_cast<Real>(weight) / static_cast<Real>(set.awardTotal));
      }
    }
    total = std::move(next);
  }
  while (total.size() > 1 && total.back() == 0) total.pop_back();
  return total;
}

// Scatters of a no-win board (the reel `cleared` loses its), and of a purchase board (a
// scatter added on each of reels 1, 3 and 5 that has none).
std::vector<Real> NoWinScatters(const std::array<ScatterDist, kReels>& base, bool purchase) {
  std::vector<Real> total(kMaxScatters + 1, 0);
  for (size_t cleared : {size_t{0}, size_t{2}, size_t{4}}) {
    std::array<ScatterDist, kReels> reels = base;
    reels[cleared] = ScatterDist{1, 0, 0, 0};
    if (purchase) {
      for (size_t x : {size_t{0}, size_t{2}, size_t{4}}) {
        reels[x][1] += reels[x][0];
        reels[x][0] = 0;
      }
    }
    const std::vector<Real> d = ConvolveScatters(reels);
    for (size_t n = 0; n < d.size(); ++n) total[n] += d[n] / 3;
  }
  return total;
}

}  // namespace korvu::engine::par
