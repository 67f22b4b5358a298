#include "player/dbo.h"

#include <gtest/gtest.h>

namespace korvu::player {
namespace {

TEST(DboFloat, StoresValuesRoundedToNineDecimals) {
  Dbo dbo("KORVU", "7");
  const struct {
    double set, want;
  } cases[] = {
      {0.1 + 0.2, 0.3},
      {0.0000000005, 0.000000001},
      {-0.0000000005, -0.000000001},
      {0.00000000025, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    DboFloat cell = dbo.NewFloat("f", 0, false);
    cell.Set(c.set);
    EXPECT_EQ(cell.Get(), c.want);
  }
  DboFloat sum = dbo.NewFloat("sum", 0, false);
  for (int i = 0; i < 10; ++i) sum.Add(0.1);
  EXPECT_EQ(sum.Get(), 1.0);
}

TEST(DboFloat, InitialValueIsKeptUnroundedUntilFirstWrite) {
  Dbo dbo("KORVU", "7");
  DboFloat cell = dbo.NewFloat("f", 2.0000000005, true);
  EXPECT_EQ(cell.Get(), 2.0000000005);
  EXPECT_EQ(cell.Key(), "f");
  EXPECT_TRUE(cell.IsGL());
  EXPECT_EQ(cell.Owner(), &dbo);
  cell.Add(0);
  EXPECT_EQ(cell.Get(), 2.000000001);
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
