// The audit journal of a running server: settings, the counts on /metrics, and the journal
// of real play that korvu-audit verifies and whose every changed byte it names.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "game_model.h"
#include "audit_tool.h"
#include "server_fixture.h"
#include "support/refusing_port.h"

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

// The journal's counts are on /metrics while it is set: once the steps played have been
// written, each count is the number played, nothing waits and nothing failed.
TEST(AuditTrail, CountsOnMetrics) {
  ServerProcess server;
  const std::string journal = server.root() + "/audit.jsonl";
  server.Start(AuditConfig(server, "    File: " + journal + "\n"));
  ASSERT_TRUE(server.WaitReady());
  HttpClient& c = server.client();
  Game a(c, SignIn(c)), b(c, SignIn(c));
  constexpr int kSteps = 2 * 7;
  for (int i = 0; i < kSteps / 2; ++i) {
    a.Spin(1);
    b.Spin(2);
  }
  EXPECT_EQ(a.problems() + b.problems(), "");
  HttpClient admin(server.admin_port());
  const std::string played = std::to_string(kSteps);
  const std::vector<std::string> samples = {
      "korvu_audit_appended_total " + played + "\n",
      "korvu_audit_written_total{destination=\"file\"} " + played + "\n",
      "korvu_audit_queued{destination=\"file\"} 0\n",
      "korvu_audit_refusals_total 0\n",
      "korvu_audit_write_failures_total{destination=\"file\"} 0\n",
      "korvu_audit_failing{destination=\"file\"} 0\n",
  };
  std::string scrape;
  // A record reaches the file a few milliseconds after its step is answered.
  const bool all_written = Eventually([&] {
    scrape = admin.Send("GET", "/metrics", "").body;
    return std::all_of(samples.begin(), samples.end(),
                       [&](const std::string& s) { return scrape.find(s) != std::string::npos; });
  });
  for (const std::string& sample : samples) EXPECT_NE(scrape.find(sample), std::string::npos) << sample;
  EXPECT_TRUE(all_written) << scrape;
  EXPECT_EQ(Lines(Slurp(journal)), static_cast<size_t>(kSteps)) << "the counts are the file's";
}

// Settings that cannot be used stop start-up with a message naming them.
TEST(AuditTrail, UnusableSettingsStopStartUp) {
  const std::string refusing = "127.0.0.1:" + std::to_string(testing::RefusingPort());
  const struct {
    std::string audit;
    const char* message;
  } cases[] = {
      {"    Kafka:\n      Topic: audit\n", "KORVU.Audit.Kafka.Addrs is empty"},
      {"    File: x.jsonl\n    Queue: 1000\n", "KORVU.Audit.Queue is 1000"},
      {"    Kafka:\n      Topic: audit\n      Addrs: [\"" + refusing + "\"]\n", "connect kafka failed"},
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
