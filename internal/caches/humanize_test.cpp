/*
 * A table test of HumanBytes at each unit step and at the rounding edges.
 */
#include "internal/caches/humanize.h"

#include <gtest/gtest.h>

namespace caches {
namespace {

TEST(HumanBytesTest, DecimalUnits) {
  struct {
    uint64_t size;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {7, "7 B"},          {9, "9 B"},          {10, "10 B"},
      {999, "999 B"},       {1000, "1.0 kB"},    {4096, "4.1 kB"},    {9949, "9.9 kB"},
      {9950, "10 kB"},      {999999, "1000 kB"}, {4096000, "4.1 MB"}, {5000000, "5.0 MB"},
      {12345678, "12 MB"},  {1500000000, "1.5 GB"}, {2000000000000, "2.0 TB"},
      {3000000000000000, "3.0 PB"}, {18446744073709551615u, "18 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.size), c.text) << c.size;
}

}  // namespace
}  // namespace caches
