// A player whose uid an attacker knows (uids are sequential) flooded with wrong-token requests
// from 200 connections of another address: every request of the player's own is served as
// usual (no "server.busy", no lost session), in both stores.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "korvu_pb/slot.pb.h"
#include "raw_client.h"
#include "server_fixture.h"
#include "support/redis_server.h"

namespace korvu::e2e {
namespace {

std::string GetInfoBytes(const std::string& uid, const std::string& token) {
  const std::string body = slot::GetInfoReq().SerializeAsString();
  return "POST /korvu/slot/getInfo HTTP/1.1\r\nHost: korvu\r\nuid: " + uid + "\r\ngt: KORVU\r\ntoken: " + token +
         "\r\nContent-Type: application/x-protobuf\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// 200 connections from the attacker's address, each with one wrong-token request in flight
// at a time, until stopped; counts the replies.
class Flood {
 public:
  Flood(uint16_t port, const std::string& uid) {
    for (int i = 0; i < 200; ++i) {
      clients_.push_back(std::make_unique<RawClient>(port, kAttacker));
      EXPECT_TRUE(clients_.back()->connected());
    }
    request_ = GetInfoBytes(uid, "0123456789abcdefghijklmnopqrstuv");
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  int64_t replies() const { return replies_.load(); }

 private:
  void Run() {
    while (!stop_) {
      for (auto& c : clients_) c->Send(request_);
      for (auto& c : clients_) {
        const std::vector<RawReply> r = ReadRawReplies(*c, 1, std::chrono::seconds(10));
        if (!r.empty()) ++replies_;
        c->pending().clear();
      }
    }
  }
  std::vector<std::unique_ptr<RawClient>> clients_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> replies_{0};
  std::thread thread_;
};

class TokenFlood : public ::testing::TestWithParam<const char*> {};

TEST_P(TokenFlood, LeavesThePlayerServed) {
  std::unique_ptr<testing::RedisServer> redis;
  ServerProcess server;
  std::string config = server.DefaultConfig();
  if (std::string(GetParam()) == "redis") {
    redis = std::make_unique<testing::RedisServer>();
    config += "  Store:\n    Kind: redis\n    Addrs: [\"" + redis->addr() + "\"]\n    Timeout: 5000\n";
  }
  server.Start(config);
  ASSERT_TRUE(server.WaitReady());
  HttpClient c(server.port());
  const Player victim = SignIn(c);
  Flood flood(server.port(), victim.uid);
  ASSERT_TRUE(Eventually([&] { return flood.replies() >= 400; }, std::chrono::seconds(30))) << "the flood runs";
  for (int i = 0; i < 40; ++i) {
    slot::SpinReq req;
    req.set_bet(1);
    const auto spin = Parse<slot::SpinRet>(c.Post("/korvu/slot/spin", Bytes(req), victim.Headers()).body);
    ASSERT_EQ(spin.err(), "") << "spin " << i;
    const auto info = Parse<slot::GetInfoRet>(c.Post("/korvu/slot/getInfo", Bytes(slot::GetInfoReq()), victim.Headers()).body);
    ASSERT_EQ(info.uid(), victim.uid) << "getInfo " << i << " answered the empty reply";
  }
  EXPECT_GE(flood.replies(), 400);
  EXPECT_EQ(server.Stdout().find("session busy"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothStores, TokenFlood, ::testing::Values("memory", "redis"));

}  // namespace
}  // namespace korvu::e2e
