// Three instances with their sessions in one Redis, behind nginx with the shipped
// deploy/nginx/korvu.conf: many players play through nginx, each with two requests in flight
// at once, so that one player's requests are served by different instances at the same time;
// one instance is killed mid-run. Every reply must be what a server settling the player's
// requests one after the other answers, and nothing that was answered may be lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "korvu_pb/slot.pb.h"
#include "server_fixture.h"
#include "support/redis_server.h"

namespace korvu::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shipped site configuration with the test's own ports in place of the shipped
// addresses (nginx's listen address and the three instances). Fails when one of the shipped
// addresses is missing, so that the file and this test stay in step.
::testing::AssertionResult SiteConfig(uint16_t listen, const std::vector<uint16_t>& instances,
                                      std::string& out) {
  const std::string path = std::string(KORVU_SOURCE_DIR) + "/deploy/nginx/korvu.conf";
  out = ReadText(path);
  if (out.empty()) return ::testing::AssertionFailure() << "cannot read " << path;
  std::vector<std::pair<std::string, uint16_t>> swaps = {{"127.0.0.1:18240", listen}};
  for (size_t i = 0; i < instances.size(); ++i) {
    swaps.emplace_back("127.0.0.1:" + std::to_string(18241 + i), instances[i]);
  }
  for (const auto& [shipped, port] : swaps) {
    const size_t at = out.find(shipped);
    if (at == std::string::npos || out.find(shipped, at + 1) != std::string::npos) {
      return ::testing::AssertionFailure()
             << path << " does not name " << shipped << " exactly once";
    }
    out.replace(at, shipped.size(), "127.0.0.1:" + std::to_string(port));
  }
  return ::testing::AssertionSuccess();
}

// An nginx of the test's own: the site configuration included by a minimal nginx.conf in a
// temporary directory that holds everything nginx writes; its master process runs in the
// foreground as this process's child. The destructor stops it and removes the directory.
class NginxProcess {
 public:
  NginxProcess() {
    char tmpl[] = "/tmp/korvu-nginx-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~NginxProcess() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // Starts nginx with `site` (which listens on 127.0.0.1:port) and waits until it accepts.
  ::testing::AssertionResult Start(const std::string& site, uint16_t port) {
    if (dir_.empty()) return ::testing::AssertionFailure() << "no temporary directory";
    // Started as root, nginx runs its workers as nobody; they must reach the temporary
    // folders that the master creates (and hands to them) beneath this directory.
    ::chmod(dir_.c_str(), 0755);
    std::ofstream(dir_ + "/korvu.conf") << site;
    // Everything nginx writes stays in the directory; each worker may hold every client
    // connection and as many to the instances.
    std::string text = R"(daemon off;
worker_processes 2;
pid @/nginx.pid;
error_log @/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path @/body;
  proxy_temp_path @/proxy;
  fastcgi_temp_path @/fastcgi;
  uwsgi_temp_path @/uwsgi;
  scgi_temp_path @/scgi;
  include @/korvu.conf;
}
)";
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir_);
    std::ofstream(dir_ + "/nginx.conf") << text;
    const std::string out = dir_ + "/output.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string prefix = dir_ + "/", conf = dir_ + "/nginx.conf", log = dir_ + "/error.log";
      // -e: the log of start-up, before the configuration is read, goes there too.
      const char* argv[] = {"nginx",      "-p", prefix.c_str(), "-c",
                            conf.c_str(), "-e", log.c_str(),    nullptr};
      ::execv("/usr/sbin/nginx", const_cast<char**>(argv));
      ::execvp("nginx", const_cast<char**>(argv));
      ::_exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!testing::Accepting(port)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return ::testing::AssertionFailure() << "nginx ended with wait status " << status << ":\n"
                                             << ReadText(out) << ReadText(dir_ + "/error.log");
      }
      if (Clock::now() > deadline) return ::testing::AssertionFailure() << "nginx does not accept";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
  }

  std::string ErrorLog() const { return ReadText(dir_ + "/error.log"); }

 private:
  // SIGTERM is nginx's fast shutdown: the master ends its workers, then itself.
  void Stop() {
    if (pid_ <= 0) return;
    bool graceful = false;
    testing::EndChild(pid_, SIGTERM, std::chrono::seconds(10), &graceful);
    if (!graceful) ADD_FAILURE() << "nginx did not stop on SIGTERM";
    pid_ = -1;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

// ---- The money model -------------------------------------------------------------------

// What a player's account holds, as far as the client can know it.
struct Account {
  double credit = 100000;
  int64_t fg = 0;       // free spins left
  int64_t pending = 0;  // purchases bought and not yet paid
  double bet = 2;       // the stored bet: a free game is played at it (a new session's is 2)
  double buy_bet = 0;   // the bet the pending purchases were bought at
  // What the verified requests cost and won; `unknown` is the net of requests whose outcome
  // no reply showed. Always credit == 100000 - costs + wins + unknown.
  double costs = 0, wins = 0, unknown = 0;
  // What was played, for the report and to see that the run reached bought features.
  int64_t paid = 0, bought = 0, free = 0, purchases = 0, conflict_refusals = 0;
};

// Whether two accounts hold the same money and game state.
bool Same(const Account& a, const Account& b) {
  return std::fabs(a.credit - b.credit) <= 1e-6 && a.fg == b.fg && a.pending == b.pending &&
         a.bet == b.bet && (a.pending == 0 || a.buy_bet == b.buy_bet);
}

// Whether the model's account is the one read back from the server, which shows everything
// but the pending purchases' bet.
bool SameAsStored(const Account& model, const Account& stored) {
  return std::fabs(model.credit - stored.credit) <= 1e-6 && model.fg == stored.fg &&
         model.pending == stored.pending && model.bet == stored.bet;
}

std::string Describe(const Account& a) {
  std::ostringstream s;
  s.precision(12);
  s << "credit " << a.credit << ", free spins " << a.fg << ", pending " << a.pending << " at "
    << a.buy_bet << ", bet " << a.bet;
  return s.str();
}

// A purchase of one feature at `bet`, by the rules: only while no free game runs, and either
// nothing is pending or it was bought at the same bet (the credit always covers it here).
bool PurchaseAllowed(const Account& a, double bet) {
  return a.fg == 0 && (a.pending == 0 || a.buy_bet == bet);
}

void ApplyPurchase(Account& a, double bet) {
  ++a.pending;
  a.buy_bet = a.bet = bet;
  ++a.purchases;
}

enum class Route { kSpin, kBuy, kInfo };

struct Request {
  Route route = Route::kSpin;
  double bet = 0;
};

std::string Describe(const Request& q) {
  std::ostringstream s;
  s << (q.route == Route::kSpin ? "spin" : q.route == Route::kBuy ? "purchase" : "getInfo");
  if (q.route != Route::kInfo) s << " at " << q.bet;
  return s.str();
}

// The outcome of one request as the client saw it.
struct Reply {
  bool answered = false;  // status 200; otherwise the outcome is unknown
  std::string failure;    // why it was not answered
  Clock::time_point at;   // when the reply (or the failure) came
  bool decoded = false;
  slot::SpinRet spin;
  double line_wins = 0, total_wins = 0;  // sums of the images' winGold and totalWinGold
  slot::BuyFreeRet buy;
  slot::GetInfoRet info;
};

Reply Send(HttpClient& c, const Player& p, const Request& q) {
  Reply r;
  HttpReply http;
  try {
    if (q.route == Route::kSpin) {
      slot::SpinReq req;
      req.set_bet(q.bet);
      http = c.Post("/korvu/slot/spin", req.SerializeAsString(), p.Headers());
    } else if (q.route == Route::kBuy) {
      slot::BuyFreeReq req;
      req.set_bet(q.bet);
      req.set_count(1);
      req.set_buybonus(100);
      http = c.Post("/korvu/slot/buyFree", req.SerializeAsString(), p.Headers());
    } else {
      http = c.Post("/korvu/slot/getInfo", slot::GetInfoReq().SerializeAsString(), p.Headers());
    }
  } catch (const std::exception& e) {
    r.at = Clock::now();
    r.failure = e.what();
    return r;
  }
  r.at = Clock::now();
  if (http.status != 200) {
    r.failure = "status " + std::to_string(http.status);
    return r;
  }
  r.answered = true;
  if (q.route == Route::kSpin) {
    r.decoded = r.spin.ParseFromString(http.body);
    if (r.decoded && r.spin.err().empty()) {
      try {
        const nlohmann::json images = nlohmann::json::parse(r.spin.spinlist());
        for (const auto& img : images.at("si")) {
          r.line_wins += img.at("winGold").get<double>();
          r.total_wins += img.at("totalWinGold").get<double>();
        }
      } catch (const std::exception&) {
        r.decoded = false;
      }
    }
  } else if (q.route == Route::kBuy) {
    r.decoded = r.buy.ParseFromString(http.body);
  } else {
    r.decoded = r.info.ParseFromString(http.body);
  }
  return r;
}

// Settles one answered request on `a`: true when `r` is what a server holding `a` answers,
// with the account after it in `next`; otherwise `why` says what differs.
//   spin: a spin at the pending purchase's bet while no free game runs pays 100 x that bet
//     and plays the bought feature (which starts a free game); a spin during a free game is
//     free, played at the free game's bet and counts it down by one; any other spin costs
//     its bet. A free spin wins its images' winGold, any other its images' totalWinGold.
//   purchase: accepted by the rules (PurchaseAllowed) or refused, changing nothing, in which
//     case the reply shows the session's bet and pending count. A purchase the rules allow
//     may still be refused: when another instance saved the player first, it is not stored.
//   getInfo: shows the account, changing nothing.
bool Step(const Account& a, const Request& q, const Reply& r, Account& next, std::string& why) {
  next = a;
  std::ostringstream s;
  s.precision(12);
  if (!r.decoded) {
    why = Describe(q) + ": the reply does not decode";
    return false;
  }
  if (q.route == Route::kSpin) {
    if (!r.spin.err().empty()) {
      why = Describe(q) + ": refused with " + r.spin.err();
      return false;
    }
    const bool bought = a.pending > 0 && q.bet == a.buy_bet && a.fg == 0;
    const bool free = !bought && a.fg > 0;
    const double cost = bought ? q.bet * 100 : free ? 0 : q.bet;
    const double win = free ? r.line_wins : r.total_wins;
    const double played_at = free ? a.bet : q.bet;
    next.credit = a.credit - cost + win;
    next.costs += cost;
    next.wins += win;
    next.fg = r.spin.free();
    next.bet = played_at;
    if (bought) --next.pending;
    ++(bought ? next.bought : free ? next.free : next.paid);
    if (std::fabs(r.spin.balance() - next.credit) > 1e-6) {
      s << Describe(q) << ": credit " << r.spin.balance() << ", expected " << next.credit;
    } else if (r.spin.bet() != static_cast<float>(played_at)) {
      s << Describe(q) << ": played at " << r.spin.bet() << ", expected " << played_at;
    } else if (free && r.spin.free() != a.fg - 1) {
      s << Describe(q) << ": a free spin left " << r.spin.free() << " free spins of " << a.fg;
    } else if (bought && r.spin.free() <= 0) {
      s << Describe(q) << ": the bought feature started no free game";
    } else if (r.spin.free() < 0) {
      s << Describe(q) << ": " << r.spin.free() << " free spins left";
    }
  } else if (q.route == Route::kBuy) {
    const bool allowed = PurchaseAllowed(a, q.bet);
    if (r.buy.buybonus() != 100) {
      s << Describe(q) << ": the player was not found";
    } else if (allowed && r.buy.bet() == q.bet && r.buy.count() == a.pending + 1) {
      ApplyPurchase(next, q.bet);
    } else if (r.buy.bet() == a.bet && r.buy.count() == a.pending) {
      if (allowed) ++next.conflict_refusals;
    } else {
      s << Describe(q) << ": reply bet " << r.buy.bet() << " count " << r.buy.count() << ", "
        << (allowed ? "accepted" : "refused") << " by the rules";
    }
  } else {
    if (std::fabs(r.info.balance() - a.credit) > 1e-6 || r.info.freespcount() != a.fg ||
        r.info.bet() != a.bet) {
      s << "getInfo: credit " << r.info.balance() << ", free spins " << r.info.freespcount()
        << ", bet " << r.info.bet();
    }
  }
  why = s.str();
  return why.empty();
}

// The cost of a spin at `bet` at most, whatever else the batch settled before it.
double WorstCost(const Account& a, const Request& q, const Request& other) {
  if (q.route != Route::kSpin) return 0;
  const bool may_buy =
      (a.pending > 0 && a.buy_bet == q.bet) || (other.route == Route::kBuy && other.bet == q.bet);
  return may_buy ? q.bet * 100 : q.bet;
}

// Two requests of one player sent at the same moment.
struct Batch {
  Request q[2];
};

// Every account the two requests can have left, settled one after the other in either order.
// A request without a reply may or may not have been settled: a purchase or a getInfo then
// leaves a known account, a spin an unknown one (nullopt), after which the other request's
// reply cannot be checked. `why` collects what did not fit.
std::vector<std::optional<Account>> Outcomes(const Account& start, const Batch& b,
                                             const Reply (&r)[2], std::string& why) {
  std::vector<std::optional<Account>> out;
  for (const auto& order : {std::pair{0, 1}, std::pair{1, 0}}) {
    std::vector<std::optional<Account>> states = {start};
    for (const int i : {order.first, order.second}) {
      std::vector<std::optional<Account>> next;
      for (const auto& st : states) {
        if (!st) {
          next.push_back(std::nullopt);
          continue;
        }
        if (r[i].answered) {
          Account n;
          std::string w;
          if (Step(*st, b.q[i], r[i], n, w)) {
            next.push_back(n);
          } else {
            why += "\n    after [" + Describe(*st) + "] " + w;
          }
          continue;
        }
        next.push_back(st);  // not settled
        if (b.q[i].route == Route::kSpin) next.push_back(std::nullopt);
        if (b.q[i].route == Route::kBuy && PurchaseAllowed(*st, b.q[i].bet)) {
          Account n = *st;
          ApplyPurchase(n, b.q[i].bet);
          next.push_back(n);
        }
      }
      states = std::move(next);
    }
    out.insert(out.end(), states.begin(), states.end());
  }
  return out;
}

// ---- The run ---------------------------------------------------------------------------

constexpr int kPlayers = 100;
constexpr int kBatchesPerPlayer = 50;
constexpr double kBets[] = {0.5, 1, 2};
constexpr size_t kShownProblems = 20;
// Longer than nginx's proxy_read_timeout (10 s), which answers 504 first.
constexpr std::chrono::seconds kClientTimeout{15};

// What all players share: the problems found, the kill and what it left unanswered.
struct Shared {
  std::atomic<int> batches_done{0}, players_done{0};
  // Set once enough problems are known: the players stop rather than wait on a server that
  // may no longer answer.
  std::atomic<bool> stop{false};
  std::atomic<bool> killed{false};
  Clock::time_point kill_at;  // written before `killed` is set

  std::mutex mu;
  std::vector<std::string> problems;
  int uncertain = 0;
  Clock::duration last_uncertain_after_kill{};
  int resolved_by_reading = 0;
  Account totals;  // counters summed over players

  void Problem(const std::string& uid, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    problems.push_back(uid + ": " + what);
    if (problems.size() >= kShownProblems) stop.store(true);
  }
  // A request that got no reply: only the kill may cause one, and only for a moment.
  void Unanswered(const std::string& uid, const Reply& r, const Request& q) {
    if (!killed.load(std::memory_order_acquire) || r.at < kill_at) {
      return Problem(uid, Describe(q) + " failed before any instance was killed: " + r.failure);
    }
    std::lock_guard<std::mutex> lock(mu);
    ++uncertain;
    last_uncertain_after_kill = std::max(last_uncertain_after_kill, r.at - kill_at);
  }
};

// One player, played by two threads with a connection each to nginx. Both threads wait at
// a barrier; when both have arrived, the barrier's completion (on one of them, while the
// other waits) checks the batch they just sent against the model and plans the next one;
// then both send their request of the batch at once.
class PlayerRun {
 public:
  PlayerRun(Shared& run, uint16_t port, Player p, uint32_t seed)
      : run_(run),
        player_(std::move(p)),
        rng_(seed),
        clients_{HttpClient(port, kClientTimeout), HttpClient(port, kClientTimeout)} {}

  void Play() {
    std::thread other([this] { Loop(1); });
    Loop(0);
    other.join();
    std::lock_guard<std::mutex> lock(run_.mu);
    Account& t = run_.totals;
    t.paid += model_.paid;
    t.bought += model_.bought;
    t.free += model_.free;
    t.purchases += model_.purchases;
    t.conflict_refusals += model_.conflict_refusals;
    run_.players_done.fetch_add(1);
  }

 private:
  struct Settle {
    PlayerRun* self;
    void operator()() noexcept { self->Settled(); }
  };

  void Loop(int i) {
    for (;;) {
      sync_.arrive_and_wait();
      if (done_) return;
      replies_[i] = Send(clients_[i], player_, batch_.q[i]);
    }
  }

  void Settled() noexcept {
    try {
      if (sent_ > 0) {
        Check();
        run_.batches_done.fetch_add(1);
      }
      if (run_.stop.load()) {
        done_ = true;
        return;
      }
      if (sent_ == kBatchesPerPlayer) {
        Final();
        done_ = true;
        return;
      }
      Plan();
      ++sent_;
    } catch (const std::exception& e) {
      Problem(std::string("the test's client failed: ") + e.what());
      done_ = true;
    }
  }

  // The next batch, at random from the account: two spins at one bet; a spin and a purchase
  // at another bet; a spin at the pending purchase's bet (which pays for it) and another
  // spin; a spin and a getInfo. Which thread sends which is random too.
  void Plan() {
    const auto bet = [&] { return kBets[rng_() % 3]; };
    const uint32_t pick = rng_() % 100;
    Batch b;
    if (model_.pending > 0 && pick < 40) {
      b.q[0] = {Route::kSpin, model_.buy_bet};
      b.q[1] = {Route::kSpin, bet()};
    } else if (pick < 60) {
      const double spin_bet = bet();
      double buy_bet = bet();
      while (buy_bet == spin_bet) buy_bet = bet();
      b.q[0] = {Route::kSpin, spin_bet};
      b.q[1] = {Route::kBuy, buy_bet};
    } else if (pick < 80) {
      b.q[0] = {Route::kSpin, bet()};
      b.q[1] = {Route::kInfo, 0};
    } else {
      b.q[0] = b.q[1] = {Route::kSpin, bet()};
    }
    if (rng_() % 2) std::swap(b.q[0], b.q[1]);
    batch_ = b;
  }

  // The server's settled account: getInfo, and a purchase of none (always refused: its reply
  // shows the bet and the pending count). Both change nothing, so they are asked again when
  // the kill cut them off.
  std::optional<Account> Read() {
    slot::BuyFreeReq none;
    none.set_bet(1);
    none.set_count(0);
    none.set_buybonus(100);
    slot::GetInfoRet info;
    slot::BuyFreeRet refused;
    if (!Ask("/korvu/slot/getInfo", slot::GetInfoReq().SerializeAsString(), info) ||
        !Ask("/korvu/slot/buyFree", none.SerializeAsString(), refused)) {
      Problem("cannot read the account back");
      return std::nullopt;
    }
    if (info.uid() != player_.uid || refused.buybonus() != 100) {
      Problem("the player is not found any more");
      return std::nullopt;
    }
    if (refused.bet() != info.bet()) Problem("getInfo and a refused purchase show other bets");
    Account a;
    a.credit = info.balance();
    a.fg = info.freespcount();
    a.bet = info.bet();
    a.pending = refused.count();
    return a;
  }

  // A request that changes nothing, asked until it is answered (a few times at most).
  template <typename M>
  bool Ask(const char* target, const std::string& body, M& reply) {
    for (int attempt = 0; attempt < 10 && !run_.stop.load(); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      try {
        const HttpReply h = clients_[0].Post(target, body, player_.Headers());
        if (h.status == 200) return reply.ParseFromString(h.body);
      } catch (const std::exception&) {
        // the connection ended with the killed instance's reply: ask again
      }
    }
    return false;
  }

  // Takes the server's account as the model's, after requests whose outcome is unknown.
  void Adopt(const Account& stored, const Batch& b) {
    Account n = model_;
    n.unknown += stored.credit - model_.credit;
    n.credit = stored.credit;
    n.fg = stored.fg;
    n.bet = stored.bet;
    // Only a purchase makes a purchase pending, and none is accepted while a bought feature's
    // free game runs: a pending purchase that is new was bought by this batch's purchase.
    if (stored.pending > 0 && model_.pending == 0) {
      const Request* buy = b.q[0].route == Route::kBuy   ? &b.q[0]
                           : b.q[1].route == Route::kBuy ? &b.q[1]
                                                         : nullptr;
      if (buy == nullptr) Problem("a purchase is pending that was never bought");
      n.buy_bet = buy ? buy->bet : 0;
    }
    n.pending = stored.pending;
    model_ = n;
  }

  // Checks the batch just sent and brings the model up to date.
  void Check() {
    const Batch& b = batch_;
    bool unanswered = false;
    for (int i = 0; i < 2; ++i) {
      if (!replies_[i].answered) {
        unanswered = true;
        run_.Unanswered(player_.uid, replies_[i], b.q[i]);
      }
    }
    std::string why;
    const auto outcomes = Outcomes(model_, b, replies_, why);
    const std::string batch = "batch " + std::to_string(sent_) + " (" + Describe(b.q[0]) + " | " +
                              Describe(b.q[1]) + ") from [" + Describe(model_) + "]";
    if (outcomes.empty()) {
      // A lost update or two requests interleaved: the fault this test exists to catch.
      Problem(batch + ": no order of the two requests fits the replies:" + why);
      if (const auto stored = Read()) Adopt(*stored, b);
      return;
    }
    std::vector<Account> known;
    bool any_unknown = false;
    for (const auto& o : outcomes) {
      if (o) {
        known.push_back(*o);
      } else {
        any_unknown = true;
      }
    }
    if (!any_unknown && std::all_of(known.begin(), known.end(),
                                    [&](const Account& a) { return Same(a, known[0]); })) {
      model_ = known[0];
      return;
    }
    // Several outcomes are possible: the stored account says which one happened.
    const auto stored = Read();
    if (!stored) return;
    {
      std::lock_guard<std::mutex> lock(run_.mu);
      ++run_.resolved_by_reading;
    }
    for (const Account& k : known) {
      if (SameAsStored(k, *stored)) {
        model_ = k;
        return;
      }
    }
    if (!any_unknown) {
      Problem(batch + ": the stored account [" + Describe(*stored) + "] is none of the outcomes");
      Adopt(*stored, b);
      return;
    }
    // A spin without a reply may have been settled at a win no reply showed; but it cannot
    // have cost more than its price.
    const double floor =
        model_.credit - WorstCost(model_, b.q[0], b.q[1]) - WorstCost(model_, b.q[1], b.q[0]);
    if (stored->credit < floor - 1e-6) {
      Problem(batch + ": the credit fell to " + std::to_string(stored->credit) + ", below " +
              std::to_string(floor));
    }
    if (!unanswered) Problem(batch + ": an unknown outcome without an unanswered request");
    Adopt(*stored, b);
  }

  // The stored account equals the model, and the model's books balance.
  void Final() {
    const auto stored = Read();
    if (stored && !SameAsStored(model_, *stored)) {
      Problem("the stored account [" + Describe(*stored) + "] is not the model's [" +
              Describe(model_) + "]");
    }
    const double books = 100000 - model_.costs + model_.wins + model_.unknown;
    if (std::fabs(books - model_.credit) > 1e-6) {
      Problem("credit " + std::to_string(model_.credit) + " but the books say " +
              std::to_string(books));
    }
  }

  void Problem(const std::string& what) { run_.Problem(player_.uid, what); }

  Shared& run_;
  const Player player_;
  std::mt19937 rng_;
  HttpClient clients_[2];
  std::barrier<Settle> sync_{2, Settle{this}};
  // Written by the barrier's completion, read by both threads after it.
  Batch batch_;
  int sent_ = 0;
  bool done_ = false;
  Account model_;
  Reply replies_[2];  // each written by its own thread, read by the completion
};

// Access lines of game requests in a server's standard output.
int GameRequests(const ServerProcess& s) {
  int n = 0;
  for (const std::string& line : Lines(s.Stdout())) {
    if (line.find("| POST /korvu/slot/") != std::string::npos) ++n;
  }
  return n;
}

// How soon after the kill the last request may go unanswered. A sanitizer build's killed
// process takes seconds to be torn down (its shadow memory is vast), and its connections
// stay open until then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kTakeOver{15};
#else
constexpr std::chrono::seconds kTakeOver{3};
#endif

std::string RedisStoreConfig(const ServerProcess& server, const testing::RedisServer& redis) {
  // A generous timeout: a slow moment of a loaded machine is not an outage here.
  return server.DefaultConfig() + "    MaxConnectionsPerAddress: 1024\n  Admin:\n    Listen: 127.0.0.1:0\n"
         "  Store:\n    Kind: redis\n    Addrs: [" + redis.addr() + "]\n    Timeout: 5000\n";
}

// Saves an instance found refused because another instance had saved the player first, as
// its /metrics says; -1 when it cannot be read.
double StoreConflicts(const ServerProcess& s) {
  try {
    HttpClient c(s.admin_port());
    const std::string text = c.Send("GET", "/metrics", "").body;
    const std::string series = "\nkorvu_store_conflicts_total ";
    const size_t at = text.find(series);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + series.size(), nullptr);
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(MultiInstance, PlayersKeepTheirCreditThroughNginxWhenAnInstanceIsKilled) {
  testing::RedisServer redis;
  std::vector<std::unique_ptr<ServerProcess>> instances;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    instances.push_back(std::make_unique<ServerProcess>());
    instances.back()->Start(RedisStoreConfig(*instances.back(), redis));
    ports.push_back(instances.back()->port());
  }
  for (auto& s : instances) ASSERT_TRUE(s->WaitReady());
  const uint16_t port = FreePort();
  std::string site;
  ASSERT_TRUE(SiteConfig(port, ports, site));
  NginxProcess nginx;
  ASSERT_TRUE(nginx.Start(site, port));

  Shared run;
  std::vector<std::unique_ptr<PlayerRun>> players;
  {
    HttpClient c(port);
    std::set<std::string> uids;
    for (int i = 0; i < kPlayers; ++i) {
      const Player p = SignInPlayer(c);
      ASSERT_FALSE(p.uid.empty()) << "sign-in " << i << " through nginx";
      uids.insert(p.uid);
      players.push_back(std::make_unique<PlayerRun>(run, port, p, 7919u * (i + 1)));
    }
    ASSERT_EQ(uids.size(), static_cast<size_t>(kPlayers)) << "every sign-in a new uid";
  }

  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (auto& p : players) threads.emplace_back([&p] { p->Play(); });

  // A third of the way through, the second instance dies at once, its requests in flight.
  ServerProcess& victim = *instances[1];
  while (run.batches_done.load() < kPlayers * kBatchesPerPlayer / 3 &&
         run.players_done.load() < kPlayers) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.kill_at = Clock::now();
  run.killed.store(true, std::memory_order_release);
  victim.Kill();
  const int before_kill[3] = {GameRequests(*instances[0]), GameRequests(victim),
                              GameRequests(*instances[2])};

  for (auto& t : threads) t.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

  std::lock_guard<std::mutex> lock(run.mu);
  const Account& t = run.totals;
  std::cout << run.batches_done.load() << " batches in " << took.count() << " ms: " << t.paid
            << " paid, " << t.bought << " bought and " << t.free << " free spins, " << t.purchases
            << " purchases (" << t.conflict_refusals
            << " refused as another instance saved first), " << run.resolved_by_reading
            << " batches resolved by reading the account; " << run.uncertain
            << " requests unanswered after the kill, the last "
            << std::chrono::duration_cast<std::chrono::milliseconds>(run.last_uncertain_after_kill)
                   .count()
            << " ms after it\n";
  for (size_t i = 0; i < run.problems.size() && i < kShownProblems; ++i)
    ADD_FAILURE() << run.problems[i];
  EXPECT_EQ(run.problems.size(), 0u) << "players whose replies did not fit their accounts";

  if (run.stop) return;  // the players stopped early: the rest would only repeat that
  EXPECT_GT(t.bought, 0) << "bought features were played";
  EXPECT_GT(t.free, 0) << "free games were played";
  EXPECT_LE(run.uncertain, 2 * kPlayers) << "only requests in flight at the kill go unanswered";
  EXPECT_LT(run.last_uncertain_after_kill, kTakeOver) << "the others take over at once";
  for (int i = 0; i < 3; ++i)
    EXPECT_GT(before_kill[i], 0) << "instance " << i << " served before the kill";
  // At most one request per player was in flight at the kill; more than that many new
  // access lines can only be requests sent after it.
  for (const int i : {0, 2}) {
    EXPECT_TRUE(Eventually([&] { return GameRequests(*instances[i]) > before_kill[i] + kPlayers; }))
        << "instance " << i << " served after the kill";
  }
  // The race this test is about did happen: some save lost to another instance's and was
  // played again.
  const double conflicts = StoreConflicts(*instances[0]) + StoreConflicts(*instances[2]);
  std::cout << conflicts << " saves lost to another instance and were played again\n";
  EXPECT_GT(conflicts, 0) << "no save ever met another instance's: the cross-instance path did not run";
  if (::testing::Test::HasFailure()) std::cout << "nginx error log:\n" << nginx.ErrorLog();
}

}  // namespace
}  // namespace korvu::e2e
