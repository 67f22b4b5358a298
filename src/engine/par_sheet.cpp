// The report: every figure of the sheet from its parts (line wins, the scatter award, the
// free game's chain), computed three times to enclose the rounding error.
#include "engine/par_sheet.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <string>
#include <utility>

#include "engine/par_free_game.h"

namespace korvu::engine {
namespace {

using namespace par;  // NOLINT(google-build-using-namespace): the sheet's own parts

// Runs the whole sheet calculation once per rounding mode and compares the results.
// ComputeParSheet calls RunOnce, which prepares the normal reels, then fills the purchase, paid
// spin and free game parts of one RunResult. Later steps read figures that earlier ones stored, so
// the order of the calls matters. A step that would exceed its limits adds a reason to
// `infeasible` and returns, leaving its figures at their defaults while the other steps still run.
// All the steps of a run draw on one Budget.
struct RunResult {
  ParSheet sheet;
  std::vector<std::string> infeasible;
};

// The paid spin's expected line wins, by symbol and length, and its scatters.
void BaseSpinMeans(const PlayTables& t, const PayTable& pay,
                   const std::array<ColumnDist, kReels>& normal, ParBaseSpin& b,
                   std::vector<Real>& no_win_scatters) {
  const PreparedSet& set = t.sets[0];
  b.stripsProbability = StripsProbability(set.normal.hit);
  // StripsProbability is a whole multiple of 2^-53, so this difference is exact in 80-bit
  // arithmetic under every rounding mode. That is why a subtraction here does not spoil the
  // enclosure. A hit of 0.25 gives 0.25 and 0.75.
  const Real no_win = 1 - b.stripsProbability;
  std::array<LineStats, kReels> stats;
  // ExpectedWin takes the reels as pointers; these point into the local `stats`, which has to stay
  // alive until that call is done.
  std::array<const LineStats*, kReels> ptr{};
  std::array<ScatterDist, kReels> scatters;
  for (size_t x = 0; x < kReels; ++x) {
    stats[x] = StatsOf(normal[x], set.normal);
    ptr[x] = &stats[x];
    scatters[x] = ScattersOf(normal[x]);
  }
  LineBreakdown breakdown;
  // Only boards cut from the strips can win on a line, so the conditional expectation is scaled by
  // their probability and no-win boards add nothing.
  b.rtp = b.stripsProbability * ExpectedWin(t.paylines, pay, ptr, &breakdown);
  for (int64_t s = 1; s < kSymbols; ++s) {
    const auto si = static_cast<size_t>(s);
    for (int32_t c = 3; c <= kReels; ++c) {
      const auto ci = static_cast<size_t>(c);
      // The test looks at the pay table, not at a computed probability, so each run lists the same
      // lines in the same order. Figures pairs the runs by position and depends on that.
      if (pay.odds[si][ci] == 0 || !pay.pays[si]) continue;
      // Breakdown slots start at length 3, so lengths 3, 4 and 5 sit at 0, 1 and 2.
      b.lines.push_back({s, c, b.stripsProbability * breakdown.rtp[si][ci - 3],
                         b.stripsProbability * breakdown.hits[si][ci - 3]});
    }
  }
  const std::vector<Real> strips_scatters = ConvolveScatters(scatters);
  // Also handed back to BaseSpin, which needs it again for awards on boards without a line win.
  no_win_scatters = NoWinScatters(scatters, false);
  b.scatterCount.assign(kMaxScatters + 1, 0);
  for (size_t n = 0; n <= kMaxScatters; ++n)
    b.scatterCount[n] = b.stripsProbability * strips_scatters[n] + no_win * no_win_scatters[n];
  b.freeGameProbability = AtLeast(b.scatterCount, t.scatterMin);
}

void BaseSpin(const PlayTables& t, const PayTable& pay, const ParOptions& options, Budget& budget,
              const std::array<ColumnDist, kReels>& normal, RunResult& r) {
  ParBaseSpin& b = r.sheet.base;
  std::vector<Real> no_win_scatters;
  // Has to come first: the probability of a strips board set here scales everything below.
  BaseSpinMeans(t, pay, normal, b, no_win_scatters);
  const Real no_win = 1 - b.stripsProbability;
  WinDistribution dist;
  if (!BoardWinDistribution(t, pay, normal, t.sets[0].normal, budget, options.states, dist)) {
    r.infeasible.push_back(
        "base spin: the distribution of a board's line win (hit frequency, variance, largest "
        "win) needs more line states than the limits allow");
    // The expected wins and scatter figures from BaseSpinMeans stay valid; only the figures that
    // need the full distribution are left at 0.
    return;
  }
  b.bands.fill(0);
  // No-win boards never enter `dist`, so their whole probability is put in the first band before
  // the strips boards are added.
  b.bands[0] = no_win;
  for (const auto& [units, p] : dist.pays) {
    // Units are pay-table value times multiplier; with a base bet of 20, 50 units are 2.5 bets and
    // add q times 6.25 to the second moment.
    const Real win = static_cast<Real>(units) / pay.baseBet;
    const Real q = b.stripsProbability * p;
    b.secondMoment += q * (win * win);
    if (units > 0) b.hitFrequency += q;
    b.bands[BandOfPay(units, pay.baseBet)] += q;
  }
  // Taking the last entry as the largest win relies on `pays` being sorted by ascending units.
  // With no strips boards the maximum stays 0, because none of these wins can occur.
  if (!dist.pays.empty() && b.stripsProbability > 0) {
    b.maxWin = static_cast<Real>(dist.pays.back().first) / pay.baseBet;
    b.maxWinProbability = b.stripsProbability * dist.pays.back().second;
  }
  // A no-win board pays nothing on the lines, so all of its awards count here, while strips boards
  // count only where the award comes without a win.
  b.freeGameWithoutLineWin =
      b.stripsProbability * dist.awardWithoutWin + no_win * AtLeast(no_win_scatters, t.scatterMin);
}

// The free game's chains: the award, each reel's sticky states, the kinds of board.
void BuildFreeModel(const PlayTables& t, const PayTable& pay,
                    const std::array<ColumnDist, kReels>& normal, FreeModel& f, ParFreeGame& g) {
  const PreparedSet& set = t.sets[0];
  // The model keeps pointers to the tables and to the free mode inside them, so `t` must outlive
  // `f`.
  f.t = &t;
  f.mode = &set.free;
  f.pay = pay;
  g.stripsProbability = StripsProbability(set.free.hit);
  f.odds = OddsOf(g.stripsProbability);
  g.lengthProbability = AwardDistribution(set);
  // AwardDistribution returns at least one entry, so this cannot wrap, and it drops trailing
  // zeros, so this is the longest game that can occur. A largest drawable award of 10 gives 90
  // over nine draws.
  f.maxLength = g.lengthProbability.size() - 1;
  for (size_t n = 0; n < g.lengthProbability.size(); ++n)
    g.meanLength += static_cast<Real>(n) * g.lengthProbability[n];
  FreeSources src;
  for (size_t x = 0; x < kReels; ++x) {
    src.strips[x] = ModeColumns(set.free, x);
    src.base[x] = normal[x];
    src.cleared[x] = WithoutScatters(normal[x]);
  }
  // BuildChain receives the whole of `src`, hence the separate loop after every reel has been
  // filled in. The two flags tell it which kinds of board can occur.
  for (size_t x = 0; x < kReels; ++x)
    f.chains[x] = BuildChain(src, x, f.odds.strips > 0, f.odds.noWin > 0, set.free);
}

// The expected wins of the free spins and of the game.
void FreeWins(const FreeModel& f, const ParOptions& options, Budget& budget, RunResult& r) {
  ParFreeGame& g = r.sheet.free;
  g.spinWin.assign(f.maxLength, 0);
  // With one kind of board the hit draw carries no information, so the reels are independent and
  // no joint states are needed.
  if (f.odds.strips == 0 || f.odds.noWin == 0) {
    SpinWinsIndependent(f, g.spinWin);
  } else {
    std::string why;
    if (!SpinWinsCoupled(f, options, budget, g.spinWin, r.sheet.jointStates, why)) {
      r.infeasible.push_back("free game expected wins: " + why);
      return;
    }
  }
  g.winByLength.assign(f.maxLength + 1, 0);
  // A running sum: spin wins of 2 and 3 bets give 0, 2 and 5 for games of 0, 1 and 2 spins.
  for (size_t n = 1; n <= f.maxLength; ++n)
    g.winByLength[n] = g.winByLength[n - 1] + g.spinWin[n - 1];
  for (size_t n = 0; n <= f.maxLength; ++n) g.meanWin += g.lengthProbability[n] * g.winByLength[n];
}

// The sticky wilds held after each free spin: a sum over reels, each on its own chain.
void StickyWilds(const FreeModel& f, ParFreeGame& g) {
  std::array<Dist, kReels> mu;
  for (size_t x = 0; x < kReels; ++x) {
    mu[x].assign(f.chains[x].states.size(), 0);
    // State 0 of each chain is the start of the game, held with certainty.
    mu[x][0] = 1;
  }
  g.stickyByLength.assign(f.maxLength + 1, 0);
  // Each pass records the count before stepping the chains, so entry 0 describes the start and
  // entry n the state after n spins. Expectations add even though the hit draw is shared by the
  // reels, so separate chains are enough.
  for (size_t n = 0; n <= f.maxLength; ++n) {
    for (size_t x = 0; x < kReels; ++x) {
      for (size_t s = 0; s < mu[x].size(); ++s)
        g.stickyByLength[n] += mu[x][s] * static_cast<Real>(StickyCount(f.chains[x].states[s]));
      mu[x] = MixedStep(f.chains[x], mu[x], f.odds.strips, f.odds.noWin);
    }
    g.meanStickyWilds += g.lengthProbability[n] * g.stickyByLength[n];
  }
}

// Free games that win nothing, and the hit frequencies that need them.
void NothingWonFigures(const FreeModel& f, const PayTable& pay, const ParOptions& options,
                       Budget& budget, RunResult& r) {
  ParFreeGame& g = r.sheet.free;
  const size_t last = DecidingReels(pay);
  // `last` is a zero-based reel index, so 2 means that three reels decide. It is stored before the
  // calculation and is therefore reported even if that is refused.
  r.sheet.nothingWonDepth = static_cast<int32_t>(last + 1);
  std::vector<Real> first_win;
  std::string why;
  if (!NothingWon(f, last, options, budget, g.nothingWonByLength, first_win, why)) {
    r.infeasible.push_back("probability that a free game wins nothing (hit frequencies): " + why);
    return;
  }
  // P(the game wins something) as a sum of non-negative terms: the spin that first wins.
  Real wins_something = 0;
  // Chance that a game of n spins has won by its end. First-win chances of 0.1 and 0.2 give 0, 0.1
  // and 0.3; using one minus the nothing-won probability would reverse the direction of rounding.
  Real won_by = 0;
  for (size_t n = 0; n <= f.maxLength; ++n) {
    if (n > 0) won_by += first_win[n - 1];
    g.nothingWonProbability += g.lengthProbability[n] * g.nothingWonByLength[n];
    wins_something += g.lengthProbability[n] * won_by;
  }
  ParSheet& s = r.sheet;
  // The two terms are disjoint: a line win on the paid spin, or none there but a free game that
  // wins. For example, 0.2 + 0.01 x 0.9 = 0.209. Both base figures must already be set by
  // BaseSpin.
  s.hitFrequency = s.base.hitFrequency + s.base.freeGameWithoutLineWin * wins_something;
  // The purchase board has no line win, so a bought round can win only through its free game.
  s.buy.hitFrequency = s.buy.freeGameProbability * wins_something;
}

void FreeGame(const PlayTables& t, const PayTable& pay, const ParOptions& options, Budget& budget,
              const std::array<ColumnDist, kReels>& normal, RunResult& r) {
  FreeModel f;
  BuildFreeModel(t, pay, normal, f, r.sheet.free);
  FreeWins(f, options, budget, r);
  StickyWilds(f, r.sheet.free);
  NothingWonFigures(f, pay, options, budget, r);
}

RunResult RunOnce(const PlayTables& t, const ParOptions& options) {
  RunResult r;
  Budget budget(options.work);
  const PayTable pay = MakePayTable(t);
  const PreparedSet& set = t.sets[0];
  std::array<ColumnDist, kReels> normal;
  std::array<ScatterDist, kReels> scatters;
  for (size_t x = 0; x < kReels; ++x) {
    normal[x] = ModeColumns(set.normal, x);
    scatters[x] = ScattersOf(normal[x]);
  }
  ParSheet& s = r.sheet;
  // Set before FreeGame runs, since NothingWonFigures multiplies the bought hit frequency by this
  // award probability.
  s.buy.scatterCount = NoWinScatters(scatters, true);
  s.buy.freeGameProbability = AtLeast(s.buy.scatterCount, t.scatterMin);

  BaseSpin(t, pay, options, budget, normal, r);
  FreeGame(t, pay, options, budget, normal, r);

  s.baseRtp = s.base.rtp;
  s.baseHitFrequency = s.base.hitFrequency;
  s.freeGameProbability = s.base.freeGameProbability;
  s.meanFreeSpins = s.free.meanLength;
  s.meanFreeGameWin = s.free.meanWin;
  s.freeRtp = s.freeGameProbability * s.free.meanWin;
  s.paidRtp = s.baseRtp + s.freeRtp;
  // The price is divided out here: a certain award worth 80 bets on average gives 0.8.
  s.buy.rtp = s.buy.freeGameProbability * s.free.meanWin / kParBuyPrice;
  s.buyRtp = s.buy.rtp;
  return r;
}

// ---- Three runs, one sheet -------------------------------------------------------------------

// Every figure that is a sum of products of non-negative numbers, in a fixed order.
std::vector<Real*> Figures(ParSheet& s) {
  // Entry i must mean the same figure in every run, because ComputeParSheet compares by index. The
  // pointers reach into the sheet's vectors, so the sheet must not be moved or resized while they
  // are used. Variance is left out because it is a difference and gets its own bound.
  std::vector<Real*> v = {&s.paidRtp,
                          &s.baseRtp,
                          &s.freeRtp,
                          &s.buyRtp,
                          &s.hitFrequency,
                          &s.baseHitFrequency,
                          &s.freeGameProbability,
                          &s.meanFreeSpins,
                          &s.meanFreeGameWin};
  ParBaseSpin& b = s.base;
  for (Real* p : {&b.stripsProbability, &b.rtp, &b.hitFrequency, &b.secondMoment, &b.maxWin,
                  &b.maxWinProbability, &b.freeGameProbability, &b.freeGameWithoutLineWin})
    v.push_back(p);
  for (Real& p : b.scatterCount) v.push_back(&p);
  for (ParLineFigure& l : b.lines) {
    v.push_back(&l.rtp);
    v.push_back(&l.linesPerSpin);
  }
  for (Real& p : b.bands) v.push_back(&p);
  ParFreeGame& g = s.free;
  for (Real* p : {&g.stripsProbability, &g.meanLength, &g.meanWin, &g.meanStickyWilds,
                  &g.nothingWonProbability})
    v.push_back(p);
  for (auto* list : {&g.lengthProbability, &g.spinWin, &g.winByLength, &g.stickyByLength,
                     &g.nothingWonByLength}) {
    for (Real& p : *list) v.push_back(&p);
  }
  for (Real& p : s.buy.scatterCount) v.push_back(&p);
  for (Real* p : {&s.buy.freeGameProbability, &s.buy.rtp, &s.buy.hitFrequency}) v.push_back(p);
  return v;
}

// Holds a rounding mode for one scope and restores the previous one on every exit, including an
// exception. Copying is disabled so that a mode is restored only once per change.
class RoundingMode {
 public:
  explicit RoundingMode(int mode) : saved_(std::fegetround()) { std::fesetround(mode); }
  ~RoundingMode() { std::fesetround(saved_); }
  RoundingMode(const RoundingMode&) = delete;
  RoundingMode& operator=(const RoundingMode&) = delete;

 private:
  int saved_;
};

}  // namespace

ParOutcome ComputeParSheet(const PlayTables& tables, const ParOptions& options) {
  ParOutcome out;
  if (!options.enclose) {
    RoundingMode mode(FE_TONEAREST);
    RunResult near = RunOnce(tables, options);
    out.sheet = near.sheet;
    out.infeasible = near.infeasible;
    out.sheet.base.variance = out.sheet.base.secondMoment - out.sheet.base.rtp * out.sheet.base.rtp;
    return out;
  }
  RunResult down, up, near;
  {
    RoundingMode mode(FE_DOWNWARD);
    down = RunOnce(tables, options);
  }
  // One refusal already rules out an exact sheet, so the other two runs are skipped and the sheet
  // is returned with its defaults.
  if (!down.infeasible.empty()) {
    out.infeasible = down.infeasible;
    return out;
  }
  {
    RoundingMode mode(FE_UPWARD);
    up = RunOnce(tables, options);
  }
  near = RunOnce(tables, options);
  out.sheet = near.sheet;
  ParSheet& s = out.sheet;
  s.base.variance = s.base.secondMoment - s.base.rtp * s.base.rtp;
  const std::vector<Real*> lo = Figures(down.sheet), hi = Figures(up.sheet), mid = Figures(s);
  // Stays in force until the return, so widths and quotients are rounded up and the bound is not
  // understated.
  RoundingMode mode(FE_UPWARD);
  Real bound = 0;
  for (size_t i = 0; i < mid.size(); ++i) {
    const Real top = std::max(*hi[i], *mid[i]);
    const Real bottom = std::min(*lo[i], *mid[i]);
    // Absolute up to 1, relative above: 49.9 to 50.2 around 50 gives 0.3 / 50 = 0.006, while the
    // same width around 0.5 gives 0.3. Including the middle value in both ends keeps the width
    // from going negative.
    bound = std::max(bound, (top - bottom) / std::max<Real>(1, *mid[i]));
  }
  s.errorBound = bound;
  // The variance subtracts: its enclosure takes the opposite ends of the two moments.
  Real var_hi = up.sheet.base.secondMoment - down.sheet.base.rtp * down.sheet.base.rtp;
  Real var_lo;
  {
    // Nested scope: only the lower end is rounded down, and upward rounding is back for the
    // quotient below.
    RoundingMode lower(FE_DOWNWARD);
    var_lo = down.sheet.base.secondMoment - up.sheet.base.rtp * up.sheet.base.rtp;
  }
  s.varianceErrorBound = (std::max(var_hi, s.base.variance) - std::min(var_lo, s.base.variance)) /
                         std::max<Real>(1, s.base.variance);
  return out;
}

}  // namespace korvu::engine
