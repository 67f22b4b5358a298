// The expected win of each free spin.
#include <algorithm>
#include <string>

#include "engine/par_free_game.h"

namespace korvu::engine::par {
namespace {

// One payline followed through a free game whose boards come from both sources. The hit
// draw is shared by all reels, so the reels are independent only given the sequence of
// draws; but a line reads one cell per reel, and that cell's sticky wild evolves on its own
// (a cell without a sticky wild takes the wild the new column shows there, one with a
// sticky wild keeps it). So the line's five cells are followed jointly: at most 4^5 states
// (no wild, or the wild 13, 14 or 15 held, in each cell), whatever the strips.
class LineChain {
 public:
  LineChain(const FreeModel& f, const std::array<uint8_t, kReels>& line) : f_(f), line_(line) {
    for (size_t x = 0; x < kReels; ++x) Cells(x);
    for (size_t x = 0; x < kReels; ++x) {
      stride_[x] = size_;
      size_ *= values_[x].size();
    }
  }

  size_t size() const { return size_; }

  // Adds the line's expected pay at free spin k + 1 (pay units) to wins[k].
  void AddWins(std::vector<Real>& wins) const {
    const std::vector<Real> pay = PayByState();
    std::vector<Real> mu(size_, 0), next(size_), moved(size_);
    mu[0] = 1;
    for (size_t k = 0; k < wins.size(); ++k) {
      Real e = 0;
      for (size_t j = 0; j < size_; ++j) {
        if (mu[j] != 0) e += mu[j] * pay[j];
      }
      wins[k] += e;
      if (k + 1 == wins.size()) break;
      std::fill(next.begin(), next.end(), 0);
      for (size_t m = 0; m < 2; ++m) {
        const Real pm = m == 0 ? f_.odds.strips : f_.odds.noWin;
        if (pm == 0) continue;
        moved = mu;
        for (size_t x = 0; x < kReels; ++x) Move(x, m, moved);
        for (size_t j = 0; j < size_; ++j) next[j] += pm * moved[j];
      }
      std::swap(mu, next);
    }
  }

 private:
  // The new cell's symbol distribution on reel x for every kind of board, the values a
  // sticky wild there can take (index 0: none), and the line statistics of each.
  void Cells(size_t x) {
    const size_t y = line_[x];
    for (size_t kind = 0; kind < kBoardKinds; ++kind) {
      for (const Weighted& w : f_.chains[x].finals[kind][0])
        cell_[x][kind][static_cast<size_t>(SymbolAt(w.column, y))] += w.p;
    }
    values_[x] = {0};
    for (int64_t v = 13; v <= 15; ++v) {
      const auto vi = static_cast<size_t>(v);
      const bool lands = (f_.odds.strips > 0 && cell_[x][kStrips][vi] > 0) ||
                         (f_.odds.noWin > 0 && cell_[x][kNoWinReel1][vi] > 0);
      if (lands) values_[x].push_back(v);
    }
    for (size_t kind = 0; kind < kBoardKinds; ++kind) {
      for (int64_t v : values_[x]) {
        LineStats s;
        if (v == 0) {
          s.q[y] = cell_[x][kind];
        } else {
          s.q[y][static_cast<size_t>(v)] = 1;
        }
        Finish(s, *f_.mode);
        stats_[x][kind].push_back(s);
      }
    }
  }

  // The line's expected pay (pay units) in each joint state, over the kinds of board.
  std::vector<Real> PayByState() const {
    std::vector<Real> pay(size_, 0);
    for (size_t j = 0; j < size_; ++j) {
      for (size_t kind = 0; kind < kBoardKinds; ++kind) {
        if (f_.odds.p[kind] == 0) continue;
        std::array<const LineStats*, kReels> r{};
        for (size_t x = 0; x < kReels; ++x)
          r[x] = &stats_[x][kind][(j / stride_[x]) % values_[x].size()];
        pay[j] += f_.odds.p[kind] * ExpectedLinePay(line_, f_.pay, r);
      }
    }
    return pay;
  }

  // One board of kind `m` (0 strips, 1 no-win) on reel x's cell: a cell without a sticky
  // wild takes the wild the new column shows there.
  void Move(size_t x, size_t m, std::vector<Real>& mu) const {
    const std::vector<int64_t>& values = values_[x];
    if (values.size() == 1) return;
    const auto& cell = cell_[x][m == 0 ? kStrips : kNoWinReel1];
    Real stay = 0;
    for (size_t v = 0; v < kSymbols; ++v) {
      if (!isWild(static_cast<int64_t>(v))) stay += cell[v];
    }
    const size_t dim = values.size(), stride = stride_[x];
    for (size_t j = 0; j < size_; ++j) {
      if ((j / stride) % dim != 0 || mu[j] == 0) continue;
      const Real mass = mu[j];
      mu[j] = mass * stay;
      for (size_t i = 1; i < dim; ++i)
        mu[j + i * stride] += mass * cell[static_cast<size_t>(values[i])];
    }
  }

  const FreeModel& f_;
  const std::array<uint8_t, kReels> line_;
  std::array<std::array<std::array<Real, kSymbols>, kBoardKinds>, kReels> cell_{};
  std::array<std::vector<int64_t>, kReels> values_;
  std::array<std::array<std::vector<LineStats>, kBoardKinds>, kReels> stats_;
  std::array<size_t, kReels> stride_{};
  size_t size_ = 1;
};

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
  std::vector<LineChain> lines;
  joint_states = 0;
  uint64_t work = 0;
  for (const auto& line : f.t->paylines) {
    lines.emplace_back(f, line);
    const uint64_t states = static_cast<uint64_t>(lines.back().size()) * f.maxLength;
    joint_states = std::max(joint_states, states);
    work += lines.back().size() * (kBoardKinds * 64 + f.maxLength * 16);
  }
  if (joint_states > options.states || !budget.Spend(work)) {
    why =
        "the hit rate of free spins lies between 0 and 1, so the no-win boards couple the "
        "reels through their sticky wilds: " +
        std::to_string(joint_states) +
        " joint states of a line's cells over the free spins need more than the limits allow";
    return false;
  }
  std::vector<Real> pay(f.maxLength, 0);
  for (const LineChain& line : lines) line.AddWins(pay);
  for (size_t k = 0; k < f.maxLength; ++k) spin_win[k] = pay[k] / f.pay.baseBet;
  return true;
}

}  // namespace korvu::engine::par
