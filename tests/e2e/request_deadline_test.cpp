// One deadline per request: with Redis replies held past it, a spin whose turn on its player
// or whose save would start after the deadline is refused ("server.busy") and nothing of it is
// ever stored; the client is answered before a proxy in front would give up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "korvu_pb/slot.pb.h"
#include "player/session.h"
#include "server_fixture.h"
#include "support/delay_proxy.h"
#include "support/redis_ask.h"
#include "util/money.h"

namespace korvu::e2e {
namespace {

using testing::AskRedis;
using testing::DelayProxy;
using Clock = std::chrono::steady_clock;

constexpr int kRequestTimeoutMs = 1000;

std::string DeadlineConfig(const ServerProcess& server, const std::string& addr) {
  // The store waits far longer than the request may: only the deadline can refuse.
  return server.DefaultConfig() +
         "  Store:\n"
         "    Kind: redis\n"
         "    Addrs:\n"
         "      - " + addr + "\n"
         "    Timeout: 10000\n"
         "    FenceTimeout: 10000\n";
}

std::string WithRequestTimeout(std::string config, int ms) {
  const std::string at = "  Server:\n";
  const size_t pos = config.find(at);
  EXPECT_NE(pos, std::string::npos);
  config.insert(pos + at.size(), "    RequestTimeout: " + std::to_string(ms) + "\n");
  return config;
}

slot::SpinRet Spin(HttpClient& c, const Player& p) {
  slot::SpinReq req;
  req.set_bet(2);
  return Parse<slot::SpinRet>(c.Post("/korvu/slot/spin", Bytes(req), p.Headers()).body);
}

// What Redis holds of the player: spins played and credit (billionths).
std::pair<int64_t, int64_t> Stored(const testing::RedisServer& redis, const Player& p) {
  const auto s = player::DecodeSession(AskRedis(redis, {"HGET", "korvu:s:{5:KORVU" + p.uid + "}", "rec"}));
  EXPECT_TRUE(s.has_value());
  return s ? std::make_pair(s->spin_count, s->GetBalance()) : std::make_pair(int64_t{-1}, int64_t{-1});
}

TEST(RequestDeadline, NothingIsPlayedAfterTheDeadline) {
  testing::RedisServer redis;
  DelayProxy proxy(redis.socket());
  ServerProcess server;
  server.Start(WithRequestTimeout(DeadlineConfig(server, proxy.addr()), kRequestTimeoutMs));
  ASSERT_TRUE(server.WaitReady());
  HttpClient first(server.port()), second(server.port());
  const Player p = SignIn(first);
  ASSERT_EQ(Spin(first, p).err(), "");  // the token is known to this instance from now on
  const auto before = Stored(redis, p);
  ASSERT_EQ(before.first, 1);

  // The first spin's load answers three deadlines late; the second queues behind it.
  proxy.Arm("korvu:s:{5:KORVU" + p.uid + "}", DelayProxy::Hold::kReply, std::chrono::milliseconds(3 * kRequestTimeoutMs));
  auto slow = std::async(std::launch::async, [&] {
    slot::SpinRet r;
    ClientThread([&] { r = Spin(first, p); });
    return r;
  });
  ASSERT_TRUE(Eventually([&] { return proxy.Triggered() == 1; }));
  const auto queued_at = Clock::now();
  const slot::SpinRet queued = Spin(second, p);
  const slot::SpinRet held = slow.get();
  // Both were past their deadline before they could store anything: neither was played.
  EXPECT_EQ(held.err(), "server.busy");
  EXPECT_EQ(queued.err(), "server.busy");
  EXPECT_LT(Clock::now() - queued_at, std::chrono::seconds(8)) << "answered before a proxy's read timeout";
  ASSERT_TRUE(proxy.WaitPassedOn(std::chrono::seconds(20)));
  EXPECT_EQ(Stored(redis, p), before) << "a refused spin was stored";
  EXPECT_TRUE(Eventually([&] {
    return server.Stdout().find("request past its deadline: spin refused, nothing stored") != std::string::npos &&
           server.Stdout().find("request past its deadline: spin refused, nothing done") != std::string::npos;
  })) << "the held spin is refused at its save, the queued one at its turn";

  // Play goes on as usual once Redis answers in time.
  const slot::SpinRet after = Spin(first, p);
  EXPECT_EQ(after.err(), "");
  EXPECT_EQ(Stored(redis, p).first, 2);
  EXPECT_EQ(util::CreditsOf(Stored(redis, p).second), after.balance());
}

}  // namespace
}  // namespace korvu::e2e
