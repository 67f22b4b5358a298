// The expected win of each free spin.
#include <algorithm>

#include "engine/par_free_game.h"

namespace korvu::engine::par {
namespace {

// Applies one per-reel transition to each reel of a dense joint distribution over the
// reels `reels` (dims their state counts), scaled by `factor`, adding into `out`.
void ApplyJoint(const FreeModel& f, const std::vector<size_t>& reels, size_t move,
                const std::vector<size_t>& dims, const Real* in, Real factor, Real* out) {
  size_t size = 1;
  for (size_t d : dims) size *= d;
  std::vector<Real> cur(in, in + size), next(size);
  size_t stride = size;
  for (size_t m = 0; m < reels.size(); ++m) {
    stride /= dims[m];
    std::fill(next.begin(), next.end(), 0);
    const auto& moves = f.chains[reels[m]].moves[move];
    for (size_t i = 0; i < size; ++i) {
      if (cur[i] == 0) continue;
      const size_t s = (i / stride) % dims[m];
      const size_t others = i - s * stride;  // the same index with this reel's state 0
      for (const auto& [to, p] : moves[s])
        next[others + static_cast<size_t>(to) * stride] += cur[i] * p;
    }
    std::swap(cur, next);
  }
  for (size_t i = 0; i < size; ++i) out[i] += factor * cur[i];
}

}  // namespace

void SpinWinsIndependent(const FreeModel& f, std::vector<Real>& spin_win) {
  const size_t used = f.odds.strips > 0 ? 0 : 1;
  std::array<Dist, kReels> mu;
  for (size_t x = 0; x < kReels; ++x) {
    mu[x].assign(f.chains[x].states.size(), 0);
    mu[x][0] = 1;
  }
  for (size_t k = 0; k < f.maxLength; ++k) {
    Real expected = 0;
    for (size_t kind = 0; kind < kBoardKinds; ++kind) {
      if (f.odds.p[kind] == 0) continue;
      std::array<LineStats, kReels> stats;
      std::array<const LineStats*, kReels> ptr{};
      for (size_t x = 0; x < kReels; ++x) {
        stats[x] = Mixture(f.chains[x], static_cast<BoardKind>(kind), mu[x], *f.mode);
        ptr[x] = &stats[x];
      }
      expected += f.odds.p[kind] * ExpectedWin(f.t->paylines, f.pay, ptr, nullptr);
    }
    spin_win[k] = expected;
    for (size_t x = 0; x < kReels; ++x) mu[x] = Step(mu[x], f.chains[x].moves[used]);
  }
}

bool SpinWinsCoupled(const FreeModel& f, const ParOptions& options, Budget& budget,
                     std::vector<Real>& spin_win, uint64_t& joint_states, std::string& why) {
  std::vector<size_t> ordered, counted;
  std::vector<size_t> dims;
  size_t joint = 1;
  for (size_t x = 0; x < kReels; ++x) {
    if (f.chains[x].noWinAddsWilds) {
      ordered.push_back(x);
      dims.push_back(f.chains[x].states.size());
      joint *= f.chains[x].states.size();
    } else {
      counted.push_back(x);
    }
  }
  const size_t n = f.maxLength;
  joint_states = static_cast<uint64_t>(joint) * n;
  // The expected win given (a, ordered states) does not depend on the spin. It is the sum
  // over the kinds of board of inner products (LinePrefix . LineSuffix): the prefixes vary
  // with a and reel 1's state, the suffixes with the states of reels 4 and 5 (and with a
  // when one of them is counted).
  const std::vector<LineSymbol> pairs = LineSymbols(f.t->paylines.size(), f.pay);
  const size_t width = 3 * pairs.size();
  std::array<bool, kReels> is_ordered{};
  for (size_t x : ordered) is_ordered[x] = true;
  const size_t n0 = is_ordered[0] ? f.chains[0].states.size() : 1;
  const size_t n3 = is_ordered[3] ? f.chains[3].states.size() : 1;
  const size_t n4 = is_ordered[4] ? f.chains[4].states.size() : 1;
  const bool suffix_needs_a = !is_ordered[3] || !is_ordered[4];
  // Chunks of a whose prefixes (and counted statistics) fit in about 64 MiB.
  const size_t per_a =
      n0 * kBoardKinds * width * sizeof(Real) + kReels * kBoardKinds * sizeof(LineStats);
  const size_t chunk = std::max<size_t>(1, (size_t{64} << 20) / per_a);
  const uint64_t chunks = (n + chunk - 1) / chunk;
  const uint64_t suffixes = (suffix_needs_a ? n : chunks) * n3 * n4;
  const uint64_t work = joint_states * (kBoardKinds * width + 64) +
                        (suffixes + n * n0) * kBoardKinds * pairs.size() * 24;
  if (joint_states > options.states || !budget.Spend(work)) {
    why = "the hit rate of free spins lies between 0 and 1, so the no-win boards couple reels " +
          [&] {
            std::string r;
            for (size_t x : ordered) r += (r.empty() ? "" : ", ") + std::to_string(x + 1);
            return r;
          }() +
          " through their sticky wilds: " + std::to_string(joint_states) +
          " joint states (free spins x sticky states) are too many";
    return false;
  }
  std::vector<Real> win(n * joint, 0);
  std::array<Dist, kReels> mu;
  for (size_t x : counted) {
    mu[x].assign(f.chains[x].states.size(), 0);
    mu[x][0] = 1;
  }
  for (size_t a0 = 0; a0 < n; a0 += chunk) {
    const size_t c = std::min(chunk, n - a0);
    // Statistics of the counted reels after a0 + i strips boards.
    std::vector<std::array<std::array<LineStats, kBoardKinds>, kReels>> counted_stats(c);
    for (size_t i = 0; i < c; ++i) {
      for (size_t x : counted) {
        for (size_t kind = 0; kind < kBoardKinds; ++kind)
          counted_stats[i][x][kind] =
              Mixture(f.chains[x], static_cast<BoardKind>(kind), mu[x], *f.mode);
        mu[x] = Step(mu[x], f.chains[x].moves[0]);
      }
    }
    auto reel = [&](size_t x, size_t i, size_t state, size_t kind) -> const LineStats& {
      return is_ordered[x] ? f.chains[x].stats[kind][state] : counted_stats[i][x][kind];
    };
    std::vector<Real> prefix(c * n0 * kBoardKinds * width, 0);
    for (size_t i = 0; i < c; ++i) {
      for (size_t s0 = 0; s0 < n0; ++s0) {
        for (size_t kind = 0; kind < kBoardKinds; ++kind) {
          if (f.odds.p[kind] == 0) continue;
          LinePrefix(f.t->paylines, pairs, reel(0, i, s0, kind), reel(1, i, 0, kind),
                     reel(2, i, 0, kind), &prefix[((i * n0 + s0) * kBoardKinds + kind) * width]);
        }
      }
    }
    std::vector<Real> suffix(kBoardKinds * width, 0);
    auto fill_suffix = [&](size_t i, size_t s3, size_t s4) {
      for (size_t kind = 0; kind < kBoardKinds; ++kind) {
        if (f.odds.p[kind] != 0)
          LineSuffix(f.t->paylines, pairs, f.pay, reel(3, i, s3, kind), reel(4, i, s4, kind),
                     &suffix[kind * width]);
      }
    };
    for (size_t s3 = 0; s3 < n3; ++s3) {
      for (size_t s4 = 0; s4 < n4; ++s4) {
        if (!suffix_needs_a) fill_suffix(0, s3, s4);
        for (size_t i = 0; i < c; ++i) {
          if (suffix_needs_a) fill_suffix(i, s3, s4);
          for (size_t s0 = 0; s0 < n0; ++s0) {
            size_t j = is_ordered[0] ? s0 : 0;
            if (is_ordered[3]) j = j * n3 + s3;
            if (is_ordered[4]) j = j * n4 + s4;
            Real total = 0;
            for (size_t kind = 0; kind < kBoardKinds; ++kind) {
              if (f.odds.p[kind] == 0) continue;
              const Real* v = &prefix[((i * n0 + s0) * kBoardKinds + kind) * width];
              const Real* g = &suffix[kind * width];
              Real dot = 0;
              for (size_t k = 0; k < width; ++k) dot += v[k] * g[k];
              total += f.odds.p[kind] * dot;
            }
            win[(a0 + i) * joint + j] = total / f.pay.baseBet;
          }
        }
      }
    }
  }
  std::vector<Real> cur(n * joint, 0), next(n * joint, 0);
  cur[0] = 1;
  for (size_t k = 0; k < n; ++k) {
    Real e = 0;
    for (size_t a = 0; a <= k; ++a) {
      for (size_t j = 0; j < joint; ++j) {
        const Real p = cur[a * joint + j];
        if (p != 0) e += p * win[a * joint + j];
      }
    }
    spin_win[k] = e;
    if (k + 1 == n) break;
    std::fill(next.begin(), next.end(), 0);
    for (size_t a = 0; a <= k; ++a) {
      const Real* slice = &cur[a * joint];
      if (a + 1 < n) ApplyJoint(f, ordered, 0, dims, slice, f.odds.strips, &next[(a + 1) * joint]);
      ApplyJoint(f, ordered, 1, dims, slice, f.odds.noWin, &next[a * joint]);
    }
    std::swap(cur, next);
  }
  return true;
}

}  // namespace korvu::engine::par
