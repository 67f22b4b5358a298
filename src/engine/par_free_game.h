#pragma once

// The free game for the PAR sheet: each reel's chain of sticky-wild states, the kinds of
// board a free spin can get, and the figures that follow the chains through the game.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/par_lines.h"

namespace korvu::engine::par {

// How a free spin's board is made: from the free strips, or a no-win board whose reel 1, 3
// or 5 lost its scatters.
enum BoardKind : size_t { kStrips = 0, kNoWinReel1, kNoWinReel3, kNoWinReel5 };
inline constexpr size_t kBoardKinds = 4;

// One reel during a free game: its reachable sticky states and, for each kind of board and
// each state, the columns of the final board (sticky wilds laid over the new column).
struct ReelChain {
  std::vector<Sticky> states;  // states[0] holds no sticky wild
  std::array<int32_t, kStickyCodes> index{};
  std::array<std::vector<ColumnDist>, kBoardKinds> finals;
  std::array<std::vector<LineStats>, kBoardKinds> stats;
  // State transitions: [0] strips board, [1] no-win board (the same for every cleared reel).
  std::array<std::vector<std::vector<std::pair<int32_t, Real>>>, 2> moves;
  bool noWinAddsWilds = false;  // a no-win board can land a wild on this reel
};

struct FreeSources {
  std::array<ColumnDist, kReels> strips;   // free strips
  std::array<ColumnDist, kReels> base;     // base strips (no-win boards)
  std::array<ColumnDist, kReels> cleared;  // base strips with the scatters replaced
};

// One reel's chain for the kinds of board that are used (strips, no-win).
ReelChain BuildChain(const FreeSources& src, size_t reel, bool strips_used, bool no_win_used,
                     const PreparedMode& free_mode);

using Dist = std::vector<Real>;

Dist Step(const Dist& mu, const std::vector<std::vector<std::pair<int32_t, Real>>>& moves);
// Both kinds of board in one step: strips with probability `strips`, no-win otherwise.
Dist MixedStep(const ReelChain& c, const Dist& mu, Real strips, Real no_win);
// The line statistics of a reel whose sticky state is distributed as `mu`.
LineStats Mixture(const ReelChain& c, BoardKind kind, const Dist& mu, const PreparedMode& mode);

// The probabilities of the kinds of board of a free spin.
struct KindOdds {
  std::array<Real, kBoardKinds> p{};
  Real strips = 0, noWin = 0;
};

// The kinds' probabilities for a free-spin hit draw that picks the strips with `strips`.
KindOdds OddsOf(Real strips);

// What every figure of the free game reads.
struct FreeModel {
  const PlayTables* t = nullptr;
  const PreparedMode* mode = nullptr;
  PayTable pay;
  KindOdds odds;
  std::array<ReelChain, kReels> chains;
  size_t maxLength = 0;
};

// Expected win of free spins 1..maxLength when the free spins' boards all come from one
// kind of source (hit rate 0 or 1): every reel then follows its own chain.
void SpinWinsIndependent(const FreeModel& f, std::vector<Real>& spin_win);

// Expected win of free spins 1..maxLength when a free spin's board may come from either
// source. False, with the reason in `why`, when the limits do not allow it.
bool SpinWinsCoupled(const FreeModel& f, const ParOptions& options, Budget& budget,
                     std::vector<Real>& spin_win, uint64_t& joint_states, std::string& why);

// How many reels decide whether a line pays, as the index of the last one: 2 when every
// symbol pays for all of 3, 4 and 5 in a row or for none, 3 when the fourth reel is needed,
// else 4.
size_t DecidingReels(const PayTable& pay);

// P(the first n free spins win nothing) for n = 0..maxLength, and the probability that spin
// n is the first that wins (index n - 1), following reels 1 to last + 1 jointly. False, with
// the reason in `why`, when the limits do not allow it.
bool NothingWon(const FreeModel& f, size_t last, const ParOptions& options, Budget& budget,
                std::vector<Real>& nothing, std::vector<Real>& first_win, std::string& why);

}  // namespace korvu::engine::par
