/*
 * Checks which entries a logger passes to its sinks, how their text is laid out, and what happens
 * when a sink fails or several threads log at once. The Logger tests build a two-sink logger with
 * Make, log through it, then read the recorders, which the logger owns by then. The remaining
 * tests cover the caller text, the path and configuration helpers, and TryCatch, which logs
 * through the process-wide logger and so has to swap it and put it back.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/encoder.h"
#include "log/init.h"
#include "log/try_catch.h"

namespace korvu::log {
namespace {

// Keeps what it is given; can be told to fail.
class Recorder final : public Writer {
 public:
  // The entry is stored before the failure is reported, so entries refused with an error are
  // counted too. An empty result means success.
  std::string Write(std::string_view entry) override {
    std::lock_guard<std::mutex> lock(mu);
    entries.emplace_back(entry);
    return fail ? "disk on fire" : "";
  }
  std::mutex mu;
  std::vector<std::string> entries;
  std::atomic<bool> fail{false};
};

// The logger owns both recorders through its sinks. The raw pointers are valid only as long as
// that logger lives, wherever it has been moved.
struct Built {
  std::unique_ptr<Logger> logger;
  Recorder* first;
  Recorder* second;
};

// Two sinks: a plain one at `a` and a debug-encoded one at `b`; write errors go to `err_fd`.
Built Make(Level a, Level b, int err_fd = 2) {
  auto r1 = std::make_unique<Recorder>();
  auto r2 = std::make_unique<Recorder>();
  // The raw pointers must be taken here, before the moves below leave r1 and r2 empty.
  Built out{nullptr, r1.get(), r2.get()};
  std::vector<Sink> sinks;
  sinks.push_back(Sink{a, EncoderKind::kPlain, std::move(r1)});
  sinks.push_back(Sink{b, EncoderKind::kDebug, std::move(r2)});
  out.logger = std::make_unique<Logger>(std::move(sinks), 0, err_fd);
  return out;
}

TEST(Logger, EachSinkGetsEntriesAtOrAboveItsLevel) {
  Built b = Make(Level::kInfo, Level::kWarn);
  b.logger->Debugf("d");
  b.logger->Infof("i");
  b.logger->Warnf("w");
  b.logger->Error("e");
  // Info, warn and error pass the first sink; only warn and error pass the second.
  EXPECT_EQ(b.first->entries.size(), 3u);
  EXPECT_EQ(b.second->entries.size(), 2u);
  EXPECT_FALSE(b.logger->Enabled(Level::kDebug));
}

TEST(Logger, PlainLineHasTimeLevelCallerAndMessage) {
  Built b = Make(Level::kDebug, Level::kDebug);
  b.logger->Infof("hello %s", "world");
  // Must stay directly below the Infof call, since the expected line number is counted back from
  // here.
  const int line = __LINE__ - 1;
  ASSERT_EQ(b.first->entries.size(), 1u);
  const std::string& e = b.first->entries[0];
  std::regex plain(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\tINFO\tgid: \d+ /\S+/logger_test\.cpp:(\d+)\thello world\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(e, m, plain)) << e;
  EXPECT_EQ(std::stoi(m[1]), line);
  // The debug encoder separates with blanks and colours the level.
  EXPECT_NE(b.second->entries[0].find(" \x1b[34mINFO\x1b[0m gid: "), std::string::npos)
      << b.second->entries[0];
}

TEST(Logger, FormatWithoutArgumentsIsVerbatim) {
  Built b = Make(Level::kDebug, Level::kFatal);
  b.logger->Errorf("%d and 100% \n");
  b.logger->Warn("x", 1, 2);
  ASSERT_EQ(b.first->entries.size(), 2u);
  // The message's own line feed is kept and the entry's closing one follows it, hence two.
  EXPECT_NE(b.first->entries[0].find("\t%d and 100% \n\n"), std::string::npos);
  // A blank separates the two numbers, but none follows the string "x".
  EXPECT_NE(b.first->entries[1].find("\tx1 2\n"), std::string::npos);
}

TEST(Logger, ErrorEntriesCarryTheStackAndWarningsDoNot) {
  Built b = Make(Level::kDebug, Level::kFatal);
  b.logger->Warnf("careful");
  b.logger->Errorf("broken");
  ASSERT_EQ(b.first->entries.size(), 2u);
  EXPECT_EQ(std::count(b.first->entries[0].begin(), b.first->entries[0].end(), '\n'), 1);
  const std::string& err = b.first->entries[1];
  EXPECT_NE(err.find("\tbroken\n"), std::string::npos);
  EXPECT_NE(err.find("logger_test.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find("\n\t"), std::string::npos);
  EXPECT_EQ(err.back(), '\n');
}

TEST(Logger, FailingSinkIsReportedAndOthersStillWrite) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Built b = Make(Level::kDebug, Level::kDebug, fds[1]);
  b.first->fail = true;
  b.logger->Infof("one");
  b.logger->Infof("two");
  b.first->fail = false;
  b.logger->Infof("three");
  // The write end has to be closed before reading, or the loop below would block instead of seeing
  // the end of the pipe.
  close(fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) err.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(b.first->entries.size(), 3u) << "later entries are tried again";
  EXPECT_EQ(b.second->entries.size(), 3u);
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} write error: disk on fire\n)");
  // One report for each of the two failed entries, and none for the third.
  EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator()), 2)
      << err;
}

TEST(Logger, ConcurrentEntriesStayWhole) {
  Built b = Make(Level::kDebug, Level::kFatal);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) b.logger->Infof("thread %d entry %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(b.first->entries.size(), 800u);
  for (const auto& e : b.first->entries) ASSERT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
}

TEST(Caller, AnnotationRules) {
  Entry e;
  e.gid = 7;
  e.line = 12;
  const struct {
    const char* file;
    int slice;
    const char* want;
  } cases[] = {
      {nullptr, 0, "undefined"},
      {"/home/x/src/KORVU/method/spin.go", 3, "gid: 7 /home/x/src/KORVU/method/spin.go:12"},
      {"C:\\w\\src\\KORVU\\m.go", 4, "gid: 7 .\\src\\KORVU\\m.go:12"},
      {"short.go", 40, "gid: 7 .short.go:12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    e.file = c.file;
    std::string out;
    // Slice 4 cuts "C:\w" and puts a dot in its place. The path starting with a slash stays whole
    // despite slice 3, and a slice beyond the end of "short.go" cuts nothing but still adds the
    // dot.
    AppendCaller(out, e, c.slice);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Init, CallerPathSliceIndexAndDebugMode) {
  const struct {
    const char* wd;
    int want;
  } cases[] = {
      {"/home/a/src/KORVU/src/x", 17},
      {"C:\\go\\src\\KORVU", 5},
      {"C:\\go\\lib\\x", 5},
      {"/srv/game/bin", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wd);
    // 17 is the length of "/home/a/src/KORVU", 5 that of "C:\go", and 13 that of the whole last
    // path.
    EXPECT_EQ(CallerPathSliceIndex(c.wd), c.want);
  }
  EXPECT_FALSE(IsDebugMode("/srv/game/bin"));
  EXPECT_TRUE(IsDebugMode("C:\\go"));
}

TEST(Init, ConsoleFileDestinationAndLevelFromConfig) {
  char dir[] = "/tmp/korvu-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/console.log";
  LogConfig config;
  config.Stdout = path;
  config.Level = "WaRn";
  {
    // The inner scope destroys the logger before the file is read back.
    auto logger = BuildLogger(config, "/srv/game/bin");
    logger->Infof("not written");
    logger->Warnf("written %d", 1);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("not written"), std::string::npos);
  EXPECT_NE(text.str().find("\tWARN\t"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\twritten 1\n"), std::string::npos);
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(TryCatch, LogsTheExceptionThenCallsTheCatchRoutine) {
  Built b = Make(Level::kDebug, Level::kFatal);
  // SetLog takes over the logger and hands back the earlier one. b.logger is null from here on,
  // but b.first still points into the installed logger.
  auto previous = SetLog(std::move(b.logger));
  std::string caught;
  bool ran_after = false;
  TryCatch([] { throw std::runtime_error("boom"); },
           [&](const std::exception_ptr& e) { caught = ExceptionText(e); });
  TryCatch([&] { ran_after = true; });
  // Holding the returned logger in a variable keeps the recorder alive for the checks below.
  auto mine = SetLog(std::move(previous));
  EXPECT_EQ(caught, "boom");
  EXPECT_TRUE(ran_after);
  ASSERT_EQ(b.first->entries.size(), 1u);
  EXPECT_NE(b.first->entries[0].find("\tERROR\t"), std::string::npos);
  EXPECT_NE(b.first->entries[0].find("\t执行异常boom\n"), std::string::npos) << b.first->entries[0];
}

}  // namespace
}  // namespace korvu::log
