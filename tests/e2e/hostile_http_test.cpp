// Hostile clients against the HTTP layer, end to end: a body sent a byte at a time, one
// address opening every connection it can, a client that goes on pipelining while the
// server stops, and the admin port under siege. The attacker connects from 127.0.0.2,
// honest clients from 127.0.0.1; every honest request is answered while the attack's
// connections are still open.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Generous for a loaded 2-core machine, and far below every limit an attack could use.
constexpr milliseconds kHonestDeadline = 3s;

// One heartbeat from a fresh honest connection: whether it was answered 200 in time.
bool HonestServed(uint16_t port) {
  RawClient c(port, kHonest);
  if (!c.connected() || !c.Send(Heartbeat())) return false;
  const auto replies = ReadRawReplies(c, 1, kHonestDeadline);
  return replies.size() == 1 && replies[0].status == 200;
}

std::string Scrape(uint16_t admin_port) {
  HttpClient c(admin_port, 5s);
  return c.Send("GET", "/metrics", "").body;
}

class HostileHttp : public ::testing::Test {
 protected:
  // The default configuration with `server_extra` in the Server section, and an admin
  // listener.
  void Start(const std::string& server_extra) {
    admin_port = FreePort();
    server.Start(server.DefaultConfig() + server_extra + "  Admin:\n    Listen: 127.0.0.1:" +
                 std::to_string(admin_port) + "\n");
    ASSERT_TRUE(server.WaitReady());
  }
  double Refused(const std::string& listener, const std::string& reason) {
    return SampleOf(Scrape(admin_port),
                    "korvu_connections_refused_total{listener=\"" + listener + "\",reason=\"" + reason + "\"}");
  }
  ServerProcess server;
  uint16_t admin_port = 0;
};

// A body that trickles in, a byte at a time, is cut off once the body limit has passed
// since its header ended, however steadily it arrives.
TEST_F(HostileHttp, ABodySentSlowlyIsCutOffAtTheBodyLimit) {
  Start("    BodyTimeout: 2\n");
  milliseconds took{0};
  std::thread attack([&] {
    RawClient c(server.port(), kAttacker);
    ASSERT_TRUE(c.Send("POST /korvu/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
    const auto start = Clock::now();
    while (Clock::now() - start < 15s && c.SendSome("x") && !c.closed()) c.ReadFor(100ms);
    took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_TRUE(c.closed()) << "still open after 15 s of trickling";
  });
  // Meanwhile honest clients are served.
  int honest = 0;
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    EXPECT_TRUE(HonestServed(server.port()));
    ++honest;
  }
  attack.join();
  EXPECT_GT(honest, 0);
  EXPECT_GE(took, 1900ms) << "the body had its whole limit";
  EXPECT_LT(took, 5s) << "the limit (2 s) runs from the header's end, checked four times a second";
}

// One address opens every connection it can and holds them with unfinished headers: it
// gets its share, the rest are closed at accept and counted, and an honest client from
// another address is served while the attacker's connections are still open.
TEST_F(HostileHttp, OneAddressCannotTakeEveryConnection) {
  Start("    MaxConnections: 8\n    MaxConnectionsPerAddress: 4\n");
  constexpr int kAttack = 12;
  std::vector<std::unique_ptr<RawClient>> attack;
  for (int i = 0; i < kAttack; ++i) {
    attack.push_back(std::make_unique<RawClient>(server.port(), kAttacker));
    ASSERT_TRUE(attack.back()->connected());
    attack.back()->Send("POST /korvu/slot/heart HTTP/1.1\r\nHost: x\r\n");  // and never more
  }
  ASSERT_TRUE(Eventually([&] { return Refused("game", "address_limit") == kAttack - 4; }))
      << Scrape(admin_port);
  int held = 0;
  for (auto& c : attack) {
    if (c->TimeToClose(300ms) == 300ms) ++held;
  }
  EXPECT_EQ(held, 4) << "the cap per address";

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(HonestServed(server.port()));
  // Honest connections held open too: the room left below MaxConnections is theirs.
  std::vector<std::unique_ptr<RawClient>> honest;
  for (int i = 0; i < 2; ++i) {
    honest.push_back(std::make_unique<RawClient>(server.port(), kHonest));
    ASSERT_TRUE(honest.back()->Send(Heartbeat()));
    EXPECT_EQ(ReadRawReplies(*honest.back(), 1, kHonestDeadline).size(), 1u);
  }
  held = 0;
  for (auto& c : attack) held += c->PeerClosed() ? 0 : 1;
  EXPECT_EQ(held, 4) << "the attacker's connections were still open while honest clients were served";
  EXPECT_EQ(Refused("game", "connection_limit"), 0);
}

// SIGTERM while a client keeps pipelining: the requests that had arrived are answered,
// the last with "Connection: close", nothing sent after the stop began is, and the server
// exits at once rather than serving the flood until its drain limit.
TEST_F(HostileHttp, AStopAnswersOnlyWhatHadArrived) {
  Start("    DrainTimeout: 30\n");
  constexpr size_t kBefore = 50;
  RawClient attacker(server.port(), kAttacker);
  RawClient honest(server.port(), kHonest);
  std::string burst;
  for (size_t i = 0; i < kBefore; ++i) burst += Heartbeat();
  // The last request's header is cut short: it had begun to arrive when the stop began,
  // so it is answered once whole, after the stop has begun.
  const std::string last = Heartbeat();
  ASSERT_TRUE(attacker.Send(burst + last.substr(0, 20)));
  ASSERT_TRUE(honest.Send(Heartbeat()));
  ASSERT_EQ(ReadRawReplies(attacker, kBefore, 10s).size(), kBefore);
  ::kill(server.pid(), SIGTERM);
  ASSERT_TRUE(Eventually([&] { return server.Stdout().find("received SIGTERM: stopping") != std::string::npos; }));

  std::atomic<bool> done{false};
  std::atomic<size_t> flood_bytes{0};
  const auto finished = Clock::now();
  std::thread flood([&] {
    std::string more;
    for (int i = 0; i < 100; ++i) more += Heartbeat();
    // The rest of the last request arrives together with more requests behind it.
    ASSERT_TRUE(attacker.Send(last.substr(20) + more));
    flood_bytes += more.size();
    const auto start = Clock::now();
    while (!done && Clock::now() - start < 15s && attacker.SendSome(more)) {
      flood_bytes += more.size();
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto replies = ReadRawReplies(attacker, kBefore + 2, 20s);
  const bool closed = attacker.TimeToClose(20s) < 20s;
  const int status = server.WaitExit(10s);
  const auto exited = Clock::now();
  done = true;
  flood.join();

  EXPECT_TRUE(closed);
  ASSERT_EQ(replies.size(), kBefore + 1) << "exactly the requests that had arrived";
  EXPECT_NE(replies.back().head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(replies[kBefore - 1].head.find("Connection: close"), std::string::npos);
  EXPECT_GT(flood_bytes.load(), 0u) << "requests were sent after the stop began";
  const auto honest_replies = ReadRawReplies(honest, 2, 5s);
  ASSERT_EQ(honest_replies.size(), 1u);
  EXPECT_EQ(honest_replies[0].status, 200);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(exited - finished, 5s) << "the drain ends with the last request received, not with its 30 s limit";
}

// The admin port keeps answering probes while the game port is flooded and another
// address holds as many idle admin connections as it can open.
TEST_F(HostileHttp, HealthzAnswersUnderAFloodAndIdleAdminConnections) {
  Start("    MaxConnections: 16\n    MaxConnectionsPerAddress: 8\n");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flooded{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 4; ++i) {
    flood.emplace_back([&] {
      RawClient c(server.port(), kAttacker);
      std::string burst;
      for (int k = 0; k < 100; ++k) burst += Heartbeat();
      while (!stop && c.Send(burst)) {
        c.pending().clear();
        if (ReadRawReplies(c, 100, 10s).size() != 100) break;
        flooded += 100;
      }
    });
  }
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<RawClient>(admin_port, kAttacker));
  ASSERT_TRUE(Eventually([&] { return flooded > 0; }));

  for (int probe = 0; probe < 5; ++probe) {
    SCOPED_TRACE(probe);
    RawClient prober(admin_port, kHonest);
    ASSERT_TRUE(prober.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto replies = ReadRawReplies(prober, 1, kHonestDeadline);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "ok\n");
  }
  const uint64_t during = flooded;
  EXPECT_TRUE(Eventually([&] { return flooded > during; })) << "the flood went on throughout";
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(Refused("admin", "address_limit"), 80 - 16) << "the admin port's cap per address";
  // The admin port's own header limit (2 s) closes the idle connections it took.
  for (auto& c : idle) EXPECT_LT(c->TimeToClose(6s), 6s);
}

}  // namespace
}  // namespace korvu::e2e
