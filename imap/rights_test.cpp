/*
 * Checks RightSet's Add, Remove and Equal on overlapping sets, empty inputs and repeated rights,
 * and checks that Equal ignores order.
 */
#include <gtest/gtest.h>

#include "imap/imap.h"

namespace imap {
namespace {

TEST(RightSetTest, Operations) {
  // Add keeps the receiver's order and appends only the rights it lacks: "lrs" plus "swi" gives
  // "lrswi".
  EXPECT_EQ(RightSet("lrs").Add(RightSet("swi")).String(), "lrswi");
  EXPECT_EQ(RightSet("lrswi").Remove(RightSet("si")).String(), "lrw");
  EXPECT_EQ(RightSet("").Add(RightSet("aa")).String(), "a");
  EXPECT_EQ(RightSet("lr").Remove(RightSet("")).String(), "lr");

  EXPECT_TRUE(RightSet("lr").Equal(RightSet("rl")));
  EXPECT_TRUE(RightSet("lrr").Equal(RightSet("rl")));
  EXPECT_FALSE(RightSet("lr").Equal(RightSet("lrs")));
  EXPECT_FALSE(RightSet("lrs").Equal(RightSet("lr")));
  EXPECT_TRUE(RightSet("").Equal(RightSet()));
}

}  // namespace
}  // namespace imap
