/*
 * Counts requests, latencies, spins and money, and renders the totals as text for a scrape. A
 * counting call finds its thread's shard through Mine and adds at a fixed index into one flat
 * array. Reading goes through Sum, which walks the shards under mu_, and Exposition writes the
 * results with Head and Line. The label tables are indexed by enum value, so they and the header's
 * enums must change together.
 */
#include "util/metrics.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace korvu::util {
namespace {

// In the order of Route. The size is deduced, so a route added without a name here would still
// compile, and Exposition would read past the end; the same holds for the outcome and kind tables
// below.
constexpr std::string_view kRouteNames[] = {"auth", "getInfo", "spin", "buyFree", "getFreeInfo", "heart", "history", "other"};
// Outcome label, and the refusal code where the reply carries one.
constexpr std::pair<std::string_view, std::string_view> kOutcomeLabels[] = {
    {"answered", ""},
    {"failed_identification", ""},
    {"refused", "no_uid"},
    {"refused", "game_type"},
    {"refused", "server.bet"},
    {"refused", "server.bz"},
    {"refused", "purchase"},
    {"refused", "bad_body"},
    {"refused", "server.busy"},
    {"refused", "server.unknown"},
    {"repeated", ""},
    {"refused", "server.idem"},
    {"refused", "sign_in_rate"},
    {"refused", "sessions_full"},
    {"refused", "server.pace"},
    {"refused", "server.reality"},
};
constexpr std::string_view kKindNames[] = {"paid", "free", "bought", "bought_free"};

// std::to_chars gives the shortest text that reads back as the same double, whatever the locale.
void AppendNumber(std::string& out, double v) {
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The exact decimal text of a count of billionths: no trailing zeros, no point for a whole
// number.
void AppendNanos(std::string& out, Uint128 nanos) {
  char digits[48];
  size_t n = 0;
  Uint128 whole = nanos / 1000000000U;
  uint64_t frac = static_cast<uint64_t>(nanos % 1000000000U);
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(whole % 10));
    whole /= 10;
  } while (whole != 0);
  while (n > 0) out += digits[--n];
  if (frac == 0) return;
  char f[9];
  // Filling from the right keeps the leading zeros: 50 billionths become 000000050, which loses
  // its last zero and ends as 0.00000005.
  for (int i = 8; i >= 0; --i, frac /= 10) f[i] = static_cast<char>('0' + frac % 10);
  size_t len = 9;
  while (f[len - 1] == '0') --len;
  out += '.';
  out.append(f, len);
}

// A type of its own lets Line pick the exact decimal text by overload; passed as a double, a large
// sum would be rounded.
struct NanosText {
  Uint128 nanos;
};
void AppendNumber(std::string& out, NanosText v) { AppendNanos(out, v.nanos); }

// The help text goes out unescaped, so it must not hold a line break.
void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

template <typename V>
void Line(std::string& out, std::string_view name, std::string_view labels, V value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

}  // namespace

// Ids are not reused, so a thread's cached entry for a destroyed instance cannot match a later
// one, as a reused address could.
uint64_t Metrics::NextId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// Never deleted, so threads still counting while the process exits have a live instance.
Metrics& Metrics::Process() {
  static Metrics* m = new Metrics();
  return *m;
}

// Finds the caller's shard by instance id, or makes one on first use; only then is the lock taken.
// The cached raw pointer stays good when shards_ grows, because each shard has its own allocation.
Metrics::Shard& Metrics::Mine() {
  // Each thread keeps its shards of the instances it has counted on; nearly always one.
  thread_local std::vector<std::pair<uint64_t, Shard*>> mine;
  for (const auto& [id, shard] : mine) {
    if (id == id_) return *shard;
  }
  auto shard = std::make_unique<Shard>();
  Shard* raw = shard.get();
  {
    std::lock_guard<std::mutex> lock(mu_);
    shards_.push_back(std::move(shard));
  }
  mine.emplace_back(id_, raw);
  return *raw;
}

// Threads may go on counting meanwhile, and each call locks anew, so two sums can describe
// slightly different moments.
uint64_t Metrics::Sum(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t n = 0;
  for (const auto& s : shards_) n += s->c[i].load(std::memory_order_relaxed);
  return n;
}

double Metrics::SumSquares(size_t kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  double n = 0;
  for (const auto& s : shards_) n += s->stake_squares[kind].load(std::memory_order_relaxed);
  return n;
}

// A request goes into one bucket only, the first whose bound is not below it: 300 us passes 50,
// 100 and 250 and lands at 500. A time beyond the last bound falls in the extra +Inf bucket, and a
// negative one adds 0 to the sum.
void Metrics::Latency(Route route, std::chrono::nanoseconds took) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  size_t b = 0;
  while (b < kLatencyBucketsUs.size() && us > kLatencyBucketsUs[b]) ++b;
  Shard& s = Mine();
  const size_t r = static_cast<size_t>(route);
  s.c[kLatencyBase + r * kBuckets + b].fetch_add(1, std::memory_order_relaxed);
  s.c[kLatencySumBase + r].fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, took.count())),
                                     std::memory_order_relaxed);
}

// An amount of 2500000000 adds 2 to the whole credits and 500000000 to the billionths. Nothing is
// carried between the two counters; Money joins them in 128 bits.
void Metrics::AddMoney(Shard& s, size_t base, size_t kind, int64_t nanos) {
  if (nanos <= 0) return;
  const auto n = static_cast<uint64_t>(nanos);
  s.c[base + kind].fetch_add(n / 1000000000U, std::memory_order_relaxed);
  s.c[base + kKinds + kind].fetch_add(n % 1000000000U, std::memory_order_relaxed);
}

void Metrics::Spin(SpinKind kind, int64_t stake_nano, int64_t win_nano) {
  Shard& s = Mine();
  const size_t k = static_cast<size_t>(kind);
  s.c[kSpinsBase + k].fetch_add(1, std::memory_order_relaxed);
  AddMoney(s, kStakesBase, k, stake_nano);
  AddMoney(s, kWinsBase, k, win_nano);
  // The squares are a statistic (the standard error of a live RTP), kept in doubles.
  const double stake = static_cast<double>(stake_nano) / 1e9;
  s.stake_squares[k].fetch_add(stake * stake, std::memory_order_relaxed);
}

void Metrics::SpinFamilies(std::string& out) const {
  Head(out, "korvu_spins_total", "counter",
       "Settled spins by kind: paid, free (of a game won in play), bought (pays for a feature), bought_free.");
  for (size_t k = 0; k < kKinds; ++k) Line(out, "korvu_spins_total", "kind=\"" + std::string(kKindNames[k]) + "\"", Sum(kSpinsBase + k));
  Head(out, "korvu_stakes_total", "counter", "Sum of the stakes of settled spins, by kind, in credit.");
  for (size_t k = 0; k < kKinds; ++k) {
    Line(out, "korvu_stakes_total", "kind=\"" + std::string(kKindNames[k]) + "\"", NanosText{Money(kStakesBase, k)});
  }
  Head(out, "korvu_stake_squares_total", "counter", "Sum of the squared stakes of settled spins, by kind.");
  for (size_t k = 0; k < kKinds; ++k) {
    Line(out, "korvu_stake_squares_total", "kind=\"" + std::string(kKindNames[k]) + "\"", SumSquares(k));
  }
  Head(out, "korvu_wins_total", "counter", "Sum of the wins of settled spins, by kind, in credit.");
  for (size_t k = 0; k < kKinds; ++k) {
    Line(out, "korvu_wins_total", "kind=\"" + std::string(kKindNames[k]) + "\"", NanosText{Money(kWinsBase, k)});
  }
}

std::string Metrics::Exposition(const std::vector<Family>& extra) const {
  std::string out;
  out.reserve(16384);
  std::string labels;

  Head(out, "korvu_requests_total", "counter", "Requests by route and how they ended.");
  for (size_t r = 0; r < kRoutes; ++r) {
    for (size_t o = 0; o < kOutcomes; ++o) {
      const uint64_t n = Sum(RequestIndex(static_cast<Route>(r), static_cast<Outcome>(o)));
      // Zero counts are left out except for `answered`, so each route shows at least one series
      // without a line for every unused outcome.
      if (n == 0 && o != 0) continue;
      labels = "route=\"" + std::string(kRouteNames[r]) + "\",outcome=\"" + std::string(kOutcomeLabels[o].first) + "\"";
      if (!kOutcomeLabels[o].second.empty()) labels += ",code=\"" + std::string(kOutcomeLabels[o].second) + "\"";
      Line(out, "korvu_requests_total", labels, n);
    }
  }

  Head(out, "korvu_request_duration_seconds", "histogram", "Time from a whole request to its reply being written.");
  for (size_t r = 0; r < kRoutes; ++r) {
    uint64_t cumulative = 0;
    const std::string route = "route=\"" + std::string(kRouteNames[r]) + "\"";
    for (size_t b = 0; b < kBuckets; ++b) {
      // The format wants each bucket to include the smaller ones, while the shards hold them
      // apart.
      cumulative += Sum(kLatencyBase + r * kBuckets + b);
      std::string le = "+Inf";
      if (b < kLatencyBucketsUs.size()) {
        le.clear();
        // Bounds are given in seconds: 50 becomes 5e-05.
        AppendNumber(le, static_cast<double>(kLatencyBucketsUs[b]) / 1e6);
      }
      Line(out, "korvu_request_duration_seconds_bucket", route + ",le=\"" + le + "\"", cumulative);
    }
    Line(out, "korvu_request_duration_seconds_sum", route, static_cast<double>(Sum(kLatencySumBase + r)) / 1e9);
    // Reusing the running total keeps the count equal to the +Inf bucket even when requests are
    // counted during the scrape.
    Line(out, "korvu_request_duration_seconds_count", route, cumulative);
  }

  Head(out, "korvu_sign_ins_total", "counter", "Players signed in.");
  Line(out, "korvu_sign_ins_total", "", Sum(kSignIns));
  Head(out, "korvu_sign_ins_untracked_total", "counter",
       "Sign-ins admitted without a rate check because the table of client addresses was full.");
  Line(out, "korvu_sign_ins_untracked_total", "", Sum(kSignInsUntracked));
  Head(out, "korvu_free_games_awarded_total", "counter", "Free games awarded by a spin or a bought feature.");
  Line(out, "korvu_free_games_awarded_total", "", Sum(kFreeGames));
  Head(out, "korvu_store_conflicts_total", "counter",
       "Saves refused because another request saved the player first; each request is played again.");
  Line(out, "korvu_store_conflicts_total", "", Sum(kStoreConflicts));

  SpinFamilies(out);

  for (const Family& f : extra) {
    Head(out, f.name, f.type, f.help);
    // A sample without a name of its own takes the family's.
    for (const Sample& s : f.samples) Line(out, s.name.empty() ? f.name : s.name, s.labels, s.value);
  }
  return out;
}

// Cuts off the query, then matches exactly, so "/korvu/slot/spin?a=1" counts as a spin. Unknown
// paths share kOther, which keeps the number of series bounded whatever clients send.
Metrics::Route RouteOfPath(std::string_view path) {
  if (const size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path == "/auth/auth") return Metrics::Route::kAuth;
  if (path == "/korvu/slot/spin") return Metrics::Route::kSpin;
  if (path == "/korvu/slot/getInfo") return Metrics::Route::kGetInfo;
  if (path == "/korvu/slot/buyFree") return Metrics::Route::kBuyFree;
  if (path == "/korvu/slot/getFreeInfo") return Metrics::Route::kGetFreeInfo;
  if (path == "/korvu/slot/heart") return Metrics::Route::kHeart;
  if (path == "/korvu/slot/history") return Metrics::Route::kHistory;
  return Metrics::Route::kOther;
}

}  // namespace korvu::util
