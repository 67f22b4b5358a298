// Entries per second through the rotating file sink and the Kafka sink.
//
//   build-log/bin/korvu_log_bench --benchmark_counters_tabular=true
//
// The Kafka benchmarks send to librdkafka's in-process mock cluster on localhost, so they
// measure the client and one loopback round trip per entry (acks=all, synchronous).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kafka_mock/mock_cluster.h"
#include "log/kafka_sink.h"
#include "log/logger.h"
#include "log/rotating_file.h"

namespace korvu::log {
namespace {

// A scratch directory for one benchmark run, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvu-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string Entry(size_t size) {
  std::string e(size - 1, 'x');
  e += '\n';
  return e;
}

// The writer alone: one entry of Arg bytes per iteration into a file rotated at 100 MB,
// so rotations are rare.
void BM_RotatingFileWrite(benchmark::State& state) {
  ScratchDir dir;
  LogFileConfig cfg;
  cfg.Filename = dir.File("bench.log");
  cfg.MaxSize = 100;
  cfg.MaxBackups = 1;
  RotatingFileWriter w(cfg);
  const std::string e = Entry(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string err = w.Write(e);
    if (!err.empty()) state.SkipWithError(err.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RotatingFileWrite)->Arg(128)->Arg(1024);

// Rotation every megabyte with gzip of the backups in the background: the cost a busy
// server pays with a small MaxSize.
void BM_RotatingFileWriteWithRotation(benchmark::State& state) {
  ScratchDir dir;
  LogFileConfig cfg;
  cfg.Filename = dir.File("bench.log");
  cfg.MaxSize = 1;
  cfg.MaxBackups = 3;
  cfg.Compress = true;
  RotatingFileWriter w(cfg);
  const std::string e = Entry(256);
  for (auto _ : state) {
    std::string err = w.Write(e);
    if (!err.empty()) state.SkipWithError(err.c_str());
  }
  w.WaitForCleanup();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RotatingFileWriteWithRotation);

// Through the logger: formatting, plain encoding and the file sink, from several threads.
void BM_LoggerToFile(benchmark::State& state) {
  static ScratchDir* dir = nullptr;
  static Logger* logger = nullptr;
  if (state.thread_index() == 0) {
    dir = new ScratchDir();
    LogFileConfig cfg;
    cfg.Filename = dir->File("bench.log");
    cfg.MaxSize = 100;
    cfg.MaxBackups = 1;
    std::vector<Sink> sinks;
    sinks.push_back(
        Sink{Level::kInfo, EncoderKind::kPlain, std::make_unique<RotatingFileWriter>(cfg)});
    logger = new Logger(std::move(sinks), 0);
  }
  int64_t i = 0;
  for (auto _ : state) logger->Infof("spin uid %s bet %d win %f", "u12345", ++i, 1.25);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete logger;
    delete dir;
  }
}
BENCHMARK(BM_LoggerToFile)->Threads(1)->Threads(4)->UseRealTime();

// One mock cluster and sink for all Kafka benchmarks.
struct KafkaFixture {
  kafka_mock::MockCluster cluster{1};
  std::unique_ptr<LogKafka> sink;
  KafkaFixture() {
    cluster.CreateTopic("bench", 1);
    LogKafkaConfig cfg;
    cfg.Topic = "bench";
    cfg.Addrs = cluster.BootstrapList();
    sink = ConnectLogKafka(cfg);
  }
};

KafkaFixture& Kafka() {
  static KafkaFixture* f = new KafkaFixture();
  return *f;
}

// Synchronous sends: each entry waits for its acknowledgement. With several threads the
// waits overlap, since no lock is held while waiting.
void BM_KafkaSinkWrite(benchmark::State& state) {
  LogKafka& sink = *Kafka().sink;
  const std::string e = Entry(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string err = sink.Write(e);
    if (!err.empty()) state.SkipWithError(err.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KafkaSinkWrite)->Arg(256)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// A broker 5 ms away: one thread is bound by the round trip; 16 threads share it and
// reach about 16 times the rate when waits do not serialise.
void BM_KafkaSinkWriteSlowBroker(benchmark::State& state) {
  KafkaFixture& f = Kafka();
  if (state.thread_index() == 0) f.cluster.SetRtt(std::chrono::milliseconds(5));
  const std::string e = Entry(256);
  for (auto _ : state) {
    std::string err = f.sink->Write(e);
    if (!err.empty()) state.SkipWithError(err.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) f.cluster.SetRtt(std::chrono::milliseconds(0));
}
BENCHMARK(BM_KafkaSinkWriteSlowBroker)->Threads(1)->Threads(16)->UseRealTime();

// Through the logger with the file and Kafka sinks, as the server runs with both on.
void BM_LoggerToFileAndKafka(benchmark::State& state) {
  static ScratchDir* dir = nullptr;
  static Logger* logger = nullptr;
  if (state.thread_index() == 0) {
    dir = new ScratchDir();
    LogFileConfig cfg;
    cfg.Filename = dir->File("bench.log");
    cfg.MaxSize = 100;
    cfg.MaxBackups = 1;
    LogKafkaConfig kcfg;
    kcfg.Topic = "bench";
    kcfg.Addrs = Kafka().cluster.BootstrapList();
    std::vector<Sink> sinks;
    sinks.push_back(
        Sink{Level::kInfo, EncoderKind::kPlain, std::make_unique<RotatingFileWriter>(cfg)});
    sinks.push_back(Sink{Level::kInfo, EncoderKind::kPlain, ConnectLogKafka(kcfg)});
    logger = new Logger(std::move(sinks), 0);
  }
  int64_t i = 0;
  for (auto _ : state) logger->Infof("spin uid %s bet %d win %f", "u12345", ++i, 1.25);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete logger;
    delete dir;
  }
}
BENCHMARK(BM_LoggerToFileAndKafka)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace korvu::log

BENCHMARK_MAIN();
