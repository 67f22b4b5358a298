// The exact distribution of a strips board's line win: the reels walked left to right,
// keeping for each set of live lines the distribution of (pay so far, scatters so far).
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/par_lines.h"
#include "engine/simulation.h"

namespace korvu::engine::par {
namespace {

// The lines of a board still undecided after some reels: the symbol of each row of reel 1
// that starts a live line, and each live line with the sum of its wild multipliers so far.
struct LiveLines {
  std::array<uint8_t, kRows> sigma{};
  std::vector<std::pair<uint8_t, uint16_t>> lines;  // (line index, multiplier sum)

  std::string Key() const {
    std::string k(kRows + 3 * lines.size(), '\0');
    char* p = k.data();
    for (uint8_t s : sigma) *p++ = static_cast<char>(s);
    for (const auto& [line, mul] : lines) {
      *p++ = static_cast<char>(line);
      std::memcpy(p, &mul, sizeof mul);
      p += sizeof mul;
    }
    return k;
  }

  static LiveLines FromKey(const std::string& k) {
    LiveLines s;
    const char* p = k.data();
    for (uint8_t& v : s.sigma) v = static_cast<uint8_t>(*p++);
    s.lines.resize((k.size() - kRows) / 3);
    for (auto& [line, mul] : s.lines) {
      line = static_cast<uint8_t>(*p++);
      std::memcpy(&mul, p, sizeof mul);
      p += sizeof mul;
    }
    return s;
  }
};

int64_t LineMul(uint16_t sum) { return sum == 0 ? 1 : sum; }

// What a reel's column does to the live lines: `to` gets the lines still live, `paid` the
// pay of the lines it ends (pay-table value times multiplier).
void Advance(const PlayTables& t, const PayTable& pay, const PreparedMode& mode,
             const LiveLines& from, size_t x, Column column, LiveLines& to, int64_t& paid) {
  to.sigma = {};
  to.lines.clear();
  paid = 0;
  for (auto [line, mul] : from.lines) {
    const auto& rows = t.paylines[line];
    const int64_t sigma = from.sigma[rows[0]];
    const int64_t c = SymbolAt(column, rows[x]);
    if (isWild(c) || c == sigma) {
      if (isWild(c)) mul = static_cast<uint16_t>(mul + getWildMul(c, mode));
      if (x + 1 < kReels) {
        to.lines.emplace_back(line, mul);
        to.sigma[rows[0]] = static_cast<uint8_t>(sigma);
      } else {
        paid += pay.odds[static_cast<size_t>(sigma)][kReels] * LineMul(mul);
      }
    } else if (x >= 3) {
      paid += pay.odds[static_cast<size_t>(sigma)][x] * LineMul(mul);
    }
  }
}

// The columns of one reel that act alike on a set of live lines: the same lines stay live
// with the same multipliers (`next`, empty when none does), with the same pay and scatters.
struct Outcome {
  std::string next;
  int64_t paid;
  int64_t scatters;
  Real p;
};

// Scatters capped at the award's threshold: the distribution of the scatters of the reels
// from some reel on, indexed by count.
using Capped = std::array<Real, kMaxScatters + 2>;
// Pay so far and capped scatters so far, packed as pay * 32 + scatters, with probabilities.
using PayScatters = std::unordered_map<int64_t, Real>;

int64_t Pack(int64_t units, int64_t scatters) { return units * 32 + scatters; }

class WinWalk {
 public:
  WinWalk(const PlayTables& t, const PayTable& pay, const std::array<ColumnDist, kReels>& reels,
          const PreparedMode& mode)
      : t_(t),
        pay_(pay),
        reels_(reels),
        mode_(mode),
        cap_(std::clamp<int64_t>(t.scatterMin, 0, kMaxScatters + 1)) {
    TailScatters();
  }

  bool Run(Budget& budget, uint64_t max_states, WinDistribution& out) {
    FirstReel();
    for (size_t x = 1; x < kReels && !states_.empty(); ++x) {
      if (!NextReel(x, budget, max_states)) return false;
    }
    Collect(out);
    return true;
  }

 private:
  // tail_[x]: the scatters of reels x..5, capped. A board whose lines are all decided before
  // reel x only needs these.
  void TailScatters() {
    tail_[kReels][0] = 1;
    for (size_t x = kReels; x-- > 0;) {
      for (const Weighted& w : reels_[x]) {
        for (int64_t n = 0; n <= cap_; ++n) {
          if (tail_[x + 1][static_cast<size_t>(n)] == 0) continue;
          tail_[x][static_cast<size_t>(std::min(cap_, n + ScattersIn(w.column)))] +=
              w.p * tail_[x + 1][static_cast<size_t>(n)];
        }
      }
    }
  }

  // A board whose lines are all decided once reel `from_reel` - 1 is known.
  void EndBoard(int64_t units, int64_t scatters, Real p, size_t from_reel) {
    Capped& c = ended_[units];
    for (int64_t n = 0; n <= cap_; ++n) {
      if (tail_[from_reel][static_cast<size_t>(n)] != 0)
        c[static_cast<size_t>(std::min(cap_, scatters + n))] +=
            p * tail_[from_reel][static_cast<size_t>(n)];
    }
  }

  void FirstReel() {
    for (const Weighted& w : reels_[0]) {
      LiveLines s;
      for (size_t l = 0; l < t_.paylines.size(); ++l) {
        const int64_t sigma = SymbolAt(w.column, t_.paylines[l][0]);
        if (!pay_.pays[static_cast<size_t>(sigma)]) continue;
        s.sigma[t_.paylines[l][0]] = static_cast<uint8_t>(sigma);
        s.lines.emplace_back(static_cast<uint8_t>(l), 0);
      }
      const int64_t scatters = std::min<int64_t>(cap_, ScattersIn(w.column));
      if (s.lines.empty()) {
        EndBoard(0, scatters, w.p, 1);
      } else {
        states_[s.Key()][Pack(0, scatters)] += w.p;
      }
    }
  }

  // The columns of reel x grouped by what they do to the live lines `from`: columns that
  // leave the same lines live with the same pay and scatters act alike.
  std::vector<Outcome> Outcomes(const LiveLines& from, size_t x) const {
    std::vector<Outcome> outcomes;
    std::unordered_map<std::string, size_t> slot;
    LiveLines to;
    std::string key;
    for (const Weighted& w : reels_[x]) {
      int64_t paid = 0;
      Advance(t_, pay_, mode_, from, x, w.column, to, paid);
      std::string next_key = to.lines.empty() ? std::string() : to.Key();
      const int64_t scatters = ScattersIn(w.column);
      key = next_key;
      key.append(reinterpret_cast<const char*>(&paid), sizeof paid);
      key.push_back(static_cast<char>(scatters));
      auto [it, fresh] = slot.try_emplace(key, outcomes.size());
      if (fresh) {
        outcomes.push_back({std::move(next_key), paid, scatters, w.p});
      } else {
        outcomes[it->second].p += w.p;
      }
    }
    return outcomes;
  }

  bool NextReel(size_t x, Budget& budget, uint64_t max_states) {
    std::unordered_map<std::string, PayScatters> next;
    for (const auto& [key, dist] : states_) {
      const LiveLines from = LiveLines::FromKey(key);
      if (!budget.Spend(reels_[x].size() * (from.lines.size() + dist.size() + 4))) return false;
      for (const auto& [to_key, paid, scatters, q] : Outcomes(from, x)) {
        PayScatters* target = to_key.empty() ? nullptr : &next[to_key];
        for (const auto& [packed, p] : dist) {
          const int64_t units = packed / 32 + paid;
          const int64_t n = std::min(cap_, packed % 32 + scatters);
          if (target == nullptr) {
            EndBoard(units, n, p * q, x + 1);
          } else {
            (*target)[Pack(units, n)] += p * q;
          }
        }
      }
    }
    size_t entries = 0;
    for (const auto& [key, dist] : next) entries += dist.size();
    if (entries > max_states) return false;
    states_ = std::move(next);
    return true;
  }

  void Collect(WinDistribution& out) const {
    std::vector<std::pair<int64_t, Capped>> sorted(ended_.begin(), ended_.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [units, by_scatters] : sorted) {
      Real p = 0;
      for (int64_t n = 0; n <= cap_; ++n) p += by_scatters[static_cast<size_t>(n)];
      out.pays.emplace_back(units, p);
      if (units == 0) {
        for (int64_t n = std::max<int64_t>(0, t_.scatterMin); n <= cap_; ++n)
          out.awardWithoutWin += by_scatters[static_cast<size_t>(n)];
      }
    }
  }

  const PlayTables& t_;
  const PayTable& pay_;
  const std::array<ColumnDist, kReels>& reels_;
  const PreparedMode& mode_;
  const int64_t cap_;
  std::array<Capped, kReels + 1> tail_{};
  std::unordered_map<int64_t, Capped>
      ended_;  // boards whose lines are all decided: pay -> scatters
  std::unordered_map<std::string, PayScatters> states_;  // live lines -> (pay, scatters)
};

}  // namespace

bool BoardWinDistribution(const PlayTables& t, const PayTable& pay,
                          const std::array<ColumnDist, kReels>& reels, const PreparedMode& mode,
                          Budget& budget, uint64_t max_states, WinDistribution& out) {
  WinWalk walk(t, pay, reels, mode);
  return walk.Run(budget, max_states, out);
}

size_t BandOfPay(int64_t pay_units, Real base_bet) {
  if (pay_units <= 0) return 0;
  size_t band = 1;
  while (band < kBandEdges.size() &&
         static_cast<Real>(pay_units) >= static_cast<Real>(kBandEdges[band]) * base_bet)
    ++band;
  return band;
}

}  // namespace korvu::engine::par
