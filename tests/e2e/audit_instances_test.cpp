// The audit journals of several instances sharing Redis: each player's chain runs through
// all of them and korvu-audit follows it; and records an instance could not write before it
// was killed reach another instance's journal from Redis, so that no stored step is missing.
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "audit/record.h"
#include "audit_tool.h"
#include "server_fixture.h"
#include "support/redis_ask.h"

namespace korvu::e2e {
namespace {

// An instance named `name` with its sessions in `redis` and its own journal.
std::string Config(const ServerProcess& s, const testing::RedisServer& redis, const std::string& name) {
  std::string text = s.DefaultConfig();
  text.replace(text.find("Name: e2e"), 9, "Name: " + name);
  return text + "  Store:\n    Kind: redis\n    Addrs:\n      - " + redis.addr() +
         "\n    Timeout: 5000\n  Audit:\n    File: " + s.root() + "/audit.jsonl\n";
}

std::string JournalOf(const ServerProcess& s) { return s.root() + "/audit.jsonl"; }

slot::SpinRet Spin(HttpClient& c, const Player& p, double bet) {
  slot::SpinReq req;
  req.set_bet(bet);
  slot::SpinRet r;
  r.ParseFromString(c.Post("/korvu/slot/spin", req.SerializeAsString(), p.Headers()).body);
  return r;
}

double Credit(HttpClient& c, const Player& p) {
  slot::GetInfoRet r;
  r.ParseFromString(c.Post("/korvu/slot/getInfo", "", p.Headers()).body);
  return r.balance();
}

// Audit streams still in Redis.
std::string StreamsLeft(const testing::RedisServer& redis) {
  return testing::AskRedis(redis, {"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", "korvu:a:*"});
}

// Each player's spins go round the three instances; the three journals verify together
// (no file holds a whole chain), and one changed byte is named.
TEST(AuditAcrossInstances, ChainsRunThroughEveryJournal) {
  testing::RedisServer redis;
  ServerProcess s[3];
  for (int i = 0; i < 3; ++i) s[i].Start(Config(s[i], redis, "e2e-" + std::to_string(i)));
  for (auto& one : s) ASSERT_TRUE(one.WaitReady());
  std::vector<Player> players;
  for (int i = 0; i < 4; ++i) players.push_back(SignIn(s[i % 3].client()));
  int steps = 0;
  for (int round = 0; round < 15; ++round) {
    for (size_t p = 0; p < players.size(); ++p, ++steps) {
      ASSERT_EQ(Spin(s[(round + p) % 3].client(), players[p], 1).err(), "") << round << " " << p;
    }
  }
  for (auto& one : s) ASSERT_EQ(one.Stop(), 0);

  std::string all;
  for (auto& one : s) {
    ASSERT_GT(Slurp(JournalOf(one)).size(), 0u);  // every instance wrote part of the chains
    all += JournalOf(one) + " ";
  }
  const ToolRun ok = Verify(s[0], all);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("ok: " + std::to_string(steps) + " records, 4 players (4 chains"), std::string::npos)
      << ok.out;

  // Line 2 of the second journal with one digit of its time changed.
  std::string text = Slurp(JournalOf(s[1]));
  const size_t digit = text.find("\"time_ms\":", text.find('\n') + 1) + 11;
  text[digit] = text[digit] == '1' ? '2' : '1';
  const std::string changed = s[1].root() + "/changed.jsonl";
  std::ofstream(changed, std::ios::binary) << text;
  const ToolRun bad = Verify(s[0], JournalOf(s[0]) + " " + changed + " " + JournalOf(s[2]));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find(": prev_sha256"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find(changed + ":2 "), std::string::npos) << bad.err;
}

// Starts an instance "e2e-a" on `redis`, has `players` spin through it until 300 spins are
// answered, then kills it (kill -9) with spins under way. Only the kill may end a client's
// connection or leave a spin unanswered: anything of that kind before it fails the test.
std::unique_ptr<ServerProcess> SpinThenKill(const testing::RedisServer& redis, std::vector<Player>& players) {
  auto a = std::make_unique<ServerProcess>();
  a->Start(Config(*a, redis, "e2e-a"));
  EXPECT_TRUE(a->WaitReady());
  if (players.empty()) {
    for (int i = 0; i < 6; ++i) players.push_back(SignIn(a->client()));
  }
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false}, killing{false};
  std::mutex mu;
  std::vector<std::string> before_kill;  // what went wrong while the instance still lived
  auto note = [&](const std::string& what) {
    if (killing.load()) return;  // the kill may have caused it
    std::lock_guard<std::mutex> lock(mu);
    before_kill.push_back(what);
  };
  std::vector<std::thread> threads;
  for (const Player& p : players) {
    threads.emplace_back([&, p, port = a->port()] {
      try {
        HttpClient c(port, std::chrono::seconds(10));
        while (!stop.load()) {
          const auto r = Spin(c, p, 1);
          if (r.err().empty() && !r.orderid().empty()) {
            answered.fetch_add(1);
          } else {
            note(p.uid + ": spin answered \"" + r.err() + "\" without an order id");
          }
        }
      } catch (const std::exception& e) {
        note(p.uid + ": " + e.what());
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return answered.load() >= 300; }, std::chrono::seconds(60)));
  killing.store(true);
  a->Kill();
  stop.store(true);
  for (auto& t : threads) t.join();
  for (const std::string& what : before_kill) ADD_FAILURE() << "before the kill: " << what;
  return a;
}

// An instance killed while many spins are under way: steps it stored but never wrote to its
// journal are handed from Redis to the other instance's journal (by a load or the sweep), so
// that every chain is whole and ends at the credit the player has.
TEST(AuditAcrossInstances, KilledInstanceLeavesNoStoredStepUnrecorded) {
  testing::RedisServer redis;
  ServerProcess b;
  b.Start(Config(b, redis, "e2e-b"));
  ASSERT_TRUE(b.WaitReady());
  std::vector<Player> players;
  // A kill at a moment when the killed instance's journal had written every step it stored
  // (a loaded machine can hold its clients back for longer than the journal takes) leaves
  // nothing to hand over: another instance then plays and dies, up to five times.
  std::vector<std::unique_ptr<ServerProcess>> killed;
  std::vector<std::string> journals;  // every instance's that has one
  do {
    killed.push_back(SpinThenKill(redis, players));
    // One killed before its journal's first write has no file.
    if (std::filesystem::exists(JournalOf(*killed.back()))) journals.push_back(JournalOf(*killed.back()));
  } while (StreamsLeft(redis) == "0" && killed.size() < 5);
  ServerProcess& a = *killed.front();

  // The other instance loads every player (taking what is old enough) and sweeps the rest.
  std::map<std::string, double> credit;
  for (const Player& p : players) credit[p.uid] = Credit(b.client(), p);
  EXPECT_TRUE(Eventually([&] { return StreamsLeft(redis) == "0"; }, std::chrono::seconds(60)));
  ASSERT_EQ(b.Stop(), 0);

  const std::string from_b = Slurp(JournalOf(b));
  EXPECT_NE(from_b.find("\"instance\":\"e2e-a\""), std::string::npos) << "nothing was left to hand over";
  journals.push_back(JournalOf(b));
  std::string files;
  for (const std::string& j : journals) files += j + " ";
  const ToolRun ok = Verify(a, files, "--heads");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("6 players (6 chains"), std::string::npos) << ok.out;
  // Each chain's last record is the credit the player has.
  std::map<std::string, std::string> head_of;
  std::istringstream heads(ok.out);
  for (std::string line; std::getline(heads, line);) {
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    if (t1 != std::string::npos && t2 != std::string::npos) head_of[line.substr(t1 + 1, t2 - t1 - 1)] = line.substr(t2 + 1);
  }
  std::map<std::string, double> last;
  for (const std::string& file : journals) {
    std::istringstream in(Slurp(file));
    for (std::string line; std::getline(in, line);) {
      const auto r = nlohmann::json::parse(line);
      const std::string uid = r["uid"];
      if (head_of[uid] == audit::Sha256Hex(line)) last[uid] = r["credit_after"];
    }
  }
  for (const Player& p : players) {
    SCOPED_TRACE(p.uid);
    ASSERT_TRUE(last.count(p.uid));
    EXPECT_NEAR(last[p.uid], credit[p.uid], 1e-6);
  }
}

}  // namespace
}  // namespace korvu::e2e
