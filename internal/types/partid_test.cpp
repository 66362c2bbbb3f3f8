/*
 * Checks both directions of the part-path text form against fixed cases, including the edge inputs
 * that parse to 0, and that formatting and then parsing returns the path.
 */
#include "internal/types/partid.h"

#include <gtest/gtest.h>

namespace types {
namespace {

TEST(PartID, ToString) {
  EXPECT_EQ(PartIDToString({1, 2, 10}), "1.2.10");
  EXPECT_EQ(PartIDToString({1}), "1");
  EXPECT_EQ(PartIDToString({}), "");
}

TEST(PartID, FromString) {
  struct Case {
    std::string_view in;
    std::vector<int> want;
  } cases[] = {
      {"1.2.10", {1, 2, 10}}, {"1.x.3", {1, 0, 3}}, {"", {0}},         {"4", {4}},
      {"1..2", {1, 0, 2}},    {"1.", {1, 0}},       {" 1", {0}},       {"99999999999", {0}},
      {"+2", {2}},            {"-1", {-1}},         {"1.2a", {1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToPartID(c.in), c.want) << c.in;
}

TEST(PartID, RoundTrip) {
  // Only non-empty paths round-trip: an empty path formats as "", which parses back as [0].
  for (std::vector<int> p : {std::vector<int>{1}, {2, 1}, {1, 3, 2, 12}}) EXPECT_EQ(StringToPartID(PartIDToString(p)), p);
}

}  // namespace
}  // namespace types
