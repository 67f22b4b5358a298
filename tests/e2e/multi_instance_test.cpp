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
#include "account_model.h"
#include "nginx_process.h"
#include "redis_clients.h"
#include "server_fixture.h"
#include "support/redis_server.h"

namespace korvu::e2e::multi_instance {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
  // Set once Redis has closed every connection of the killed instance: nothing it sent can
  // land after that.
  std::atomic<bool> victim_settled{false};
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

  const Player& player() const { return player_; }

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

  // Reports the batch's requests that got no reply; true when there was one.
  bool NoteUnanswered(const Batch& b) {
    bool unanswered = false;
    for (int i = 0; i < 2; ++i) {
      if (!replies_[i].answered) {
        unanswered = true;
        run_.Unanswered(player_.uid, replies_[i], b.q[i]);
      }
    }
    return unanswered;
  }

  // Checks the batch just sent and brings the model up to date.
  void Check() {
    const Batch& b = batch_;
    const bool unanswered = NoteUnanswered(b);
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
    // Several outcomes are possible: the stored account says which one happened. A request
    // the kill left unanswered may still be settled by Redis from the dead instance's last
    // commands, so the account is read only once those can no longer land.
    if (unanswered && !WaitForVictimSettled()) return;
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

  bool WaitForVictimSettled() {
    if (Eventually([this] { return run_.victim_settled.load() || run_.stop.load(); },
                   std::chrono::seconds(60)))
      return true;
    Problem("Redis never closed the killed instance's connections");
    return false;
  }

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

// Instance `name`'s settings: its connections to Redis carry the name korvu-<name>.
std::string RedisStoreConfig(const ServerProcess& server, const testing::RedisServer& redis, const std::string& name) {
  std::string text = server.DefaultConfig();
  text.replace(text.find("Name: e2e"), 9, "Name: " + name);
  // A generous timeout: a slow moment of a loaded machine is not an outage here.
  return text + "    MaxConnectionsPerAddress: 1024\n  Admin:\n    Listen: 127.0.0.1:0\n"
         "  Store:\n    Kind: redis\n    Addrs: [" + redis.addr() + "]\n    Timeout: 5000\n";
}

// A counter of an instance's /metrics; -1 when it cannot be read.
double Metric(const ServerProcess& s, const std::string& name) {
  try {
    HttpClient c(s.admin_port());
    const std::string text = c.Send("GET", "/metrics", "").body;
    const std::string series = "\n" + name + " ";
    const size_t at = text.find(series);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + series.size(), nullptr);
  } catch (const std::exception&) {
    return -1;
  }
}

// A spin under one Idempotency-Key, sent to each of the given ports in turn: every instance
// answers the first reply's bytes and the player is charged once. Returns what was wrong.
std::string RepeatAcrossInstances(const Player& p, const std::vector<uint16_t>& ports,
                                  const std::string& key) {
  slot::SpinReq req;
  req.set_bet(1);
  auto headers = p.Headers();
  headers.emplace_back("Idempotency-Key", key);
  std::string first;
  for (const uint16_t port : ports) {
    HttpClient c(port, kClientTimeout);
    const HttpReply r = c.Post("/korvu/slot/spin", req.SerializeAsString(), headers);
    if (r.status != 200) return "status " + std::to_string(r.status) + " from port " + std::to_string(port);
    if (first.empty()) {
      first = r.body;
      slot::SpinRet ret;
      if (!ret.ParseFromString(first) || !ret.err().empty()) return "the first spin failed: " + ret.err();
    } else if (r.body != first) {
      return "port " + std::to_string(port) + " answered other bytes than the first reply";
    }
  }
  slot::SpinRet ret;
  ret.ParseFromString(first);
  HttpClient c(ports.back(), kClientTimeout);
  slot::GetInfoRet info;
  info.ParseFromString(c.Post("/korvu/slot/getInfo", slot::GetInfoReq().SerializeAsString(), p.Headers()).body);
  if (std::fabs(info.balance() - ret.balance()) > 1e-9)
    return "credit " + std::to_string(info.balance()) + " after the repeats, the spin left " +
           std::to_string(ret.balance());
  return "";
}

TEST(MultiInstance, PlayersKeepTheirCreditThroughNginxWhenAnInstanceIsKilled) {
  testing::RedisServer redis;
  std::vector<std::unique_ptr<ServerProcess>> instances;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    instances.push_back(std::make_unique<ServerProcess>());
    instances.back()->Start(RedisStoreConfig(*instances.back(), redis, "e2e-" + std::to_string(i)));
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
  const int victim_conns = ClientsNamed(redis, "korvu-e2e-1");
  run.kill_at = Clock::now();
  run.killed.store(true, std::memory_order_release);
  victim.Kill();
  const int before_kill[3] = {GameRequests(*instances[0]), GameRequests(victim),
                              GameRequests(*instances[2])};
  const bool settled = Eventually([&] { return ClientsNamed(redis, "korvu-e2e-1") == 0; }, std::chrono::seconds(30));
  run.victim_settled.store(true);
  EXPECT_TRUE(settled) << "Redis still serves the killed instance's connections";
  EXPECT_GT(victim_conns, 0) << "the killed instance held no connection to Redis";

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
  const double conflicts =
      Metric(*instances[0], "korvu_store_conflicts_total") + Metric(*instances[2], "korvu_store_conflicts_total");
  std::cout << conflicts << " saves lost to another instance and were played again\n";
  EXPECT_GT(conflicts, 0) << "no save ever met another instance's: the cross-instance path did not run";
  // The store's own counters: commands went out, requests of many players shared writes,
  // and none timed out.
  for (const int i : {0, 2}) {
    const double commands = Metric(*instances[i], "korvu_store_commands_total");
    const double writes = Metric(*instances[i], "korvu_store_writes_total");
    EXPECT_GT(writes, 0) << "instance " << i;
    EXPECT_GT(commands, writes) << "instance " << i << ": no write ever carried two commands";
    // Redis answered throughout (only another instance died): with a timeout of 5 s, no
    // command of a surviving instance went unanswered.
    EXPECT_EQ(Metric(*instances[i], "korvu_store_timeouts_total"), 0) << "instance " << i;
  }
  // A client repeating a spin may reach any instance: the repeat, wherever it lands, answers
  // the first reply and charges nothing.
  for (size_t i = 0; i < 10; ++i) {
    const Player& p = players[i]->player();
    const std::string problem = RepeatAcrossInstances(
        p, {ports[0], ports[2], port, ports[i % 2 ? 0 : 2]}, "repeat-" + std::to_string(i));
    EXPECT_EQ(problem, "") << p.uid;
  }
  if (::testing::Test::HasFailure()) std::cout << "nginx error log:\n" << nginx.ErrorLog();
}

}  // namespace
}  // namespace korvu::e2e::multi_instance
