// The handlers over the Redis store on event loops: they answer through completions, one
// player's spins from two loops take turns without conflict, and the spins of many players
// on one loop share the store's writes. Redis is a real redis-server of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "game/api.h"
#include "player/event_loop.h"
#include "player/redis_store.h"
#include "support/fake_headers.h"
#include "support/redis_server.h"
#include "support/shipped_engine.h"

namespace korvu::game {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::FakeHeaders;

// One spin's reply, kept by its completion.
struct Reply {
  std::atomic<bool> done{false};
  slot::SpinRet ret;
  static void Fn(void* ctx, slot::SpinRet* ret, std::string& fixed) {
    auto* r = static_cast<Reply*>(ctx);
    if (ret != nullptr) r->ret = *ret;
    if (!fixed.empty()) r->ret.ParseFromString(fixed);
    r->done.store(true);
  }
};

// Runs `io` on this thread until every reply is in, or the deadline passes.
void RunUntilDone(asio::io_context& io, std::vector<Reply>& replies) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  auto all = [&] {
    for (auto& r : replies) {
      if (!r.done.load()) return false;
    }
    return true;
  };
  while (!all() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(20ms);
  }
}

class AsyncApiTest : public ::testing::Test {
 protected:
  AsyncApiTest() {
    player::RedisOptions o;
    o.addr = redis.addr();
    o.timeout = 5s;  // a loaded machine must not turn a spin into a refusal
    store = std::make_unique<player::RedisStore>(o);
    api = std::make_unique<Api>(*store, testing::ShippedEngine(), metrics);
  }
  FakeHeaders SignIn() {
    auth2::AuthReq req;
    req.set_gametype("KORVU");
    const auth2::AuthRet ret = api->Auth(FakeHeaders(), req);
    return FakeHeaders(ret.user().uid(), "KORVU", ret.token());
  }
  double Balance(const FakeHeaders& h) { return api->GetInfo(h, slot::GetInfoReq()).balance(); }

  testing::RedisServer redis;
  util::Metrics metrics;
  std::unique_ptr<player::RedisStore> store;
  std::unique_ptr<Api> api;
};

TEST_F(AsyncApiTest, OnePlayersSpinsFromTwoLoopsBothSettle) {
  const FakeHeaders h = SignIn();
  const double before = Balance(h);
  constexpr int kSpins = 10;  // per loop
  slot::SpinReq req;
  req.set_bet(1);
  std::vector<Reply> replies[2] = {std::vector<Reply>(kSpins), std::vector<Reply>(kSpins)};
  std::vector<std::thread> loops;
  for (int l = 0; l < 2; ++l) {
    loops.emplace_back([&, l] {
      asio::io_context io;
      player::LoopScope scope(io);
      asio::post(io, [&] {
        for (auto& r : replies[l]) api->SpinAsync(h, req, {&Reply::Fn, &r});
      });
      RunUntilDone(io, replies[l]);
    });
  }
  for (auto& t : loops) t.join();
  for (auto& side : replies) {
    for (auto& r : side) {
      ASSERT_TRUE(r.done.load());
      EXPECT_EQ(r.ret.err(), "");
    }
  }
  EXPECT_EQ(metrics.StoreConflicts(), 0u) << "one instance's requests of a player wait for each other";
  EXPECT_EQ(metrics.Requests(util::Metrics::Route::kSpin, util::Metrics::Outcome::kAnswered), 2u * kSpins);
  // Every spin settled on the one before it: the credit is the start less every stored stake
  // plus every stored win.
  double stakes = 0, wins = 0;
  for (auto kind : {util::Metrics::SpinKind::kPaid, util::Metrics::SpinKind::kFree, util::Metrics::SpinKind::kBought,
                    util::Metrics::SpinKind::kBoughtFree}) {
    stakes += static_cast<double>(metrics.StakeNanos(kind)) / 1e9;
    wins += static_cast<double>(metrics.WinNanos(kind)) / 1e9;
  }
  EXPECT_GT(stakes, 0);
  EXPECT_NEAR(Balance(h), before - stakes + wins, 1e-6);
}

TEST_F(AsyncApiTest, ManyPlayersSpinsShareWrites) {
  constexpr int kPlayers = 40;
  std::vector<FakeHeaders> players;
  for (int i = 0; i < kPlayers; ++i) players.push_back(SignIn());
  slot::SpinReq req;
  req.set_bet(1);
  asio::io_context io;
  player::LoopScope scope(io);
  // This loop's connection is made by a first spin, so that only the spins below count.
  std::vector<Reply> first(1);
  api->SpinAsync(players[0], req, {&Reply::Fn, &first[0]});
  RunUntilDone(io, first);
  ASSERT_EQ(first[0].ret.err(), "");
  const uint64_t writes = store->counters().writes.load(), commands = store->counters().commands.load();

  std::vector<Reply> replies(kPlayers);
  asio::post(io, [&] {
    for (int i = 0; i < kPlayers; ++i) api->SpinAsync(players[i], req, {&Reply::Fn, &replies[i]});
  });
  RunUntilDone(io, replies);
  for (auto& r : replies) {
    ASSERT_TRUE(r.done.load());
    EXPECT_EQ(r.ret.err(), "");
  }
  // Every settled spin reached Redis, at a bounded cost (today a load of two commands and
  // a save; a cache may spare the load), and the spins shared writes rather than each
  // taking its own.
  const uint64_t sent = store->counters().commands.load() - commands;
  EXPECT_GE(sent, static_cast<uint64_t>(kPlayers)) << "a spin settled without a save";
  EXPECT_LE(sent, 3u * kPlayers) << "more than three commands a spin";
  EXPECT_LT(store->counters().writes.load() - writes, static_cast<uint64_t>(kPlayers))
      << "the spins' commands went out one by one";
}

}  // namespace
}  // namespace korvu::game
