// korvu-kafka-mock: hosts a mock Kafka cluster for end-to-end and soak tests.
//
//   korvu-kafka-mock [--brokers N] [--topic NAME] [--partitions P] [--out FILE]
//
// Prints the bootstrap servers as one line on standard output, then keeps running until
// SIGINT, SIGTERM or the command "quit". With --out, every record of every partition of
// the topic is appended to FILE as it arrives: the record values back to back, so log
// entries (which end with a line feed) read as a log file. On stopping it then prints
// "records dropped by the cluster before they were read: N" (the mock keeps a bounded log
// per partition, so a reader held back by an outage can find its oldest records gone).
//
// Commands, one per line on standard input (each answered "ok" or "error: ..."):
//   down [ID]      disconnect broker ID (default: all) and refuse new connections
//   up [ID]        accept connections again
//   rtt MS [ID]    delay the replies of broker ID (default: all) by MS milliseconds
//   quit           stop
// Signals: SIGUSR1 takes all brokers down, SIGUSR2 brings them up.
// End of input is not a command: the cluster keeps running.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kafka_mock/mock_cluster.h"

namespace {

using korvu::kafka_mock::MockCluster;

struct Options {
  int brokers = 1;
  std::string topic = "korvu-log";
  int partitions = 1;
  std::string out;
};

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "korvu-kafka-mock: %s\n"
               "usage: korvu-kafka-mock [--brokers N] [--topic NAME] [--partitions P] "
               "[--out FILE]\n",
               problem);
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
}

int ParsePositive(const char* text, const char* what) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 1000) Usage(what);
  return static_cast<int>(v);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
    const char* value = argv[++i];
    if (arg == "--brokers") {
      o.brokers = ParsePositive(value, "--brokers needs a number from 1 to 1000");
    } else if (arg == "--topic") {
      o.topic = value;
    } else if (arg == "--partitions") {
      o.partitions = ParsePositive(value, "--partitions needs a number from 1 to 1000");
    } else if (arg == "--out") {
      o.out = value;
    } else {
      Usage(("unknown argument " + arg).c_str());
    }
  }
  return o;
}

std::mutex g_print_mu;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads every partition of the topic from the beginning and appends the values to `path`.
void Consume(const std::string& bootstraps, const Options& o, const std::atomic<bool>& stop) {
  FILE* out = std::fopen(o.out.c_str(), "ab");
  if (out == nullptr) {
    char reason[256];
    std::fprintf(stderr, "korvu-kafka-mock: open %s: %s\n", o.out.c_str(),
                 ::strerror_r(errno, reason, sizeof(reason)));
    return;
  }
  std::vector<std::unique_ptr<korvu::kafka_mock::PartitionReader>> readers;
  readers.reserve(static_cast<size_t>(o.partitions));
  for (int p = 0; p < o.partitions; ++p) {
    readers.push_back(std::make_unique<korvu::kafka_mock::PartitionReader>(bootstraps, o.topic, p));
  }
  std::string value;
  bool key_present = false;
  while (!stop.load()) {
    for (auto& r : readers) {
      // Flushed when the partition has nothing more for now, not per record, so that the
      // reader keeps up with a backlog.
      while (r->Next(value, key_present, std::chrono::milliseconds(50))) {
        std::fwrite(value.data(), 1, value.size(), out);
      }
      std::fflush(out);
    }
  }
  std::fclose(out);
  int64_t skipped = 0;
  for (auto& r : readers) skipped += r->Skipped();
  // Records the cluster dropped before they were read are missing from the file, not lost
  // by the producer: say how many.
  Say("records dropped by the cluster before they were read: " + std::to_string(skipped));
}

std::string RunCommand(MockCluster& cluster, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  int32_t id = -1;
  if (cmd == "down" || cmd == "up") {
    if (!(in >> id)) id = -1;
    return cmd == "down" ? cluster.SetDown(id) : cluster.SetUp(id);
  }
  if (cmd == "rtt") {
    int ms = 0;
    if (!(in >> ms) || ms < 0) return "rtt needs milliseconds";
    if (!(in >> id)) id = -1;
    return cluster.SetRtt(std::chrono::milliseconds(ms), id);
  }
  return "unknown command " + cmd;
}

void ReadCommands(MockCluster& cluster) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (line.rfind("quit", 0) == 0) {
      ::kill(::getpid(), SIGTERM);
      return;
    }
    const std::string err = RunCommand(cluster, line);
    Say(err.empty() ? "ok" : "error: " + err);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArgs(argc, argv);

  // Signals are taken by sigwait below, so every thread started from here blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  MockCluster cluster(options.brokers);
  const std::string err = cluster.CreateTopic(options.topic, options.partitions);
  if (!err.empty()) {
    std::fprintf(stderr, "korvu-kafka-mock: create topic %s: %s\n", options.topic.c_str(),
                 err.c_str());
    return 1;
  }
  const std::string bootstraps = cluster.Bootstraps();

  std::atomic<bool> stop{false};
  std::thread consumer;
  if (!options.out.empty()) {
    consumer = std::thread([&] { Consume(bootstraps, options, stop); });
  }
  Say(bootstraps);
  std::thread(ReadCommands, std::ref(cluster)).detach();

  while (true) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      cluster.SetDown(-1);
    } else if (sig == SIGUSR2) {
      cluster.SetUp(-1);
    } else {
      break;
    }
  }
  stop.store(true);
  if (consumer.joinable()) consumer.join();
  // The command reader may still be blocked on standard input; leave without unwinding it.
  std::fflush(stdout);
  std::_Exit(0);
}
