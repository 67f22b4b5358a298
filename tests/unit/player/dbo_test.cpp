#include "player/dbo.h"

#include <gtest/gtest.h>

namespace korvu::player {
namespace {

// An amount cell holds billionths: its value is what was set, and it is read as such.
TEST(DboAmount, HoldsBillionths) {
  Dbo dbo("KORVU", "7");
  DboAmount cell = dbo.NewAmount("f", 2000000000, true);
  EXPECT_EQ(cell.Nanos(), 2000000000);
  EXPECT_EQ(cell.Key(), "f");
  EXPECT_TRUE(cell.IsGL());
  EXPECT_EQ(cell.Owner(), &dbo);
  for (const int64_t n : {int64_t{0}, int64_t{-1}, int64_t{14716666666666667}, INT64_MAX}) {
    cell.SetNanos(n);
    EXPECT_EQ(cell.Nanos(), n);
  }
}

TEST(DboIntAndString, SetAndAdd) {
  Dbo dbo("KORVU", "7");
  DboInt i = dbo.NewInt("i", 0, false);
  i.Add(-1);
  EXPECT_EQ(i.Get(), -1);
  i.Set(5);
  EXPECT_EQ(i.GetNewest("brand"), 5);
  DboString s = dbo.NewString("s", "a", false);
  s.Set("b");
  EXPECT_EQ(s.Get(), "b");
  EXPECT_EQ(dbo.GetUserData("missing"), "");
  dbo.SetUserData("k", "v");
  EXPECT_EQ(dbo.GetUserData("k"), "") << "writes are pending, not loaded data";
  EXPECT_EQ(dbo.GetVersion(), 0);
}

}  // namespace
}  // namespace korvu::player
