// Each reel's chain of sticky-wild states during a free game.
#include <algorithm>

#include "engine/par_free_game.h"

namespace korvu::engine::par {
namespace {

ColumnDist SourceOf(const FreeSources& src, size_t reel, BoardKind kind) {
  if (kind == kStrips) return src.strips[reel];
  // All no-win kinds show the dead column here, so these two reels gain no wild on such boards but
  // keep those already stuck. It also means clearing reel 3 needs no case below.
  if (reel == 1 || reel == 2) return {{kDeadColumn, 1}};
  const bool cleared = (reel == 0 && kind == kNoWinReel1) || (reel == 4 && kind == kNoWinReel5);
  return cleared ? src.cleared[reel] : src.base[reel];
}

bool HasWild(const ColumnDist& d) {
  return std::any_of(d.begin(), d.end(), [](const Weighted& w) { return WildsOf(w.column) != 0; });
}

// The moves of state i for one kind of board (`m` 0 strips, 1 no-win), adding the states
// they reach to the chain.
std::vector<std::pair<int32_t, Real>> MovesOf(ReelChain& chain, size_t i, size_t m) {
  std::vector<std::pair<int32_t, Real>> moves;
  std::array<int32_t, kStickyCodes> slot;
  slot.fill(-1);
  // Reads the final columns of state i, so BuildChain must have stored them before this call.
  // Sticky wilds are already laid over them, so a state's wilds are still present in every state
  // it moves to.
  for (const Weighted& w : chain.finals[m == 0 ? kStrips : kNoWinReel1][i]) {
    const Sticky to = WildsOf(w.column);
    if (chain.index[to] < 0) {
      chain.index[to] = static_cast<int32_t>(chain.states.size());
      chain.states.push_back(to);
    }
    // Several columns can leave the same wilds; their probabilities are summed into one move per
    // target state.
    if (slot[to] < 0) {
      slot[to] = static_cast<int32_t>(moves.size());
      moves.emplace_back(chain.index[to], 0);
    }
    moves[static_cast<size_t>(slot[to])].second += w.p;
  }
  return moves;
}

}  // namespace

ReelChain BuildChain(const FreeSources& src, size_t reel, bool strips_used, bool no_win_used,
                     const PreparedMode& free_mode) {
  ReelChain chain;
  chain.index.fill(-1);
  std::array<ColumnDist, kBoardKinds> source;
  for (size_t k = 0; k < kBoardKinds; ++k)
    source[k] = SourceOf(src, reel, static_cast<BoardKind>(k));
  chain.noWinAddsWilds = HasWild(source[kNoWinReel1]);
  chain.states.push_back(0);
  chain.index[0] = 0;
  // MovesOf appends newly reached states while this loop runs, so the size is read again each pass
  // and the state is copied rather than held by reference. The loop ends because `index` admits
  // each of the 64 codes at most once.
  for (size_t i = 0; i < chain.states.size(); ++i) {
    const Sticky s = chain.states[i];
    for (size_t k = 0; k < kBoardKinds; ++k) {
      ColumnDist finals;
      for (const Weighted& w : source[k]) finals.push_back({Overlay(s, w.column), w.p});
      // Columns that differ only under a sticky wild become equal after the overlay, so merging
      // shortens the list.
      chain.finals[k].push_back(Merge(finals));
      chain.stats[k].push_back(StatsOf(chain.finals[k].back(), free_mode));
    }
    for (size_t m = 0; m < 2; ++m) {
      const bool used = m == 0 ? strips_used : no_win_used;
      // An unused kind still gets an empty entry, which keeps moves[m] aligned with `states`.
      // States that only that kind could reach are not added through it.
      chain.moves[m].push_back(used ? MovesOf(chain, i, m)
                                    : std::vector<std::pair<int32_t, Real>>{});
    }
  }
  return chain;
}

// One kind of board's step of a reel's state distribution.
Dist Step(const Dist& mu, const std::vector<std::vector<std::pair<int32_t, Real>>>& moves) {
  // `mu` needs one entry per chain state, in the order of `states`, because moves refer to states
  // by that index.
  Dist next(mu.size(), 0);
  for (size_t s = 0; s < mu.size(); ++s) {
    if (mu[s] == 0) continue;
    for (const auto& [to, p] : moves[s]) next[static_cast<size_t>(to)] += mu[s] * p;
  }
  return next;
}

// Both kinds of board in one step: strips with probability `strips`, no-win otherwise.
Dist MixedStep(const ReelChain& c, const Dist& mu, Real strips, Real no_win) {
  Dist next(mu.size(), 0);
  for (size_t s = 0; s < mu.size(); ++s) {
    if (mu[s] == 0) continue;
    // With mu[s] = 0.5, strips = 0.25 and p = 0.4, the target state gains 0.05.
    if (strips > 0) {
      for (const auto& [to, p] : c.moves[0][s])
        next[static_cast<size_t>(to)] += mu[s] * (strips * p);
    }
    if (no_win > 0) {
      for (const auto& [to, p] : c.moves[1][s])
        next[static_cast<size_t>(to)] += mu[s] * (no_win * p);
    }
  }
  return next;
}

LineStats Mixture(const ReelChain& c, BoardKind kind, const Dist& mu, const PreparedMode& mode) {
  LineStats s;
  for (size_t i = 0; i < mu.size(); ++i) {
    if (mu[i] != 0) AddStats(s, c.stats[kind][i], mu[i]);
  }
  // AddStats accumulates only the symbol masses `q`, so the wild and miss masses have to be
  // derived here, after the last state is added.
  Finish(s, mode);
  return s;
}

KindOdds OddsOf(Real strips) {
  KindOdds k;
  k.strips = strips;
  k.noWin = 1 - strips;  // exact: strips is a multiple of 2^-53
  k.p[kStrips] = strips;
  // The three no-win kinds are equally likely: strips = 0.4 leaves 0.6, or 0.2 each.
  for (size_t c = kNoWinReel1; c < kBoardKinds; ++c) k.p[c] = k.noWin / 3;
  return k;
}

}  // namespace korvu::engine::par
