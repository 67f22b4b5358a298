// The three log sinks of the real server: console, rotating file and Kafka (a mock
// cluster hosted by the korvu-kafka-mock tool) receive the same entries; a Kafka outage
// at run time costs one write-error line per entry and the server goes on; an unreachable
// broker list ends start-up.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/child_process.h"
#include "support/refusing_port.h"

namespace korvu::e2e {
namespace {

using namespace std::chrono_literals;

// The mock cluster tool sits beside the server binary.
std::string MockToolPath() {
  return (std::filesystem::path(KORVU_SERVER_BIN).parent_path() / "korvu-kafka-mock").string();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// korvu-kafka-mock as a child process: two brokers, topic "korvu-log", every record
// appended to `records`. Commands go to its standard input; it answers each on a line.
class KafkaMock {
 public:
  explicit KafkaMock(std::string records) : records_(std::move(records)) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    const std::string tool = MockToolPath();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(tool.c_str(), tool.c_str(), "--brokers", "2", "--topic", "korvu-log", "--out",
              records_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
    bootstraps_ = ReadLine();
  }
  ~KafkaMock() {
    if (pid_ > 0) {
      testing::EndChild(pid_, SIGTERM, std::chrono::seconds(20));
    }
    if (from_ != nullptr) std::fclose(from_);
    if (to_ >= 0) ::close(to_);
  }
  KafkaMock(const KafkaMock&) = delete;
  KafkaMock& operator=(const KafkaMock&) = delete;

  // "host:port,host:port"; empty when the tool did not start.
  const std::string& bootstraps() const { return bootstraps_; }

  // The configured broker list as YAML list items under Addrs.
  std::string AddrsYaml() const {
    std::string yaml;
    std::stringstream s(bootstraps_);
    for (std::string addr; std::getline(s, addr, ',');) yaml += "      - " + addr + "\n";
    return yaml;
  }

  std::string Command(const std::string& cmd) {
    const std::string line = cmd + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return ReadLine();
  }

  std::string Records() const { return ReadAll(records_); }

 private:
  std::string ReadLine() {
    char buf[4096];
    if (from_ == nullptr || std::fgets(buf, sizeof(buf), from_) == nullptr) return {};
    std::string line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  std::string records_;
  std::string bootstraps_;
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// The logger section with the file sink (everything) and the Kafka sink (info and up).
std::string SinksYaml(const std::string& log_file, const std::string& addrs_yaml) {
  return "  LogFileConfig:\n"
         "    Enable: true\n"
         "    Filename: " +
         log_file +
         "\n"
         "    MaxSize: 1\n"
         "    Compress: true\n"
         "    Level: debug\n"
         "  LogKafkaConfig:\n"
         "    Enable: true\n"
         "    Topic: korvu-log\n"
         "    Partition: 0\n"
         "    Addrs:\n" +
         addrs_yaml + "    Level: info\n";
}

// The log entries of a text, each with its line feeds: an entry begins with a line that
// starts with its time stamp and runs on over the lines that do not (a message that holds
// line feeds, a stack trace). The console's access lines ("[http] ...") are left out.
std::vector<std::string> Entries(const std::string& text) {
  static const std::regex start(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t[A-Z]+\t)");
  std::vector<std::string> out;
  bool in_entry = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(pos, end - pos);
    pos = end;
    if (std::regex_search(line, start)) {
      out.push_back(line);
      in_entry = true;
    } else if (line.rfind("[http] ", 0) == 0) {
      in_entry = false;
    } else if (in_entry) {
      out.back() += line;
    }
  }
  return out;
}

std::string Concat(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> WithoutDebug(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.find("\tDEBUG\t") == std::string::npos) out.push_back(e);
  }
  return out;
}

// Waits until `kafka` holds `count` entries or `timeout` passes.
std::string WaitForEntries(const KafkaMock& kafka, size_t count,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text = kafka.Records();
  while (Entries(text).size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    text = kafka.Records();
  }
  return text;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(LogSinks, ConsoleFileAndKafkaReceiveTheSameEntries) {
  ASSERT_TRUE(std::filesystem::exists(MockToolPath())) << "build korvu-kafka-mock first";
  ServerProcess server;
  KafkaMock kafka(server.root() + "/kafka-records.log");
  ASSERT_NE(kafka.bootstraps(), "");
  const std::string log_file = server.root() + "/logs/korvu.log";
  server.Start(server.DefaultConfig("debug", SinksYaml(log_file, kafka.AddrsYaml())));
  ASSERT_TRUE(server.WaitReady());

  HttpClient& c = server.client();
  Player p = SignIn(c);
  EXPECT_EQ(c.Post("/korvu/slot/getInfo", "", p.Headers()).status, 200);
  EXPECT_EQ(c.Post("/korvu/slot/heart", "", p.Headers()).status, 200);
  auto bad = p.Headers();
  bad[2].second = "not-the-token";
  EXPECT_EQ(c.Post("/korvu/slot/getInfo", "", bad).status, 200);  // a warn entry
  const std::string warned = "token error" + p.uid + "KORVU\n";
  ASSERT_TRUE(Eventually([&] { return CountOf(server.Stdout(), warned) == 1 && CountOf(ReadAll(log_file), warned) == 1; }));

  const std::vector<std::string> console = Entries(server.Stdout());
  const std::string file_text = ReadAll(log_file);
  const std::vector<std::string> file = Entries(file_text);
  ASSERT_GE(file.size(), 4u) << file_text;
  EXPECT_EQ(Concat(file), file_text) << "the file holds whole log entries only";
  EXPECT_EQ(Sorted(console), Sorted(file));

  // Kafka takes info and above: the file's entries without the debug ones, byte for byte,
  // one record each.
  const std::vector<std::string> want_kafka = WithoutDebug(file);
  ASSERT_LT(want_kafka.size(), file.size()) << "there are debug entries to leave out";
  const std::string records = WaitForEntries(kafka, want_kafka.size(), 10s);
  EXPECT_EQ(Sorted(Entries(records)), Sorted(want_kafka));
  EXPECT_EQ(records.size(), Concat(want_kafka).size()) << records;
  EXPECT_EQ(CountOf(records, "token error" + p.uid + "KORVU\n"), 1u) << records;
  EXPECT_EQ(CountOf(records, "\t" + server.root() + "/run/bin\n"), 1u) << "first entry";
  EXPECT_EQ(server.Stderr().find("write error"), std::string::npos) << server.Stderr();
}

// Brokers that do not answer delay only the Kafka sink's own queue: requests are answered
// at once, the outage is reported once on standard error with its end, and the entries
// after it reach Kafka.
TEST(LogSinks, KafkaOutageIsReportedOnceAndNeverHoldsUpARequest) {
  ASSERT_TRUE(std::filesystem::exists(MockToolPath())) << "build korvu-kafka-mock first";
  ServerProcess server;
  KafkaMock kafka(server.root() + "/kafka-records.log");
  ASSERT_NE(kafka.bootstraps(), "");
  const std::string log_file = server.root() + "/logs/korvu.log";
  server.Start(server.DefaultConfig("info", SinksYaml(log_file, kafka.AddrsYaml())));
  ASSERT_TRUE(server.WaitReady());
  HttpClient& c = server.client();
  Player p = SignIn(c);
  auto bad = p.Headers();
  bad[2].second = "not-the-token";
  const std::string warned = "token error" + p.uid + "KORVU";
  // The start banner is delivered before the outage begins, so the one entry the outage
  // can fail is the warning below.
  ASSERT_TRUE(Eventually([&] { return CountOf(kafka.Records(), "------------------") == 1; }, 20s))
      << kafka.Records();

  ASSERT_EQ(kafka.Command("down"), "ok");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Post("/korvu/slot/getInfo", "", bad).status, 200);
  EXPECT_EQ(c.Post("/korvu/slot/heart", "", p.Headers()).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "no request waits for the brokers";
  ASSERT_TRUE(Eventually([&] { return CountOf(server.Stderr(), " write error: ") == 1; }, 20s)) << server.Stderr();
  EXPECT_TRUE(Eventually([&] { return CountOf(server.Stdout(), warned) == 1; })) << "console has it";

  ASSERT_EQ(kafka.Command("up"), "ok");
  EXPECT_EQ(c.Post("/korvu/slot/getInfo", "", bad).status, 200);
  EXPECT_TRUE(Eventually([&] { return CountOf(server.Stderr(), "writes again after 1 failed entries") == 1; }, 20s))
      << server.Stderr();
  EXPECT_EQ(CountOf(server.Stderr(), " write error: "), 1u) << "one line per outage";
  EXPECT_TRUE(server.Running());

  // Kafka has the entry after the outage, not the one during it.
  EXPECT_TRUE(Eventually([&] { return CountOf(kafka.Records(), warned) == 1; }, 20s)) << kafka.Records();
  EXPECT_EQ(CountOf(ReadAll(log_file), warned), 2u);
}

// Many clients at once, each refused with a warning over and over while all three sinks
// write: every sink receives every entry exactly once and whole, none is dropped or torn
// between the event loops and the sinks' queues.
TEST(LogSinks, EntriesOfManyClientsAtOnceReachEverySinkWhole) {
  ASSERT_TRUE(std::filesystem::exists(MockToolPath())) << "build korvu-kafka-mock first";
  ServerProcess server;
  KafkaMock kafka(server.root() + "/kafka-records.log");
  ASSERT_NE(kafka.bootstraps(), "");
  const std::string log_file = server.root() + "/logs/korvu.log";
  // Every entry of the one logging site is wanted here: no budget per site.
  server.Start(server.DefaultConfig("info", "  SimilarPerSecond: -1\n" + SinksYaml(log_file, kafka.AddrsYaml())));
  ASSERT_TRUE(server.WaitReady());

  constexpr int kClients = 8, kRequests = 60;
  std::vector<std::string> warned(kClients);
  std::vector<int> answered(kClients, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] { ClientThread([&] {
      HttpClient c(server.port());
      Player p = SignInPlayer(c);
      warned[t] = "token error" + p.uid + "KORVU\n";
      auto bad = p.Headers();
      bad[2].second = "not-the-token";
      for (int i = 0; i < kRequests; ++i) answered[t] += c.Post("/korvu/slot/heart", "", bad).status == 200;
    }); });
  }
  for (auto& th : threads) th.join();

  const auto all_arrived = [&](const std::string& text) {
    for (const std::string& w : warned) {
      if (CountOf(text, w) < static_cast<size_t>(kRequests)) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually([&] { return all_arrived(server.Stdout()); }, 30s));
  EXPECT_TRUE(Eventually([&] { return all_arrived(ReadAll(log_file)); }, 30s));
  EXPECT_TRUE(Eventually([&] { return all_arrived(kafka.Records()); }, 30s));
  const std::string console = server.Stdout(), file = ReadAll(log_file), records = kafka.Records();
  for (int t = 0; t < kClients; ++t) {
    SCOPED_TRACE(warned[t]);
    EXPECT_EQ(answered[t], kRequests);
    EXPECT_EQ(CountOf(console, warned[t]), static_cast<size_t>(kRequests));
    EXPECT_EQ(CountOf(file, warned[t]), static_cast<size_t>(kRequests));
    EXPECT_EQ(CountOf(records, warned[t]), static_cast<size_t>(kRequests));
  }
  EXPECT_EQ(Concat(Entries(file)), file) << "the file holds whole log entries only";
  EXPECT_EQ(Concat(Entries(records)), records) << "every Kafka record is one whole entry";
  EXPECT_EQ(Sorted(Entries(records)), Sorted(WithoutDebug(Entries(file))));
  EXPECT_EQ(server.Stderr().find("dropped"), std::string::npos) << server.Stderr();
  EXPECT_EQ(server.Stderr().find("write error"), std::string::npos) << server.Stderr();
}

TEST(LogSinks, UnreachableKafkaEndsStartUp) {
  ServerProcess server;
  const std::string refusing = "127.0.0.1:" + std::to_string(testing::RefusingPort());
  server.Start(server.DefaultConfig(
      "info", SinksYaml(server.root() + "/logs/korvu.log", "      - " + refusing + "\n")));
  const int status = server.WaitExit(30s);
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal, not by the start-up check: " << status << "\n"
                                 << server.Stderr();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(server.Stderr().find("connect kafka failed: "), std::string::npos) << server.Stderr();
}

}  // namespace
}  // namespace korvu::e2e
