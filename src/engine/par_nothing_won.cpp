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

// The sticky states of one reel lumped by what they mean for whether a board pays: on reels
// 2 to 5 a wild is a wild whatever its multiplier (a line that reaches a paying length pays
// at least its pay-table value), so only the rows that hold one matter; on reel 1 a wild is
// the line symbol, and wilds with the same pays act alike. At most 8 lumped states a reel
// (64 on reel 1 when its wilds pay differently), whatever the strips.
struct Lumping {
  std::vector<size_t> rep;    // lumped state -> a chain state it stands for
  std::vector<int32_t> lump;  // chain state -> lumped state
};

Sticky Canonical(Sticky s, size_t reel, const PayTable& pay) {
  unsigned out = 0;
  for (size_t y = 0; y < kRows; ++y) {
    unsigned v = (s >> (2 * y)) & 3U;
    if (v == 0) continue;
    if (reel > 0) {
      v = 1;
    } else {
      // The first wild with the same pays stands for this one.
      for (unsigned u = 1; u < v; ++u) {
        if (pay.odds[12 + u] == pay.odds[12 + v]) {
          v = u;
          break;
        }
      }
    }
    out |= v << (2 * y);
  }
  return static_cast<Sticky>(out);
}

Lumping Lump(const ReelChain& chain, size_t reel, const PayTable& pay) {
  Lumping l;
  std::array<int32_t, kStickyCodes> by_code;
  by_code.fill(-1);
  for (size_t i = 0; i < chain.states.size(); ++i) {
    int32_t& slot = by_code[Canonical(chain.states[i], reel, pay)];
    if (slot < 0) {
      slot = static_cast<int32_t>(l.rep.size());
      l.rep.push_back(i);
    }
    l.lump.push_back(slot);
  }
  return l;
}

// The deciding reels' lumped sticky states followed jointly. A board that wins nothing moves
// a joint state to another with probabilities that do not change from spin to spin, so
// they are worked out once (reel by reel, with the lines still live as the context) and
// then applied once per free spin.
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
    for (size_t x = 0; x <= last_; ++x) {
      lumps_[x] = Lump(f.chains[x], x, f.pay);
      strides_[x] = joint_;
      joint_ *= lumps_[x].rep.size();
    }
  }

  // P(the first n free spins win nothing) for n = 0..maxLength, and the probability that
  // spin n is the first that wins (index n - 1).
  bool Run(const ParOptions& options, Budget& budget, std::vector<Real>& nothing,
           std::vector<Real>& first_win, std::string& why) {
    if (joint_ > options.states || !Transitions(options, budget)) {
      why = Infeasible();
      return false;
    }
    std::vector<Real> z(joint_, 0), next(joint_, 0);
    z[0] = 1;
    nothing.assign(f_.maxLength + 1, 0);
    first_win.assign(f_.maxLength, 0);
    nothing[0] = 1;
    for (size_t k = 0; k < f_.maxLength; ++k) {
      std::fill(next.begin(), next.end(), 0);
      Real pays = 0;
      for (size_t j = 0; j < joint_; ++j) {
        if (z[j] == 0) continue;
        pays += z[j] * pays_[j];
        for (size_t e = row_start_[j]; e < row_start_[j + 1]; ++e)
          next[moves_[e].first] += z[j] * moves_[e].second;
      }
      Real left = 0;
      for (Real v : next) left += v;
      nothing[k + 1] = left;
      first_win[k] = pays;
      std::swap(z, next);
    }
    return true;
  }

 private:
  std::string Infeasible() const {
    return "whether a free game wins nothing depends jointly on the sticky wilds of reels 1 to " +
           std::to_string(last_ + 1) + ": " + std::to_string(joint_) + " joint states (" +
           std::to_string(moves_.size()) + " moves worked out) over " +
           std::to_string(f_.maxLength) + " free spins need more work than the limits allow";
  }

  // The moves of every joint state on a board that wins nothing, and the probability of a
  // board that wins. Fails when the moves or the spins applying them exceed the limits.
  bool Transitions(const ParOptions& options, Budget& budget) {
    std::vector<Real> row(joint_, 0);
    std::vector<size_t> touched;
    pays_.assign(joint_, 0);
    row_start_.assign(1, 0);
    for (size_t j = 0; j < joint_; ++j) {
      for (const auto& [kind, p] : kinds_) {
        if (!Spread(kind, j, p, row, touched, pays_[j], budget)) return false;
      }
      std::sort(touched.begin(), touched.end());
      for (size_t to : touched) {
        moves_.emplace_back(to, row[to]);
        row[to] = 0;
      }
      touched.clear();
      row_start_.push_back(moves_.size());
      if (moves_.size() > options.states) return false;
    }
    return budget.Spend(static_cast<uint64_t>(moves_.size() + joint_) * f_.maxLength);
  }

  // Spreads the mass p of joint state j over the next states of a board of `kind` that
  // wins nothing; the mass of boards that win goes to `pays`.
  bool Spread(BoardKind kind, size_t j, Real p, std::vector<Real>& row,
              std::vector<size_t>& touched, Real& pays, Budget& budget) {
    std::array<size_t, kReels> state{};
    for (size_t x = 0; x <= last_; ++x) state[x] = (j / strides_[x]) % lumps_[x].rep.size();
    Walker w{state, row, touched, pays, budget};
    for (const Reel1Group& g : Reel1(kind, state[0])) {
      if (!Walk(kind, 1, g.context, p * g.p, g.next * strides_[0], w)) return false;
    }
    return true;
  }

  struct Walker {
    const std::array<size_t, kReels>& state;
    std::vector<Real>& row;
    std::vector<size_t>& touched;
    Real& pays;
    Budget& budget;
  };

  bool Walk(BoardKind kind, size_t x, int32_t context, Real p, size_t index, Walker& w) {
    const std::vector<ZeroStep>& steps = Steps(kind, x, context, w.state[x]);
    if (!w.budget.Spend(steps.size())) return false;
    for (const ZeroStep& s : steps) {
      if (s.next < 0) {
        w.pays += p * s.p;
        continue;
      }
      const size_t to = index + static_cast<size_t>(s.next) * strides_[x];
      if (x < last_) {
        if (!Walk(kind, x + 1, s.context, p * s.p, to, w)) return false;
        continue;
      }
      if (w.row[to] == 0) w.touched.push_back(to);
      w.row[to] += p * s.p;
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

  // The lumped state reel x moves to when its final column is `column`.
  int32_t NextState(size_t x, Column column) const {
    const int32_t full = f_.chains[x].index[WildsOf(column)];
    return lumps_[x].lump[static_cast<size_t>(full)];
  }

  const std::vector<Reel1Group>& Reel1(BoardKind kind, size_t state) {
    auto& cache = reel1_[kind];
    if (cache.empty()) cache.resize(lumps_[0].rep.size());
    auto& groups = cache[state];
    if (!groups.empty()) return groups;
    std::map<std::pair<int32_t, int32_t>, size_t> slot;
    for (const Weighted& w : f_.chains[0].finals[kind][lumps_[0].rep[state]]) {
      LineContext c;
      for (size_t l = 0; l < f_.t->paylines.size(); ++l) {
        const size_t y = f_.t->paylines[l][0];
        const int64_t s = SymbolAt(w.column, y);
        if (!f_.pay.pays[static_cast<size_t>(s)]) continue;
        c.sigma = static_cast<uint16_t>(c.sigma | s << (4 * y));
        Put(c.live, l);
      }
      const int32_t context = ContextId(c);
      const int32_t to = NextState(0, w.column);
      auto [it, fresh] = slot.try_emplace({context, to}, groups.size());
      if (fresh) groups.push_back({context, static_cast<size_t>(to), 0});
      groups[it->second].p += w.p;
    }
    return groups;
  }

  // Whether reel x's final column ends the board with a pay, for a line context; else the
  // context for the next reel (`after`).
  bool Pays(const LineContext& c, size_t x, Column column, LineContext& after) const {
    after = {c.sigma, {}};
    for (size_t l = 0; l < f_.t->paylines.size(); ++l) {
      if (!Has(c.live, l)) continue;
      const auto& rows = f_.t->paylines[l];
      const int64_t s = (c.sigma >> (4 * rows[0])) & 0xF;
      const int64_t v = SymbolAt(column, rows[x]);
      if (isWild(v) || v == s) {
        Put(after.live, l);
        if (x == last_ && f_.pay.odds[static_cast<size_t>(s)][last_ + 1] > 0) return true;
      } else if (x >= 3 && f_.pay.odds[static_cast<size_t>(s)][x] > 0) {
        return true;
      }
    }
    return false;
  }

  // The steps of reel x for a line context and the reel's lumped state, built once.
  const std::vector<ZeroStep>& Steps(BoardKind kind, size_t x, int32_t context, size_t state) {
    auto& by_context = steps_[kind][x];
    if (by_context.size() <= static_cast<size_t>(context)) by_context.resize(contexts_.size());
    auto& by_state = by_context[static_cast<size_t>(context)];
    if (by_state.empty()) by_state.resize(lumps_[x].rep.size());
    auto& cached = by_state[state];
    if (cached.built) return cached.steps;
    const LineContext c = contexts_[static_cast<size_t>(context)];
    ZeroStep paying;
    std::map<std::pair<int32_t, int32_t>, size_t> slot;
    for (const Weighted& w : f_.chains[x].finals[kind][lumps_[x].rep[state]]) {
      LineContext after;
      if (Pays(c, x, w.column, after)) {
        paying.p += w.p;
        continue;
      }
      const int32_t to = NextState(x, w.column);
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
  std::array<Lumping, kReels> lumps_;
  std::array<size_t, kReels> strides_{};
  size_t joint_ = 1;
  std::array<std::vector<std::vector<Reel1Group>>, kBoardKinds> reel1_;
  std::map<LineContext, int32_t> context_ids_;
  std::vector<LineContext> contexts_;
  // [kind][reel][context][state]
  std::array<std::array<std::vector<std::vector<StepList>>, kReels>, kBoardKinds> steps_;
  // The moves of joint state j on a board that wins nothing: moves_[row_start_[j]] up to
  // moves_[row_start_[j + 1]], as (next joint state, probability); pays_[j]: a board wins.
  std::vector<std::pair<size_t, Real>> moves_;
  std::vector<size_t> row_start_;
  std::vector<Real> pays_;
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
