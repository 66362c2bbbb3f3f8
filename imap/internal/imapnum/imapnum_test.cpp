/*
 * Tests Range containment and merging, Set insertion and normalisation, and Gather checked against
 * Set as the reference over many add orders. Further tests cover the parsed text form round trip
 * and its error messages, and the limits of Nums, Walk and Count. Numbers next to kMax are used
 * throughout to catch arithmetic that would wrap at the top of uint32_t.
 */
#include "imap/internal/imapnum/imapnum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace imapnum {
namespace {

// The largest uint32_t, so a range ending here exercises every Stop + 1 that could wrap to 0,
// which means "*".
constexpr uint32_t kMax = 4294967295u;

// 0 is "*": a range ending in "*" ({10, 0}) contains 0, a bounded one ({1, 5}) does not, and "*"
// alone ({0, 0}) holds only 0.
TEST(RangeTest, Contains) {
  struct Case {
    Range r;
    uint32_t n;
    bool want;
  } cases[] = {
      {{5, 9}, 3, false}, {{5, 9}, 5, true},   {{5, 9}, 9, true},  {{5, 9}, 10, false},
      {{10, 0}, 1000, true}, {{10, 0}, 0, true}, {{1, 5}, 0, false}, {{0, 0}, 0, true},
      {{0, 0}, 7, false},  {{1, kMax}, kMax, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.Contains(c.n), c.want) << c.r.String() << " contains " << c.n;
  }
}

// "*" alone folds into any Start:* range in either order, but not into 1:5, because 5 and "*" are
// not neighbours. {1, 3} and {4, 6} touch and so join into 1:6.
TEST(RangeTest, Merge) {
  struct Case {
    Range a, b;
    bool ok;
    Range want;
  } cases[] = {
      {{1, 3}, {1, 3}, true, {1, 3}},
      {{0, 0}, {5, 0}, true, {5, 0}},
      {{5, 0}, {0, 0}, true, {5, 0}},
      {{0, 0}, {1, 5}, false, {}},
      {{1, 5}, {2, 3}, true, {1, 5}},
      {{1, 0}, {7, 9}, true, {1, 0}},
      {{1, 3}, {4, 6}, true, {1, 6}},
      {{4, 6}, {1, 3}, true, {1, 6}},
      {{1, 3}, {5, 6}, false, {}},
      {{1, 3}, {2, 0}, true, {1, 0}},
      // lo.Stop + 1 must not wrap at the largest number.
      {{kMax - 1, kMax}, {1, 1}, false, {}},
      {{5, kMax}, {kMax, kMax}, true, {5, kMax}},
  };
  // Both argument orders appear among the cases; got is compared only when a merge is expected.
  for (const auto& c : cases) {
    Range got;
    ASSERT_EQ(c.a.Merge(c.b, &got), c.ok) << c.a.String() << " + " << c.b.String();
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.a.String() << " + " << c.b.String();
    }
  }
}

// Adds below, between and inside existing ranges must join neighbours. Anything added to 10:*,
// including 20 and "*" itself, is already held.
TEST(SetTest, AddsMergeAndStaySorted) {
  Set s;
  s.AddNum(5);
  s.AddNum(6);
  s.AddNum(4);
  EXPECT_EQ(s.String(), "4:6");
  ASSERT_EQ(s.Ranges().size(), 1u);

  Set t;
  t.AddRange(1, 3);
  t.AddRange(7, 9);
  t.AddNum(5);
  EXPECT_EQ(t.String(), "1:3,5,7:9");
  t.AddNum({4, 6});
  EXPECT_EQ(t.String(), "1:9");

  Set u;
  u.AddRange(10, 0);
  EXPECT_EQ(u.String(), "10:*");
  u.AddNum(20);
  EXPECT_EQ(u.String(), "10:*");
  u.AddNum(0);
  EXPECT_EQ(u.String(), "10:*");

  Set v;
  v.AddRange(1, 5);
  v.AddNum(0);
  // "*" stays apart from 1:5 because no number lies between 5 and "*".
  EXPECT_EQ(v.String(), "1:5,*");

  Set w;
  w.AddRange(kMax - 1, kMax);
  w.AddNum(1);
  // 1 is far from 4294967294, so it becomes a separate first range.
  EXPECT_EQ(w.String(), "1,4294967294:4294967295");

  Set x;
  x.AddNum({3, 1, 2, 7, 0});
  x.AddRange(9, 12);
  EXPECT_EQ(x.String(), "1:3,7,9:12,*");

  // A range that swallows several.
  Set y;
  y.AddNum({1, 3, 5, 7, 20});
  y.AddRange(2, 8);
  EXPECT_EQ(y.String(), "1:8,20");
  y.AddRange(15, 0);
  EXPECT_EQ(y.String(), "1:8,15:*");
  // The argument is the receiver itself; adding must not change the set.
  y.AddSet(y);
  EXPECT_EQ(y.String(), "1:8,15:*");
}

TEST(SetTest, NormalisesRanges) {
  struct Case {
    uint32_t start, stop;
    const char* want;
  } cases[] = {{5, 3, "3:5"}, {0, 5, "5:*"}, {5, 0, "5:*"}, {0, 0, "*"}, {7, 7, "7"}};
  for (const auto& c : cases) {
    Set s;
    s.AddRange(c.start, c.stop);
    EXPECT_EQ(s.String(), c.want);
  }
}

TEST(SetTest, OrderOfAddsDoesNotMatter) {
  std::vector<uint32_t> nums = {9, 2, 14, 3, 1, 0, 8, 10, 4, 30, 31, 29, kMax, 7};
  std::string want;
  for (int round = 0; round < 20; ++round) {
    Set s;
    for (uint32_t n : nums) s.AddNum(n);
    if (round == 0) want = s.String();
    EXPECT_EQ(s.String(), want);
    // Rotating by three, and reversing on odd rounds, gives 20 distinct add orders. Each must
    // print like round 0, which the final check pins down.
    std::rotate(nums.begin(), nums.begin() + 3, nums.end());
    if (round % 2) std::reverse(nums.begin(), nums.end());
  }
  // kMax and "*" print separately: the largest number is a value of its own, not "*".
  EXPECT_EQ(want, "1:4,7:10,14,29:31,4294967295,*");
}

// Gather against Set, the reference, over orders that split and rekey its
// runs: whatever the order, the same set, every repeat refused, and Contains
// right at every step.
TEST(GatherTest, AgreesWithSetInAnyOrder) {
  std::vector<uint32_t> gaps, runs;
  for (uint32_t n = 1; n <= 1500; ++n) {
    // Multiples of 3 never touch, so gaps makes 1500 single-number ranges. runs drops every 7th
    // number, giving runs of six consecutive numbers.
    gaps.push_back(n * 3);
    if (n % 7 != 0) runs.push_back(n);
  }
  std::vector<uint32_t> edges = {kMax, 1, kMax - 1, 2, kMax - 3, 4, 3, kMax - 2, 6};
  // A fixed seed keeps the shuffles the same on every run.
  std::mt19937 rng(64);
  struct Case {
    std::string name;
    std::vector<uint32_t> nums;
  } cases[] = {
      {"ascending", gaps}, {"descending", gaps}, {"shuffled", gaps}, {"runs shuffled", runs},
      {"runs descending", runs}, {"edges", edges}, {"interleaved", {}},
      // A number equal to a range's top end is held, not new.
      {"top ends again", {5, 5, 7, 6, 7, 9, 8, 9, kMax, kMax, 1, 2, 2}},
  };
  // Cases 1 to 4 start as copies of gaps or runs, and are reordered only after being copied.
  std::reverse(cases[1].nums.begin(), cases[1].nums.end());
  std::shuffle(cases[2].nums.begin(), cases[2].nums.end(), rng);
  std::shuffle(cases[3].nums.begin(), cases[3].nums.end(), rng);
  std::reverse(cases[4].nums.begin(), cases[4].nums.end());
  // Both ends at once, each number twice: ranges meet across runs.
  for (uint32_t i = 0; i < 800; ++i) {
    // For i = 2 this adds 998, 1003, 998. The set grows out from 1000 and 1001 on both sides, and
    // every low number is added a second time, so that Add must return false.
    for (uint32_t n : {1000 - i, 1001 + i, 1000 - i}) cases[6].nums.push_back(n);
  }
  for (const auto& tc : cases) {
    Set want;
    Gather g;
    EXPECT_FALSE(g.Add(0)) << tc.name;
    size_t step = 0;
    for (uint32_t n : tc.nums) {
      // held is read before want.AddNum, so Gather must report new exactly when the reference did
      // not yet hold n.
      bool held = want.Contains(n);
      ASSERT_EQ(g.Add(n), !held) << tc.name << " adding " << n;
      want.AddNum(n);
      // What it holds is what it costs: at least the joined ranges, and no
      // more than a range a number.
      ASSERT_GE(g.Ranges(), want.Ranges().size()) << tc.name;
      // step counts earlier adds, so step + 1 is the number of adds so far, repeats included.
      ASSERT_LE(g.Ranges(), step + 1) << tc.name;
      if (++step % 97 == 0 || tc.nums.size() < 100) {
        // n - 1 and n + 1 or n + 2 wrap at 1 and kMax (to 0 and 1), which still compares with the
        // reference; 0 must never be held.
        for (uint32_t probe : {n - 1, n, n + 1, n + 2, uint32_t(0)}) {
          ASSERT_EQ(g.Contains(probe), want.Contains(probe)) << tc.name << " probing " << probe;
        }
      }
    }
    // A full sweep of small numbers after the last add, besides the sampled probes.
    for (uint32_t probe = 0; probe < 5000; ++probe) {
      ASSERT_EQ(g.Contains(probe), want.Contains(probe)) << tc.name << " probing " << probe;
    }
    Set got = g.Take();
    EXPECT_EQ(got.Ranges(), want.Ranges()) << tc.name << ": " << got.String();
    EXPECT_TRUE(g.Empty()) << tc.name;
    EXPECT_EQ(g.Ranges(), 0u) << tc.name;
    // A second Take on the emptied Gather yields the empty set.
    EXPECT_TRUE(g.Take().Empty()) << tc.name;
  }
}

// ParseSet and AddSet sort and join once; adding range by range is the
// reference. Small numbers, "*" and the largest one, so that ranges overlap,
// touch and nest in every way.
TEST(SetTest, JoinedAgreesWithAddingRangeByRange) {
  std::mt19937 rng(7);
  auto num = [&]() -> uint32_t {
    // pick 0 gives "*" and pick 1 gives kMax, each 1 time in 40; otherwise pick itself (2 to 39)
    // is used, so ranges in the small numbers overlap often.
    uint32_t pick = rng() % 40;
    if (pick == 0) return 0;
    if (pick == 1) return kMax;
    return pick;
  };
  for (int round = 0; round < 2000; ++round) {
    Set want, a, b;
    std::string text;
    size_t pieces = 1 + rng() % 12;
    for (size_t i = 0; i < pieces; ++i) {
      // One piece in three is a single number.
      uint32_t start = num(), stop = rng() % 3 == 0 ? start : num();
      if (!text.empty()) text += ',';
      // Single numbers are printed by Range::String; other pieces are written by hand, so reversed
      // ends and "*" first reach the parser as given.
      text += start == stop ? Range{start, start}.String() : (start == 0 ? "*" : std::to_string(start)) + ":" +
                                                                 (stop == 0 ? "*" : std::to_string(stop));
      want.AddRange(start, stop);
      (i % 2 ? a : b).AddRange(start, stop);
    }
    auto parsed = ParseSet(text);
    ASSERT_TRUE(parsed) << text;
    // The parse result must equal, range for range, the set built one AddRange at a time.
    ASSERT_EQ(parsed->Ranges(), want.Ranges()) << text << " parsed as " << parsed->String();
    a.AddSet(b);
    ASSERT_EQ(a.Ranges(), want.Ranges()) << text << " joined as " << a.String();
  }
}

TEST(SetTest, ContainsAndDynamic) {
  auto s = ParseSet("1:*").value();
  EXPECT_FALSE(s.Contains(0));
  EXPECT_TRUE(s.Contains(kMax));
  EXPECT_TRUE(ParseSet("10:*")->Contains(1000));
  EXPECT_FALSE(ParseSet("5:9")->Contains(3));
  EXPECT_FALSE(ParseSet("1,5:9,20")->Contains(15));
  EXPECT_TRUE(ParseSet("1,5:9,20")->Contains(20));

  EXPECT_FALSE(Set().Dynamic());
  EXPECT_FALSE(ParseSet("1:5")->Dynamic());
  EXPECT_TRUE(ParseSet("1:5,9:*")->Dynamic());
  EXPECT_TRUE(ParseSet("*")->Dynamic());
}

TEST(SetTest, Nums) {
  auto nums = ParseSet("1:3,7")->Nums();
  ASSERT_TRUE(nums.has_value());
  EXPECT_EQ(*nums, (std::vector<uint32_t>{1, 2, 3, 7}));

  auto dyn = ParseSet("1:*")->Nums();
  ASSERT_FALSE(dyn.has_value());
  EXPECT_TRUE(dyn.error().Is(ErrDynamicSet()));

  auto top = ParseSet("4294967294:4294967295")->Nums();
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, (std::vector<uint32_t>{kMax - 1, kMax}));

  // A legal but huge set is refused, not allocated.
  auto huge = ParseSet("1:4294967294")->Nums();
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().Is(ErrTooManyNums()));
  // The limit is inclusive: exactly 10 numbers pass a limit of 10, and 11 fail.
  EXPECT_FALSE(ParseSet("1:11")->Nums(10).has_value());
  EXPECT_TRUE(ParseSet("1:10")->Nums(10).has_value());
}

TEST(SetTest, WalkAndCount) {
  auto s = ParseSet("4294967290:4294967295,3").value();
  std::vector<uint32_t> seen;
  // Numbers come in ascending order although "3" was written last, and the top range ends at kMax
  // without wrapping.
  EXPECT_TRUE(s.Walk([&](uint32_t n) {
    seen.push_back(n);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<uint32_t>{3, 4294967290, 4294967291, 4294967292, 4294967293, 4294967294, kMax}));

  // Stopping early on a huge range costs nothing.
  auto big = ParseSet("1:4294967295").value();
  int calls = 0;
  // fn stops the walk on its third call; Walk still returns true, because only a "*" range makes
  // it return false.
  EXPECT_TRUE(big.Walk([&](uint32_t) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
  uint64_t count = 0;
  ASSERT_TRUE(big.Count(&count));
  // The count is above what a uint32_t can hold after adding one, hence the uint64_t.
  EXPECT_EQ(count, 4294967295ull);

  EXPECT_FALSE(ParseSet("3,5:*")->Walk([](uint32_t) { return true; }));
  EXPECT_FALSE(ParseSet("5:*")->Count(&count));
}

TEST(ParseSetTest, Accepts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1,3:5,*", "1,3:5,*"}, {"5:3", "3:5"},         {"*:5", "5:*"},   {"1:*", "1:*"},
      {"4294967295", "4294967295"}, {"3,2,1", "1:3"}, {"1:2,2:3", "1:3"}, {"*:*", "*"},
  };
  for (const auto& c : cases) {
    auto s = ParseSet(c.in);
    ASSERT_TRUE(s.has_value()) << c.in << ": " << s.error().Message();
    EXPECT_EQ(s->String(), c.want) << c.in;
  }
}

TEST(ParseSetTest, Refuses) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "imap: bad number set value \"\""},
      {"0", "imap: bad number set value \"0\""},
      {"1:", "imap: bad number set value \"1:\""},
      {"a", "imap: bad number set value \"a\""},
      {"1,,2", "imap: bad number set value \"\""},
      {"01", "imap: bad number set value \"01\""},
      {"5:x", "imap: bad number set value \"5:x\""},
      {"1,4294967296", "imap: bad number set value \"4294967296\""},
      {"1:2:3", "imap: bad number set value \"1:2:3\""},
      {"+1", "imap: bad number set value \"+1\""},
      {"-1", "imap: bad number set value \"-1\""},
      {"1 ", "imap: bad number set value \"1 \""},
      {"12345678901", "imap: bad number set value \"12345678901\""},
  };
  for (const auto& c : cases) {
    auto s = ParseSet(c.in);
    ASSERT_FALSE(s.has_value()) << c.in;
    EXPECT_EQ(s.error().Message(), c.msg);
    // Every refusal also carries a BadNumSetError detail.
    ASSERT_NE(s.error().As<BadNumSetError>(), nullptr);
  }
}

}  // namespace
}  // namespace imapnum
