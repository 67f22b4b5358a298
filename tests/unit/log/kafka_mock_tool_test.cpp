// The korvu-kafka-mock tool that end-to-end and soak tests point the server at: its
// bootstrap line, its down/up commands and the records it writes to its output file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "log/kafka_sink.h"
#include "sink_test_util.h"
#include "support/child_process.h"

namespace korvu::log {
namespace {

using testing::ReadFile;
using testing::TempDir;
using namespace std::chrono_literals;

// The tool running as a child process, with its standard input and output on pipes.
class MockTool {
 public:
  explicit MockTool(const std::string& out_file) {
    int in[2], out[2];
    // On failure pid_ stays -1 and from_ null, so ReadLine gives an empty string and the test
    // stops at its first assertion.
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    // The child closes the test's pipe ends so that it does not hold its own input open and miss
    // the end of it. If execl fails, _exit skips the exit handlers and stdio flushing inherited
    // from the test process.
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(KORVU_KAFKA_MOCK_BIN, KORVU_KAFKA_MOCK_BIN, "--brokers", "2", "--topic", "logs",
              "--partitions", "2", "--out", out_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    // The stream now owns out[0], so fclose closes it; to_ remains a plain descriptor that needs
    // its own close.
    from_ = ::fdopen(out[0], "r");
  }
  ~MockTool() {
    // A child that Wait has reaped must not be signalled: its pid may already belong to another
    // process.
    if (pid_ > 0 && !waited_) {
      korvu::testing::EndChild(pid_, SIGKILL, std::chrono::seconds(10));
    }
    if (from_ != nullptr) std::fclose(from_);
    if (to_ >= 0) ::close(to_);
  }

  std::string ReadLine() {
    char buf[4096];
    if (from_ == nullptr || std::fgets(buf, sizeof(buf), from_) == nullptr) return {};
    std::string line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  // Sends one command and returns the tool's answer line.
  std::string Command(const std::string& cmd) {
    const std::string line = cmd + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    // No answer is read after quit, so its empty result looks the same as a failed write.
    return cmd == "quit" ? std::string() : ReadLine();
  }

  int Wait() {
    const int status = korvu::testing::WaitChild(pid_, std::chrono::seconds(30));
    // waited_ stays false on a timeout, so the destructor still kills the child.
    if (status == -1) {
      ADD_FAILURE() << "the mock tool did not end within 30 s";
      return status;
    }
    waited_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  bool waited_ = false;
};

TEST(KafkaMockToolTest, ServesRecordsTakesBrokersDownAndUpAndWritesWhatArrives) {
  TempDir dir;
  const std::string out = dir / "records.log";
  MockTool tool(out);
  const std::string bootstraps = tool.ReadLine();
  ASSERT_NE(bootstraps.find("127.0.0.1:"), std::string::npos) << bootstraps;
  ASSERT_NE(bootstraps.find(','), std::string::npos) << "two brokers: " << bootstraps;

  LogKafkaConfig cfg;
  cfg.Topic = "logs";
  cfg.Partition = 1;
  // One element holds the whole comma-separated list of both brokers.
  cfg.Addrs = {bootstraps};
  auto sink = ConnectLogKafka(cfg, KafkaSinkOptions{.message_timeout = 2000ms});
  EXPECT_EQ(sink->Write("before\tthe outage\n"), "");

  EXPECT_EQ(tool.Command("down"), "ok");
  // The entry has to be given up, not delivered late: "during" is absent from the text expected
  // below.
  EXPECT_NE(sink->Write("during\n"), "");
  EXPECT_EQ(tool.Command("up"), "ok");
  EXPECT_EQ(sink->Write("after\n"), "");
  EXPECT_EQ(tool.Command("rtt 5"), "ok");
  EXPECT_EQ(sink->Write("slow\n"), "");
  EXPECT_EQ(tool.Command("sideways"), "error: unknown command sideways");

  const std::string want = "before\tthe outage\nafter\nslow\n";
  // A returned Write does not show that the tool has written its file yet, hence the polling. The
  // comparison is exact, so a repeated, lost or reordered record fails it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadFile(out) != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ReadFile(out), want);

  tool.Command("quit");
  // Waiting here lets the tool end by itself, so that its exit status can be checked before the
  // destructor would kill it.
  const int status = tool.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace korvu::log
