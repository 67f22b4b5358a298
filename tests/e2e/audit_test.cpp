// The audit journal of a running server: settings, the counts on /metrics, and the journal
// of real play that korvu-audit verifies and whose every changed byte it names.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "game_model.h"
#include "audit_tool.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

namespace fs = std::filesystem;

std::string AuditConfig(const ServerProcess& server, const std::string& audit) {
  return server.DefaultConfig() + "  Admin:\n    Listen: 127.0.0.1:0\n  Audit:\n" + audit;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Paid spins, a free game and a bought feature go on record; the journal verifies, and one
// changed byte makes the tool fail naming the file and line.
TEST(AuditTrail, RecordsOfRealPlayVerifyAndTamperingIsNamed) {
  ServerProcess server;
  const std::string journal = server.root() + "/journal/audit.jsonl";
  server.Start(AuditConfig(server, "    File: " + journal + "\n"));
  ASSERT_TRUE(server.WaitReady());
  HttpClient& c = server.client();
  Game a(c, SignIn(c)), b(c, SignIn(c));
  int steps = 0;
  for (int i = 0; i < 30; ++i, steps += 2) {
    a.Spin(1);
    b.Spin(2.5);
  }
  a.Buy(1, 1);
  for (int i = 0; i < 3; ++i, ++steps) a.Spin(1);  // the bought trigger and its first free spins
  EXPECT_EQ(a.problems() + b.problems(), "");
  ASSERT_EQ(server.Stop(), 0);  // the stop writes out everything taken

  const std::string text = Slurp(journal);
  EXPECT_EQ(Lines(text), static_cast<size_t>(steps));
  const ToolRun ok = Verify(server, journal);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("ok: " + std::to_string(steps) + " records, 2 players"), std::string::npos) << ok.out;

  std::string changed = text;
  const size_t line10 = [&] {
    size_t at = 0;
    for (int n = 1; n < 10; ++n) at = changed.find('\n', at) + 1;
    return at;
  }();
  const size_t digit = changed.find("\"time_ms\":", line10) + 11;
  changed[digit] = changed[digit] == '1' ? '2' : '1';
  const std::string bad = server.root() + "/journal/changed.jsonl";
  std::ofstream(bad, std::ios::binary) << changed;
  const ToolRun caught = Verify(server, bad);
  EXPECT_EQ(caught.status, 1);
  EXPECT_EQ(caught.err.rfind(bad + ":", 0), 0u) << caught.err;
  EXPECT_NE(caught.err.find(bad + ":10"), std::string::npos) << caught.err;
}

// The memory store keeps the uids it handed out beside the journal: a restarted server never
// signs a new player in under a uid the journal already holds, and the journal of both runs
// verifies.
TEST(AuditTrail, ARestartedServerNeverHandsOutAUidItsJournalHolds) {
  ServerProcess server;
  const std::string journal = server.root() + "/audit.jsonl";
  const std::string config = AuditConfig(server, "    File: " + journal + "\n");
  std::set<std::string> uids;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    server.Start(config);
    ASSERT_TRUE(server.WaitReady());
    HttpClient c(server.port());
    for (int i = 0; i < 3; ++i) {
      Game g(c, SignIn(c));
      EXPECT_TRUE(uids.insert(g.player().uid).second) << "uid " << g.player().uid << " handed out twice";
      g.Spin(1);
      EXPECT_EQ(g.problems(), "");
    }
    ASSERT_EQ(server.Stop(), 0);
  }
  EXPECT_EQ(*uids.begin(), "100001") << "a fresh install starts at 100001";
  const ToolRun ok = Verify(server, journal);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("ok: 6 records, 6 players"), std::string::npos) << ok.out;
}

// The journal's counts are on /metrics while it is set.
TEST(AuditTrail, CountsOnMetrics) {
  ServerProcess server;
  server.Start(AuditConfig(server, "    File: " + server.root() + "/audit.jsonl\n"));
  ASSERT_TRUE(server.WaitReady());
  HttpClient admin(server.admin_port());
  const std::string scrape = admin.Send("GET", "/metrics", "").body;
  for (const char* sample : {"korvu_audit_queued{destination=\"file\"} 0\n", "korvu_audit_refusals_total 0\n",
                             "korvu_audit_written_total{destination=\"file\"}",
                             "korvu_audit_write_failures_total{destination=\"file\"} 0\n"}) {
    EXPECT_NE(scrape.find(sample), std::string::npos) << sample;
  }
}

// Settings that cannot be used stop start-up with a message naming them.
TEST(AuditTrail, UnusableSettingsStopStartUp) {
  const struct {
    const char* audit;
    const char* message;
  } cases[] = {
      {"    Kafka:\n      Topic: audit\n", "KORVU.Audit.Kafka.Addrs is empty"},
      {"    File: x.jsonl\n    Queue: 1000\n", "KORVU.Audit.Queue is 1000"},
      {"    Kafka:\n      Topic: audit\n      Addrs: [\"127.0.0.1:1\"]\n", "connect kafka failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audit);
    ServerProcess server;
    server.Start(AuditConfig(server, c.audit));
    const int status = server.WaitExit(std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE((server.Stdout() + server.Stderr()).find(c.message), std::string::npos)
        << server.Stdout() << server.Stderr();
  }
}

}  // namespace
}  // namespace korvu::e2e
