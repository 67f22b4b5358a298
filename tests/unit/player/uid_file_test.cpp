// The memory store's record of the user ids it handed out: a restart goes on after every id
// an earlier run could have given, a fresh install starts at 100001, and a file that cannot
// be read or written is refused rather than guessed around.
#include "player/uid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "player/memory_store.h"

namespace korvu::player {
namespace {

class UidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvu-uid-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/journal.log.uid";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  int64_t Next(UidFile& f) {
    int64_t uid = 0;
    std::string error;
    EXPECT_TRUE(f.Next(uid, error)) << error;
    return uid;
  }
  std::string dir_, path_;
};

TEST_F(UidFileTest, RestartsGoOnAfterEveryIdAnEarlierRunCouldHaveGiven) {
  int64_t last = 0;
  {
    UidFile f(path_);
    EXPECT_EQ(Next(f), 100001) << "a fresh install";
    for (int i = 0; i < 1500; ++i) last = Next(f);  // across a block
    EXPECT_EQ(last, 101501);
  }
  UidFile again(path_);
  const int64_t first = Next(again);
  EXPECT_GT(first, last);
  EXPECT_LE(first, last + UidFile::kBlock);

  // Through the store, as sign-in takes them.
  SlotTable table(nullptr, [](int64_t) { return false; });
  MemoryStore store(table, {}, std::make_unique<UidFile>(path_));
  int64_t uid = 0;
  ASSERT_EQ(store.NextUid(uid), SessionStore::Result::kOk);
  EXPECT_GT(uid, first);
}

TEST_F(UidFileTest, AFileThatDoesNotHoldAnIdIsRefusedNamingIt) {
  for (const char* text : {"", "abc\n", "99999\n", "100000x\n", "-5\n", "1e9\n"}) {
    SCOPED_TRACE(text);
    std::ofstream(path_) << text;
    try {
      UidFile f(path_);
      FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
    }
  }
  std::ofstream(path_) << "100000\n";
  EXPECT_NO_THROW(UidFile f(path_));
}

TEST_F(UidFileTest, AnIdIsNeverGivenUnlessItsBlockIsWritten) {
  // A folder that has become a file by the time the block is written (root writes through
  // permissions, and a missing folder is made).
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  path_ = sub + "/uid";
  UidFile f(path_);
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  std::ofstream(sub) << "x";
  int64_t uid = 0;
  std::string error;
  EXPECT_FALSE(f.Next(uid, error));
  EXPECT_EQ(uid, 0);
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  SlotTable table(nullptr, [](int64_t) { return false; });
  ASSERT_EQ(::unlink(sub.c_str()), 0);
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  MemoryStore store(table, {}, std::make_unique<UidFile>(path_));
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  std::ofstream(sub) << "x";
  EXPECT_EQ(store.NextUid(uid), SessionStore::Result::kUnavailable);
}

}  // namespace
}  // namespace korvu::player
