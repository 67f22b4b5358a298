// The admin listener as an operator's tools meet it: health and readiness, a scrape that
// promtool accepts, and a real Prometheus whose view of the spins matches what was played.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/child_process.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a shell command with `input` on its standard input; returns its exit status and
// puts what it printed in `output`.
int RunWithInput(const std::string& command, const std::string& input, std::string& output) {
  // Tests run as processes side by side: each call has files of its own.
  static int calls = 0;
  // The process id keeps parallel test processes apart and the counter keeps calls within one
  // process apart: the second call in process 4711 uses korvu_cmd_4711_2_in.txt and
  // korvu_cmd_4711_2_out.txt.
  const std::string stem = ::testing::TempDir() + "korvu_cmd_" + std::to_string(::getpid()) + "_" + std::to_string(++calls);
  const std::string in_file = stem + "_in.txt", out_file = stem + "_out.txt";
  // The temporary stream closes at the end of this statement, so the input is fully written before
  // the shell opens it.
  std::ofstream(in_file, std::ios::binary) << input;
  // 2>&1 has to follow the output redirection, or error messages would miss the file. The
  // redirections bind to the last command of the string, so pass a single simple command.
  const int raw = std::system((command + " <" + in_file + " >" + out_file + " 2>&1").c_str());
  std::ifstream f(out_file);
  output.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  std::remove(in_file.c_str());
  std::remove(out_file.c_str());
  // system() returns a wait status, not an exit code. A shell that did not exit normally gives -1,
  // which no caller can mistake for success.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Percent-encodes byte by byte, so {kind="paid"} becomes %7Bkind%3D%22paid%22%7D. The bytes are
// read as unsigned because isalnum is undefined for negative values and %02X would print a
// sign-extended byte with more than two digits.
std::string UrlEncode(const std::string& s) {
  std::string out;
  char buf[4];
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A Prometheus server of its own, in a temporary directory, scraping one target each second.
class Prometheus {
 public:
  // The port is chosen before the fork, so the child listens on the same port that Query later
  // connects to.
  Prometheus(const std::string& dir, uint16_t target_port) : port_(FreePort()) {
    fs::create_directories(dir + "/data");
    std::ofstream(dir + "/prometheus.yml") << "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                                               "scrape_configs:\n"
                                               "  - job_name: korvu\n"
                                               "    static_configs: [{targets: ['127.0.0.1:"
                                           << target_port << "']}]\n";
    pid_ = fork();
    if (pid_ == 0) {
      const int log = ::open((dir + "/prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      const std::string config = "--config.file=" + dir + "/prometheus.yml";
      const std::string data = "--storage.tsdb.path=" + dir + "/data";
      const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
      execl("/usr/bin/prometheus", "prometheus", config.c_str(), data.c_str(), listen.c_str(), nullptr);
      // Reached only when execl fails. _exit keeps the child from running the test process's exit
      // handlers or flushing its copied output buffers.
      _exit(127);
    }
  }
  ~Prometheus() {
    // After a failed fork pid_ is -1, which kill() would take as every process this user may
    // signal.
    if (pid_ > 0) {
      testing::EndChild(pid_, SIGTERM, std::chrono::seconds(20));
    }
  }
  // The value of an instant query that yields one sample, or NaN.
  double Query(const std::string& expr) {
    // Failures become NaN rather than errors because callers poll: NaN equals nothing, so a
    // comparison with the expected value fails and the query is tried again.
    try {
      HttpClient c(port_);
      const HttpReply r = c.Send("GET", "/api/v1/query?query=" + UrlEncode(expr), "");
      const auto doc = nlohmann::json::parse(r.body);
      const auto& result = doc["data"]["result"];
      // Before the first scrape is stored the result is empty; several series would leave no
      // single answer.
      if (result.size() != 1) return std::nan("");
      // A sample is a pair of timestamp and value, with the value sent as a string.
      return std::stod(result[0]["value"][1].get<std::string>());
    } catch (const std::exception&) {
      return std::nan("");
    }
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

// Each test gets a new fixture and with it a server process of its own, so counters start afresh
// and tests can expect exact totals.
class Admin : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_port = FreePort();
    std::string config = server.DefaultConfig();
    config += "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(admin_port) + "\n";
    server.Start(config);
    ASSERT_TRUE(server.WaitReady());
  }
  HttpReply Get(const std::string& path) {
    HttpClient c(admin_port);
    return c.Send("GET", path, "");
  }
  ServerProcess server;
  uint16_t admin_port = 0;
};

TEST_F(Admin, HealthReadinessAndAScrapeThatPromtoolAccepts) {
  EXPECT_EQ(Get("/healthz").status, 200);
  EXPECT_EQ(Get("/readyz").status, 200);
  EXPECT_EQ(Get("/nowhere").status, 404);
  HttpClient& c = server.client();
  Game g(c, SignIn(c));
  for (int i = 0; i < 20; ++i) g.Spin(1);
  // Credentials that were never issued: this adds the one failed identification, and makes 21
  // timed spin requests with the 20 above. The +Inf bucket counts them all, whatever their
  // duration.
  c.Post("/korvu/slot/spin", "", {{"uid", "nobody"}, {"gt", "KORVU"}, {"token", "x"}});
  // A reply's time is counted when its write completes, which may be just after the client
  // has read it: scrape until the last one is in.
  const std::string last_counted = "korvu_request_duration_seconds_bucket{route=\"spin\",le=\"+Inf\"} 21\n";
  HttpReply scrape;
  EXPECT_TRUE(Eventually([&] {
    scrape = Get("/metrics");
    return scrape.body.find(last_counted) != std::string::npos;
  })) << scrape.body;
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string said;
  EXPECT_EQ(RunWithInput("promtool check metrics", scrape.body, said), 0) << said;
  // Entries ending in a newline pin the exact value; those ending in a space only require the
  // series to be present, as their values vary.
  for (const char* line : {"korvu_requests_total{route=\"spin\",outcome=\"failed_identification\"} 1\n",
                           "korvu_sign_ins_total 1\n", "korvu_open_connections ", "korvu_live_sessions 1\n",
                           "process_resident_memory_bytes "}) {
    EXPECT_NE(scrape.body.find(line), std::string::npos) << line << "\n" << scrape.body;
  }
  // The game port keeps its own 404s.
  EXPECT_EQ(c.Send("GET", "/metrics", "").status, 404);
}

TEST_F(Admin, PrometheusSeesTheSpinsAndStakesPlayed) {
  HttpClient& c = server.client();
  Game g(c, SignIn(c));
  int paid = 0;
  double stakes = 0;
  const double bets[] = {0.5, 1, 2.25};
  for (int i = 0; i < 60; ++i) {
    // Read before the spin, which itself changes the number of free games left. Only paid spins
    // add to the stakes: 60 paid spins would stake 20 * (0.5 + 1 + 2.25) = 75.
    const bool free_spin = g.account().fg > 0;
    const double bet = bets[i % 3];
    const Game::Spun s = g.Spin(bet);
    ASSERT_EQ(s.ret.err(), "");
    if (!free_spin) {
      ++paid;
      stakes += bet;
    }
  }
  ASSERT_EQ(g.problems(), "");
  // Started only after play has ended, so the counters are final and polling can wait for equality
  // with the totals.
  Prometheus prometheus(server.root() + "/prometheus", admin_port);
  double seen_spins = 0, seen_stakes = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        seen_spins = prometheus.Query("korvu_spins_total{kind=\"paid\"}");
        seen_stakes = prometheus.Query("korvu_stakes_total{kind=\"paid\"}");
        return seen_spins == paid && std::fabs(seen_stakes - stakes) < 1e-9;
      },
      60s))
      << "Prometheus saw " << seen_spins << " paid spins staking " << seen_stakes << "; played " << paid
      << " staking " << stakes;
}

TEST_F(Admin, NotReadyWhileStopping) {
  // A request that never completes keeps the drain going.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Announces ten body bytes but carries two, so the server is left waiting for eight more.
  const std::string partial = "POST /korvu/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab";
  ASSERT_GT(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), 0);
  // The signal must come after the server has taken up this request; otherwise the drain could
  // finish before /readyz is polled.
  ASSERT_TRUE(ServerHasRead(fd)) << "the server never read the request's start";
  ::kill(server.pid(), SIGTERM);
  EXPECT_TRUE(Eventually([&] { return Get("/readyz").status == 503; }));
  EXPECT_EQ(Get("/healthz").status, 200) << "still serving what it has";
  ::close(fd);  // the drain ends
  // A normal exit with status 0 shows that the server finished its stop itself; death by the
  // signal would fail WIFEXITED.
  const int status = server.WaitExit(30s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Needs no running server, hence no fixture: promtool reads the files from the source tree and
// gets empty standard input. Each call overwrites `said`, so a failure prints only its own output.
TEST(AdminDeploy, ShippedPrometheusFilesPassPromtool) {
  const std::string dir = std::string(KORVU_SOURCE_DIR) + "/deploy/prometheus";
  std::string said;
  EXPECT_EQ(RunWithInput("promtool check rules " + dir + "/korvu-rules.yml", "", said), 0) << said;
  EXPECT_EQ(RunWithInput("promtool check config " + dir + "/prometheus.yml", "", said), 0) << said;
}

}  // namespace
}  // namespace korvu::e2e
