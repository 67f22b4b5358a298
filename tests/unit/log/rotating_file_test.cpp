/*
 * Runs the rotating file writer against real temporary directories and compares the files left
 * behind, byte for byte where order or loss matters. A rotation renames the live file to a backup
 * with a timestamp in its name, after which a cleanup may compress or delete backups. Tests that
 * check backup names or ages pass in a fake clock, which makes both predictable. Where the outcome
 * depends on the cleanup, a test calls WaitForCleanup before it looks at the directory.
 */
#include "log/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sink_test_util.h"

namespace korvu::log {
namespace {

using testing::CountOf;
using testing::Gunzip;
using testing::ListDir;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::Utc;
using testing::WriteFile;

constexpr size_t kMiB = 1 << 20;

// A clock that stands still until moved.
struct FakeClock {
  // Shared with the functions returned by Get, so moving this clock also moves the one a writer
  // already holds, and the value outlives this object. It is atomic so that a writer may read it
  // from another thread.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);

  // Cuts the time to whole milliseconds, the precision of the backup names.
  void Set(std::chrono::system_clock::time_point t) {
    ms->store(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  }
  RotatingFileWriter::Clock Get() const {
    return [ms = ms] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load()));
    };
  }
};

// Limits, compression and local time keep their defaults; tests that need them set them on the
// result.
LogFileConfig FileConfig(const std::string& filename, int64_t max_size_mb) {
  LogFileConfig c;
  c.Enable = true;
  c.Filename = filename;
  c.MaxSize = max_size_mb;
  return c;
}

// An entry of exactly `size` bytes, line feed included, tagged with `n`.
std::string Entry(size_t n, size_t size) {
  // The size must leave room for the tag and the line feed, or resize would cut the tag. Entry(1,
  // 10) just fits: eight bytes of tag, one 'x' and the line feed.
  std::string e = "entry " + std::to_string(n) + " ";
  e.resize(size - 1, 'x');
  e += '\n';
  return e;
}

TEST(RotatingFileWriterTest, CreatesDirectoriesAndAppendsToExistingFile) {
  TempDir dir;
  const std::string path = dir / "a/b/c/server.log";
  {
    RotatingFileWriter w(FileConfig(path, 1));
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is created before the first entry";
    ASSERT_EQ(w.Write("first\n"), "");
  }
  EXPECT_EQ(ReadFile(path), "first\n");
  {
    // A second writer on the same path stands for a restarted process: it has to append to what
    // the first one left.
    RotatingFileWriter w(FileConfig(path, 1));
    ASSERT_EQ(w.Write("second\n"), "");
    ASSERT_EQ(w.Write("third\n"), "");
  }
  EXPECT_EQ(ReadFile(path), "first\nsecond\nthird\n");
  EXPECT_EQ(ListDir(dir / "a/b/c"), std::vector<std::string>{"server.log"});
}

TEST(RotatingFileWriterTest, RotatesAtOneMegabyteAndStartsAnEmptyLiveFile) {
  TempDir dir;
  FakeClock clock;
  clock.Set(Utc(2026, 3, 4, 5, 6, 7, 89));
  const std::string path = dir / "server.log";
  RotatingFileWriter w(FileConfig(path, 1), clock.Get());
  ASSERT_EQ(w.max_size_bytes(), static_cast<int64_t>(kMiB));

  // 1100 entries of 1000 bytes: 1048 fit in one megabyte, the 1049th starts a new file.
  std::string all;
  // 1048 entries take 1,048,000 of 1,048,576 bytes. The 576 left are too few for the next entry,
  // which must go whole into the new file.
  for (size_t i = 0; i < 1100; ++i) {
    const std::string e = Entry(i, 1000);
    ASSERT_EQ(w.Write(e), "") << i;
    all += e;
  }
  w.WaitForCleanup();

  const std::string backup = dir / "server-2026-03-04T05-06-07.089.log";
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"server-2026-03-04T05-06-07.089.log", "server.log"}));
  const std::string rotated = ReadFile(backup);
  const std::string live = ReadFile(path);
  EXPECT_EQ(rotated.size(), 1048u * 1000u);
  EXPECT_EQ(live.size(), 52u * 1000u);
  // The backup holds the older bytes, so backup followed by live file must give the order of
  // writing.
  EXPECT_EQ(rotated + live, all) << "no entry lost, split or reordered";
  // Entries are numbered from zero, so the 1049th carries the number 1048.
  EXPECT_EQ(live.substr(0, 11), "entry 1048 ");
}

TEST(RotatingFileWriterTest, WriteEachWritesABatchAcrossARotationAsWriteWould) {
  TempDir dir;
  FakeClock clock;
  clock.Set(Utc(2026, 3, 4, 5, 6, 7, 89));
  const std::string path = dir / "server.log";
  RotatingFileWriter w(FileConfig(path, 1), clock.Get());

  // Entries 0..1099 of 1000 bytes: most back to back in one buffer (written as one piece),
  // every tenth from a buffer of its own, and one too large for any file among them.
  std::string packed;
  std::vector<std::string> apart;
  // Both buffers are filled completely before any view is taken below, because appending to packed
  // can reallocate it and leave earlier views dangling.
  for (size_t i = 0; i < 1100; ++i) {
    if (i % 10 == 0) apart.push_back(Entry(i, 1000));
    if (i % 10 != 0) packed += Entry(i, 1000);
  }
  const std::string too_large(kMiB + 1, 'x');
  std::vector<std::string_view> entries;
  std::string all;
  // Counts only the entries taken from packed. Entry 21, for example, comes after 18 packed ones
  // (0, 10 and 20 are apart), so it starts at byte 18,000.
  size_t at = 0;
  for (size_t i = 0; i < 1100; ++i) {
    // Goes in ahead of entry 500 and so takes index 500 in the batch, shifting later entries by
    // one. It is left out of `all` because it must be refused.
    if (i == 500) entries.push_back(too_large);
    const std::string_view e = i % 10 == 0 ? std::string_view(apart[i / 10])
                                           : std::string_view(packed).substr(1000 * at++, 1000);
    entries.push_back(e);
    all += e;
  }
  // The old element shows that WriteEach replaces the contents of errors: afterwards there is
  // exactly one result per entry, in the same order.
  std::vector<std::string> errors{"left from before"};
  w.WriteEach(entries, errors);
  w.WaitForCleanup();

  ASSERT_EQ(errors.size(), entries.size());
  for (size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 500) {
      EXPECT_EQ(errors[i], "write length 1048577 exceeds maximum file size 1048576");
    } else {
      EXPECT_EQ(errors[i], "");
    }
  }
  const std::string rotated = ReadFile(dir / "server-2026-03-04T05-06-07.089.log");
  const std::string live = ReadFile(path);
  EXPECT_EQ(rotated.size(), 1048u * 1000u) << "the batch rotates where single writes would";
  EXPECT_EQ(live.size(), 52u * 1000u);
  EXPECT_EQ(rotated + live, all) << "no entry lost, split or reordered";
}

TEST(RotatingFileWriterTest, EntryThatFillsTheFileExactlyDoesNotRotate) {
  TempDir dir;
  const std::string path = dir / "server.log";
  RotatingFileWriter w(FileConfig(path, 1));
  ASSERT_EQ(w.Write(Entry(0, kMiB - 10)), "");
  // Brings the file to exactly 1,048,576 bytes. Only an entry that would go past the maximum
  // causes a rotation, as the two bytes of "z\n" then do.
  ASSERT_EQ(w.Write(Entry(1, 10)), "");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"server.log"});
  ASSERT_EQ(w.Write("z\n"), "");
  EXPECT_EQ(ListDir(dir.path()).size(), 2u);
  EXPECT_EQ(ReadFile(path), "z\n");
}

TEST(RotatingFileWriterTest, BackupNamesCarryTheRotationTime) {
  // Two seconds before the new year, so a zone east of UTC moves the backup name into the next
  // day, month and year.
  const auto t = Utc(2026, 12, 31, 23, 59, 58, 7);
  const struct {
    const char* name;
    const char* live;
    bool local_time;
    const char* tz;
    const char* backup;
  } cases[] = {
      {"utc", "server.log", false, "KVT-5:30", "server-2026-12-31T23-59-58.007.log"},
      {"local time east of utc", "server.log", true, "KVT-5:30",
       "server-2027-01-01T05-29-58.007.log"},
      {"local time west of utc", "server.log", true, "KWT+3", "server-2026-12-31T20-59-58.007.log"},
      {"no extension", "server", false, "UTC0", "server-2026-12-31T23-59-58.007"},
      {"two dots", "korvu.server.txt", false, "UTC0", "korvu.server-2026-12-31T23-59-58.007.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In POSIX zone strings the sign is reversed: "KVT-5:30" is five and a half hours ahead of
    // UTC, "KWT+3" three hours behind. The first case sets a zone but not LocalTime, so its name
    // must stay in UTC.
    ScopedEnv tz("TZ", c.tz);
    TempDir dir;
    FakeClock clock;
    clock.Set(t);
    {
      LogFileConfig cfg = FileConfig(dir / c.live, 1);
      cfg.LocalTime = c.local_time;
      RotatingFileWriter w(cfg, clock.Get());
      ASSERT_EQ(w.Write("before\n"), "");
      // Rotates on demand, however little the file holds.
      ASSERT_EQ(w.Rotate(), "");
      ASSERT_EQ(w.Write("after\n"), "");
      w.WaitForCleanup();
    }
    const std::vector<std::string> got = ListDir(dir.path());
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{c.backup, c.live}));
    EXPECT_EQ(ReadFile(dir / c.backup), "before\n");
    EXPECT_EQ(ReadFile(dir / c.live), "after\n");
  }
}

TEST(RotatingFileWriterTest, RotationsInTheSameMillisecondKeepEveryBackup) {
  TempDir dir;
  FakeClock clock;
  // The clock stands still, so each further rotation finds its name taken and must move on by a
  // millisecond. Starting at 999 also checks the carry: 05.999, then 06.000, then 06.001.
  clock.Set(Utc(2026, 1, 2, 3, 4, 5, 999));
  RotatingFileWriter w(FileConfig(dir / "s.log", 1), clock.Get());
  for (const char* text : {"one\n", "two\n", "three\n"}) {
    ASSERT_EQ(w.Write(text), "");
    ASSERT_EQ(w.Rotate(), "");
  }
  w.WaitForCleanup();
  EXPECT_EQ(
      ListDir(dir.path()),
      (std::vector<std::string>{"s-2026-01-02T03-04-05.999.log", "s-2026-01-02T03-04-06.000.log",
                                "s-2026-01-02T03-04-06.001.log", "s.log"}));
  // The last rotation gets the latest name, so sorting by name still gives the order of rotation.
  EXPECT_EQ(ReadFile(dir / "s-2026-01-02T03-04-06.001.log"), "three\n");
}

TEST(RotatingFileWriterTest, CompressedBackupsHoldExactlyTheRotatedBytes) {
  TempDir dir;
  FakeClock clock;
  clock.Set(Utc(2026, 5, 6, 7, 8, 9, 10));
  LogFileConfig cfg = FileConfig(dir / "server.log", 1);
  cfg.Compress = true;
  RotatingFileWriter w(cfg, clock.Get());

  std::string all;
  for (size_t i = 0; i < 1500; ++i) {
    // The 1500 entries add up to 1,239,750 bytes, enough for one rotation but not for two.
    const std::string e = Entry(i, 777 + i % 100);  // varied lengths
    ASSERT_EQ(w.Write(e), "");
    all += e;
  }
  w.WaitForCleanup();

  const std::string gz = "server-2026-05-06T07-08-09.010.log.gz";
  // The uncompressed backup must be gone once its .gz is in place.
  ASSERT_EQ(ListDir(dir.path()), (std::vector<std::string>{gz, "server.log"}));
  bool ok = false;
  const std::string rotated = Gunzip(dir / gz, ok);
  ASSERT_TRUE(ok) << "not a complete gzip file";
  EXPECT_LE(rotated.size(), kMiB);
  EXPECT_EQ(rotated + ReadFile(dir / "server.log"), all);
  // The entries are mostly runs of 'x', so real compression gets far below a quarter.
  EXPECT_LT(std::filesystem::file_size(dir / gz), rotated.size() / 4) << "not compressed";
}

TEST(RotatingFileWriterTest, OldBackupsAreRemovedByCountAndAge) {
  const auto now = Utc(2026, 6, 15, 12, 0, 0, 0);
  // Backups that exist before the writer starts, newest first. The rotation adds
  // "app-2026-06-15T12-00-00.000.log", the newest of all.
  const std::vector<std::string> existing = {
      "app-2026-06-15T11-00-00.000.log",     // 1 hour
      "app-2026-06-14T12-00-00.000.log.gz",  // 1 day
      "app-2026-06-13T12-00-00.001.log",     // just under 2 days
      "app-2026-06-13T11-59-59.999.log.gz",  // just over 2 days
      "app-2026-06-01T00-00-00.000.log",     // 2 weeks
  };
  const std::string fresh = "app-2026-06-15T12-00-00.000.log";
  // Files that merely look alike are never touched.
  const std::vector<std::string> strangers = {
      "app.log.old", "app-latest.log", "other-2020-01-01T00-00-00.000.log",
      "app-2020-01-01T00-00-00.000.txt", "app-2020-13-01T00-00-00.000.log"};

  const struct {
    const char* name;
    int64_t max_backups;
    int64_t max_age_days;
    std::vector<std::string> kept;  // backups left, newest first
  } cases[] = {
      {"no limits", 0, 0, {fresh, existing[0], existing[1], existing[2], existing[3], existing[4]}},
      {"three newest", 3, 0, {fresh, existing[0], existing[1]}},
      {"one newest", 1, 0, {fresh}},
      {"two days", 0, 2, {fresh, existing[0], existing[1], existing[2]}},
      {"two days and two backups", 2, 2, {fresh, existing[0]}},
      {"more backups allowed than exist",
       50,
       0,
       {fresh, existing[0], existing[1], existing[2], existing[3], existing[4]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& name : existing) WriteFile(dir / name, name);
    // Each of these misses the backup pattern in one way: no dash after "app", no timestamp,
    // another prefix, another extension, or a month 13.
    for (const auto& name : strangers) WriteFile(dir / name, name);
    WriteFile(dir / "app.log", "live\n");
    FakeClock clock;
    clock.Set(now);
    LogFileConfig cfg = FileConfig(dir / "app.log", 1);
    cfg.MaxBackups = c.max_backups;
    // With two days the cutoff is noon on June 13: the backup one millisecond later stays, the one
    // a millisecond earlier goes. Where both limits are set, a backup has to satisfy both.
    cfg.MaxAge = c.max_age_days;
    RotatingFileWriter w(cfg, clock.Get());
    // The first call on this writer, so it has to rotate the file already on disk. The new backup
    // counts towards MaxBackups: a limit of three leaves room for two older ones.
    ASSERT_EQ(w.Rotate(), "");
    w.WaitForCleanup();

    std::set<std::string> want(c.kept.begin(), c.kept.end());
    want.insert(strangers.begin(), strangers.end());
    want.insert("app.log");
    const std::vector<std::string> got = ListDir(dir.path());
    // Compares sets because c.kept is ordered by age while ListDir sorts by name.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
    EXPECT_EQ(ReadFile(dir / fresh), "live\n");
  }
}

TEST(RotatingFileWriterTest, LeftoverBackupsAreCompressedAndCleanedAtStart) {
  TempDir dir;
  FakeClock clock;
  clock.Set(Utc(2026, 6, 15, 12, 0, 0, 0));
  WriteFile(dir / "app-2026-06-15T10-00-00.000.log", "recent\n");
  WriteFile(dir / "app-2026-06-01T10-00-00.000.log", "old\n");
  LogFileConfig cfg = FileConfig(dir / "app.log", 1);
  cfg.Compress = true;
  cfg.MaxAge = 7;
  RotatingFileWriter w(cfg, clock.Get());
  // Six bytes cause no rotation, so it is the writer's first use that sets off the cleanup. With
  // seven days allowed, the backup from June 1 is deleted and the one from the same day
  // compressed.
  ASSERT_EQ(w.Write("hello\n"), "");
  w.WaitForCleanup();
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"app-2026-06-15T10-00-00.000.log.gz", "app.log"}));
  bool ok = false;
  EXPECT_EQ(Gunzip(dir / "app-2026-06-15T10-00-00.000.log.gz", ok), "recent\n");
  EXPECT_TRUE(ok);
}

TEST(RotatingFileWriterTest, ExistingFileTooFullForTheNextEntryIsRotatedFirst) {
  TempDir dir;
  FakeClock clock;
  clock.Set(Utc(2026, 2, 3, 4, 5, 6, 7));
  // Leaves five bytes free, too few for the eleven-byte entry below. The size of a file found on
  // disk therefore has to count from the first write.
  const std::string old(kMiB - 5, 'o');
  WriteFile(dir / "app.log", old);
  RotatingFileWriter w(FileConfig(dir / "app.log", 1), clock.Get());
  ASSERT_EQ(w.Write("0123456789\n"), "");
  EXPECT_EQ(ReadFile(dir / "app.log"), "0123456789\n");
  EXPECT_EQ(ReadFile(dir / "app-2026-02-03T04-05-06.007.log"), old);
}

TEST(RotatingFileWriterTest, EntryLargerThanMaxSizeIsRefused) {
  const struct {
    const char* name;
    int64_t max_size_mb;
    size_t entry;
    std::string error;
  } cases[] = {
      {"one byte over", 1, kMiB + 1, "write length 1048577 exceeds maximum file size 1048576"},
      {"far over", 2, 5 * kMiB, "write length 5242880 exceeds maximum file size 2097152"},
      {"exactly the maximum", 1, kMiB, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RotatingFileWriter w(FileConfig(dir / "app.log", c.max_size_mb));
    // The line feed is part of the entry's length, so exactly c.entry bytes are offered.
    EXPECT_EQ(w.Write(std::string(c.entry - 1, 'x') + "\n"), c.error);
    // The writer goes on: a small entry is written afterwards.
    EXPECT_EQ(w.Write("next\n"), "");
    const std::string content = ReadFile(dir / "app.log");
    // Holds in every case, for two reasons: a refused entry leaves nothing in the file, and one of
    // exactly the maximum fills it, so that "next" rotates it away.
    EXPECT_EQ(content, "next\n");
  }
}

TEST(RotatingFileWriterTest, ZeroMaxSizeMeansOneHundredMegabytes) {
  TempDir dir;
  RotatingFileWriter w(FileConfig(dir / "app.log", 0));
  EXPECT_EQ(w.max_size_bytes(), 100 * static_cast<int64_t>(kMiB));
  // One byte above the default of 104,857,600, so the entry is refused and nothing that large
  // reaches the disk.
  EXPECT_EQ(w.Write(std::string(100 * kMiB + 1, 'x')),
            "write length 104857601 exceeds maximum file size 104857600");
}

TEST(RotatingFileWriterTest, FailedOpenIsReportedAndRetriedWithTheNextEntry) {
  TempDir dir;
  // A plain file in place of a directory makes creating the path fail even for root, which
  // permission bits would not.
  WriteFile(dir / "blocker", "a file where a directory should be");
  const std::string path = dir / "blocker/logs/app.log";
  RotatingFileWriter w(FileConfig(path, 1));
  const std::string err = w.Write("lost\n");
  EXPECT_NE(err, "");
  EXPECT_NE(err.find(dir / "blocker"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), std::string::npos) << "one line: " << err;

  std::filesystem::remove(dir / "blocker");
  // The same writer must try again from the start, creating the missing directories. The refused
  // entry is not kept for later, so only "kept" appears in the file.
  EXPECT_EQ(w.Write("kept\n"), "");
  EXPECT_EQ(ReadFile(path), "kept\n");
}

// Open does now what the first entry would: a journal opened at start-up fails there, not at
// its first record.
TEST(RotatingFileWriterTest, OpenCreatesTheLiveFileNowOrSaysWhyNot) {
  TempDir dir;
  const std::string path = dir / "state/journal.jsonl";
  RotatingFileWriter w(FileConfig(path, 1));
  ASSERT_EQ(w.Open(), "");
  EXPECT_TRUE(std::filesystem::exists(path));
  // A repeated call succeeds and must not disturb the file already open.
  EXPECT_EQ(w.Open(), "") << "open already";
  ASSERT_EQ(w.Write("one\n"), "");
  EXPECT_EQ(ReadFile(path), "one\n");

  WriteFile(dir / "blocker", "a file where a directory should be");
  RotatingFileWriter blocked(FileConfig(dir / "blocker/journal.jsonl", 1));
  const std::string err = blocked.Open();
  EXPECT_NE(err.find(dir / "blocker"), std::string::npos) << err;
}

TEST(RotatingFileWriterTest, DefaultFileLivesInTheTemporaryDirectory) {
  TempDir dir;
  std::string name;
  std::unique_ptr<RotatingFileWriter> w;
  {
    // Covers only the naming and the construction. The write below happens after TMPDIR is
    // restored, so the writer must have settled its path when it was built.
    ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
    name = DefaultLogFilename();
    w = std::make_unique<RotatingFileWriter>(LogFileConfig{});
  }
  // program_invocation_short_name is glibc's name of the running program without its directory.
  EXPECT_EQ(name, dir.path() + "/" + program_invocation_short_name + "-korvu.log");
  EXPECT_EQ(w->filename(), name);
  ASSERT_EQ(w->Write("x\n"), "");
  EXPECT_EQ(ReadFile(name), "x\n");
}

// Many threads write while the file rotates and the backups are compressed: every entry
// ends up whole, exactly once, in the live file or one backup.
TEST(RotatingFileWriterTest, ConcurrentWritesKeepEveryEntryWhole) {
  TempDir dir;
  LogFileConfig cfg = FileConfig(dir / "app.log", 1);
  cfg.Compress = true;
  RotatingFileWriter w(cfg);
  constexpr int kThreads = 4;
  // 6000 entries of 601 bytes make 3,606,000 bytes, and a file of one megabyte holds at most 1744
  // of them, so several rotations happen while the threads write.
  constexpr int kPerThread = 1500;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string e = "t" + std::to_string(t) + " n" + std::to_string(i) + " ";
        // Each thread pads with its own letter, 'a' for thread 0, so that a mixed line can be told
        // from its tag and its last character.
        e.resize(600, static_cast<char>('a' + t));
        e += '\n';
        // Failures are only counted here and checked after the threads have been joined.
        if (!w.Write(e).empty()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  w.WaitForCleanup();
  EXPECT_EQ(failures.load(), 0);

  std::string all;
  size_t backups = 0;
  for (const auto& name : ListDir(dir.path())) {
    if (name == "app.log") {
      all += ReadFile(dir / name);
      continue;
    }
    // After the cleanup no uncompressed backup may be left beside the live file.
    ASSERT_TRUE(name.size() > 3 && name.substr(name.size() - 3) == ".gz") << name;
    bool ok = false;
    all += Gunzip(dir / name, ok);
    EXPECT_TRUE(ok) << name;
    ++backups;
  }
  EXPECT_GE(backups, 2u);
  std::set<std::string> seen;
  size_t start = 0;
  // The order in which the files are joined does not matter, because each must end at an entry
  // boundary and the entries are checked one by one.
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(start, end - start);
    ASSERT_EQ(line.size(), 600u) << line.substr(0, 40);
    const char fill = line.back();
    // Reads the thread number as a single digit, so kThreads must not exceed ten.
    EXPECT_EQ(line[1] - '0', fill - 'a') << "entry mixed with another thread's";
    // Searching from index 3 skips the blank after the thread number: "t0 n12 aaa" gives the key
    // "t0 n12", unique to one entry.
    EXPECT_TRUE(seen.insert(line.substr(0, line.find(' ', 3))).second) << "duplicate";
    start = end + 1;
  }
  // With duplicates ruled out above, the full count proves that none of the 6000 entries is
  // missing.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace korvu::log
