#include "log/async_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvu::log {
namespace {

using namespace std::chrono_literals;

// A destination that can be held shut (as a pipe nobody reads) and made to fail.
class Gate final : public Writer {
 public:
  std::string Write(std::string_view entry) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++held_;
    held_cv_.notify_all();
    open_cv_.wait(lock, [this] { return open_; });
    --held_;
    calls_.emplace_back(entry);
    return fail_ ? "disk full" : "";
  }
  void Open(bool open) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = open;
    }
    open_cv_.notify_all();
  }
  void Fail(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
  }
  // Whether a write reaches the shut gate within `limit`: the writer's thread holds an
  // entry and waits.
  bool WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return held_cv_.wait_for(lock, limit, [this] { return held_ > 0; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable open_cv_, held_cv_;
  bool open_ = true, fail_ = false;
  int held_ = 0;
  std::vector<std::string> calls_;
};

struct Reports {
  std::mutex mu;
  std::vector<std::string> lines;
  AsyncWriter::Reporter Sink() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

std::string Concat(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x;
  return s;
}

TEST(AsyncWriter, AShutDestinationNeverHoldsUpTheWriterAndDropsAreCountedAndReportedOnce) {
  auto gate = std::make_unique<Gate>();
  Gate& g = *gate;
  Reports reports;
  AsyncWriter w("test", std::move(gate), true, 100, reports.Sink());
  g.Open(false);
  w.Write("first\n");  // taken by the thread, which then waits at the gate
  ASSERT_TRUE(g.WaitHeld(10s)) << "the writer's thread takes the entry";
  ASSERT_NE(w.Flush(50ms).find("still queued"), std::string::npos) << "the entry is in hand, not delivered";
  // The writes run on a thread of their own: should one wait for the shut destination, the
  // gate is opened after the limit so that the test fails instead of hanging.
  std::promise<void> wrote;
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) EXPECT_EQ(w.Write("entry " + std::to_string(i) + "\n"), "");
    wrote.set_value();
  });
  const bool in_time = wrote.get_future().wait_for(10s) == std::future_status::ready;
  if (!in_time) g.Open(true);
  writer.join();
  ASSERT_TRUE(in_time) << "writes never wait for the destination";
  const WriterCounts held = w.Counts();
  EXPECT_GT(held.dropped, 80u);
  EXPECT_EQ(reports.Get(), std::vector<std::string>{"log: test is not keeping up; entries are dropped until it does"});

  g.Open(true);
  EXPECT_EQ(w.Flush(5s), "");
  w.Write("after\n");
  EXPECT_EQ(w.Flush(5s), "");
  const auto r = reports.Get();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], "log: test is keeping up again; " + std::to_string(held.dropped) + " entries were dropped");
  const std::string out = Concat(g.Calls());
  EXPECT_EQ(out.substr(0, 14), "first\nentry 0\n") << "order kept";
  EXPECT_EQ(out.substr(out.size() - 6), "after\n");
  EXPECT_EQ(w.Counts().written + w.Counts().dropped, 102u) << "every entry is written or counted";
}

TEST(AsyncWriter, EntriesGoWholeOnePerCallOrBatchedForAByteStream) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    auto gate = std::make_unique<Gate>();
    Gate& g = *gate;
    AsyncWriter w("test", std::move(gate), stream, 1 << 20, nullptr);
    g.Open(false);
    w.Write("a\n");
    ASSERT_TRUE(g.WaitHeld(10s));  // "a" is in hand; the rest queue behind it
    for (const char* e : {"bb\n", "ccc\n", "dddd\n"}) w.Write(e);
    g.Open(true);
    ASSERT_EQ(w.Flush(5s), "");
    const auto calls = g.Calls();
    EXPECT_EQ(Concat(calls), "a\nbb\nccc\ndddd\n");
    if (stream) {
      EXPECT_EQ(calls, (std::vector<std::string>{"a\n", "bb\nccc\ndddd\n"}));
    } else {
      EXPECT_EQ(calls.size(), 4u) << "one record per entry";
    }
  }
}

TEST(AsyncWriter, WriteErrorsAreReportedOncePerEpisode) {
  auto gate = std::make_unique<Gate>();
  Gate& g = *gate;
  Reports reports;
  AsyncWriter w("file", std::move(gate), false, 1 << 20, reports.Sink());
  g.Fail(true);
  for (int i = 0; i < 5; ++i) w.Write("x\n");
  ASSERT_EQ(w.Flush(5s), "");
  g.Fail(false);
  w.Write("y\n");
  ASSERT_EQ(w.Flush(5s), "");
  EXPECT_EQ(reports.Get(), (std::vector<std::string>{"write error: disk full", "log: file writes again after 5 failed entries"}));
  EXPECT_EQ(w.Counts().failed, 5u);
  EXPECT_EQ(w.Counts().written, 1u);
}

// The thread gathers entries for a moment after the first one and then writes them on its
// own: nobody has to flush for an entry to arrive, and entries that come while it gathers
// go out together (a long gathering time here, so that the test thread is surely quicker).
TEST(AsyncWriter, EntriesArriveWithoutAFlushAndThoseWrittenTogetherGoInOneBatch) {
  auto gate = std::make_unique<Gate>();
  Gate& g = *gate;
  AsyncWriter w("file", std::move(gate), true, 1 << 20, nullptr, 1s);
  for (int round = 0; round < 2; ++round) {
    const size_t before = g.Calls().size();
    const std::string a = "a" + std::to_string(round) + "\n", b = "b" + std::to_string(round) + "\n";
    w.Write(a);
    std::this_thread::sleep_for(20ms);  // time enough to write "a" alone, were it not gathering
    w.Write(b);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (g.Calls().size() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);  // anything else it would write
    const std::vector<std::string> calls = g.Calls();
    ASSERT_EQ(calls.size(), before + 1) << "round " << round;
    EXPECT_EQ(calls.back(), a + b);
  }
  // A flush does not wait out the gathering.
  w.Write("c\n");
  std::this_thread::sleep_for(20ms);  // it is gathering now
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w.Flush(5s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(g.Calls().back(), "c\n");
}

}  // namespace
}  // namespace korvu::log
