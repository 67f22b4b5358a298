// Whether a free game wins nothing: the deciding reels followed jointly through the game.
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "engine/par_free_game.h"

namespace korvu::engine::par {
namespace {

using LineMask = std::array<uint64_t, 2>;

bool Has(const LineMask& m, size_t l) { return (m[l / 64] >> (l % 64)) & 1U; }
void Put(LineMask& m, size_t l) { m[l / 64] |= uint64_t{1} << (l % 64); }

// What is known of a board's lines before reel x: the paying line symbol of each row of
// reel 1 (0 for none, 4 bits a row) and the live lines (matched on every reel so far).
// Each distinct one gets a number, so that the steps of a reel are found by indexing.
struct LineContext {
  uint16_t sigma = 0;
  LineMask live{};
  bool operator<(const LineContext& o) const {
    return sigma != o.sigma ? sigma < o.sigma : live < o.live;
  }
};

// One outcome of a reel's final column for a line context: the reel's sticky state after
// the spin and the context for the next reel, or (next < 0) a board that pays: a line
// ended with a pay, or a paying line is still live after the last deciding reel.
struct ZeroStep {
  int32_t next = -1;
  int32_t context = 0;
  Real p = 0;
};

class ZeroChain {
 public:
  ZeroChain(const FreeModel& f, size_t last) : f_(f), last_(last) {
    // A no-win board that clears reel 5 looks, on the reels followed here, like one that
    // clears reel 3 unless reel 5 is among them.
    for (size_t kind = 0; kind < kBoardKinds; ++kind) {
      Real p = f.odds.p[kind];
      if (kind == kNoWinReel3 && last_ < 4) p += f.odds.p[kNoWinReel5];
      if (kind == kNoWinReel5 && last_ < 4) continue;
      if (p > 0) kinds_.emplace_back(static_cast<BoardKind>(kind), p);
    }
  }

  // P(the first n free spins win nothing) for n = 0..maxLength, and the probability that
  // spin n is the first that wins (index n - 1).
  bool Run(const ParOptions& options, Budget& budget, std::vector<Real>& nothing,
           std::vector<Real>& first_win, std::string& why) {
    size_t joint = 1;
    for (size_t x = 0; x <= last_; ++x) {
      strides_[x] = joint;
      joint *= f_.chains[x].states.size();
    }
    const uint64_t work_estimate = static_cast<uint64_t>(joint) * f_.maxLength;
    if (joint > options.states || !budget.Spend(work_estimate)) {
      why = Infeasible(joint);
      return false;
    }
    std::vector<Real> z(joint, 0), next(joint, 0);
    z[0] = 1;
    nothing.assign(f_.maxLength + 1, 0);
    first_win.assign(f_.maxLength, 0);
    nothing[0] = 1;
    for (size_t k = 0; k < f_.maxLength; ++k) {
      const uint64_t before = budget.left();
      std::fill(next.begin(), next.end(), 0);
      Real pays = 0;
      for (size_t j = 0; j < joint; ++j) {
        if (z[j] == 0) continue;
        for (const auto& [kind, p] : kinds_) {
          if (!Spread(kind, j, z[j] * p, next, pays, budget)) {
            why = Infeasible(joint);
            return false;
          }
        }
      }
      Real left = 0;
      for (Real v : next) left += v;
      nothing[k + 1] = left;
      first_win[k] = pays;
      std::swap(z, next);
      // Stop early when the spins still to come, each costing what this one did, would not
      // fit in what is left.
      const uint64_t spent = before - budget.left();
      if (spent > 0 && budget.left() / spent < f_.maxLength - k - 1) {
        why = Infeasible(joint);
        return false;
      }
    }
    return true;
  }

 private:
  std::string Infeasible(size_t joint) const {
    return "whether a free game wins nothing depends jointly on the sticky wilds of reels 1 to " +
           std::to_string(last_ + 1) + ": " + std::to_string(joint) + " joint states over " +
           std::to_string(f_.maxLength) + " free spins need more work than the limits allow";
  }

  // Spreads the mass p of joint state j over the next states of a board of `kind` that
  // wins nothing; the mass of boards that win goes to `pays`.
  bool Spread(BoardKind kind, size_t j, Real p, std::vector<Real>& next, Real& pays,
              Budget& budget) {
    std::array<size_t, kReels> state{};
    for (size_t x = 0; x <= last_; ++x) state[x] = (j / strides_[x]) % f_.chains[x].states.size();
    for (const Reel1Group& g : Reel1(kind, state[0])) {
      if (!Walk(kind, 1, g.context, state, p * g.p, g.next * strides_[0], next, pays, budget))
        return false;
    }
    return true;
  }

  bool Walk(BoardKind kind, size_t x, int32_t context, const std::array<size_t, kReels>& state,
            Real p, size_t index, std::vector<Real>& next, Real& pays, Budget& budget) {
    const std::vector<ZeroStep>& steps = Steps(kind, x, context, state[x]);
    if (!budget.Spend(steps.size())) return false;
    for (const ZeroStep& s : steps) {
      if (s.next < 0) {
        pays += p * s.p;
        continue;
      }
      const size_t to = index + static_cast<size_t>(s.next) * strides_[x];
      if (x == last_) {
        next[to] += p * s.p;
      } else if (!Walk(kind, x + 1, s.context, state, p * s.p, to, next, pays, budget)) {
        return false;
      }
    }
    return true;
  }

  struct Reel1Group {
    int32_t context;
    size_t next;
    Real p;
  };

  int32_t ContextId(const LineContext& c) {
    auto [it, fresh] = context_ids_.try_emplace(c, static_cast<int32_t>(contexts_.size()));
    if (fresh) contexts_.push_back(c);
    return it->second;
  }

  const std::vector<Reel1Group>& Reel1(BoardKind kind, size_t state) {
    auto& cache = reel1_[kind];
    if (cache.empty()) cache.resize(f_.chains[0].states.size());
    auto& groups = cache[state];
    if (!groups.empty()) return groups;
    std::map<std::pair<int32_t, int32_t>, size_t> slot;
    for (const Weighted& w : f_.chains[0].finals[kind][state]) {
      LineContext c;
      for (size_t l = 0; l < f_.t->paylines.size(); ++l) {
        const size_t y = f_.t->paylines[l][0];
        const int64_t s = SymbolAt(w.column, y);
        if (!f_.pay.pays[static_cast<size_t>(s)]) continue;
        c.sigma = static_cast<uint16_t>(c.sigma | s << (4 * y));
        Put(c.live, l);
      }
      const int32_t context = ContextId(c);
      const int32_t to = f_.chains[0].index[WildsOf(w.column)];
      auto [it, fresh] = slot.try_emplace({context, to}, groups.size());
      if (fresh) groups.push_back({context, static_cast<size_t>(to), 0});
      groups[it->second].p += w.p;
    }
    return groups;
  }

  // The steps of reel x for a line context and the reel's sticky state, built once.
  const std::vector<ZeroStep>& Steps(BoardKind kind, size_t x, int32_t context, size_t state) {
    auto& by_context = steps_[kind][x];
    if (by_context.size() <= static_cast<size_t>(context)) by_context.resize(contexts_.size());
    auto& by_state = by_context[static_cast<size_t>(context)];
    if (by_state.empty()) by_state.resize(f_.chains[x].states.size());
    auto& cached = by_state[state];
    if (cached.built) return cached.steps;
    const LineContext c = contexts_[static_cast<size_t>(context)];
    ZeroStep paying;
    std::map<std::pair<int32_t, int32_t>, size_t> slot;
    for (const Weighted& w : f_.chains[x].finals[kind][state]) {
      bool pays = false;
      LineContext after{c.sigma, {}};
      for (size_t l = 0; l < f_.t->paylines.size() && !pays; ++l) {
        if (!Has(c.live, l)) continue;
        const auto& rows = f_.t->paylines[l];
        const int64_t s = (c.sigma >> (4 * rows[0])) & 0xF;
        const int64_t v = SymbolAt(w.column, rows[x]);
        if (isWild(v) || v == s) {
          Put(after.live, l);
          if (x == last_ && f_.pay.odds[static_cast<size_t>(s)][last_ + 1] > 0) pays = true;
        } else if (x >= 3 && f_.pay.odds[static_cast<size_t>(s)][x] > 0) {
          pays = true;
        }
      }
      if (pays) {
        paying.p += w.p;
        continue;
      }
      const int32_t to = f_.chains[x].index[WildsOf(w.column)];
      const int32_t next_context = x == last_ ? 0 : ContextId(after);
      auto [it, fresh] = slot.try_emplace({to, next_context}, cached.steps.size());
      if (fresh) cached.steps.push_back({to, next_context, 0});
      cached.steps[it->second].p += w.p;
    }
    if (paying.p > 0) cached.steps.push_back(paying);
    cached.built = true;
    return cached.steps;
  }

  struct StepList {
    bool built = false;
    std::vector<ZeroStep> steps;
  };

  const FreeModel& f_;
  size_t last_;
  std::vector<std::pair<BoardKind, Real>> kinds_;
  std::array<size_t, kReels> strides_{};
  std::array<std::vector<std::vector<Reel1Group>>, kBoardKinds> reel1_;
  std::map<LineContext, int32_t> context_ids_;
  std::vector<LineContext> contexts_;
  // [kind][reel][context][state]
  std::array<std::array<std::vector<std::vector<StepList>>, kReels>, kBoardKinds> steps_;
};

}  // namespace

size_t DecidingReels(const PayTable& pay) {
  size_t depth = 2;
  for (int64_t s = 1; s < kSymbols; ++s) {
    if (!pay.pays[static_cast<size_t>(s)]) continue;
    const auto& o = pay.odds[static_cast<size_t>(s)];
    const bool p3 = o[3] > 0, p4 = o[4] > 0, p5 = o[5] > 0;
    if (p3 && p4 && p5) continue;
    depth = std::max(depth, (p4 == p5) ? size_t{3} : size_t{4});
  }
  return depth;  // index of the last deciding reel
}

bool NothingWon(const FreeModel& f, size_t last, const ParOptions& options, Budget& budget,
                std::vector<Real>& nothing, std::vector<Real>& first_win, std::string& why) {
  ZeroChain chain(f, last);
  return chain.Run(options, budget, nothing, first_win, why);
}

}  // namespace korvu::engine::par
