/*
 * Tests SearchCriteria::And and SearchData's number lists. The And cases cover how size and date
 * bounds narrow, how an unset value gives way to a set one, how lists are joined and that ModSeq
 * is left alone. The SearchData cases cover what each kind of All set returns, that an oversized
 * range fails without being expanded, and that a dynamic set panics. IsSearchRes is checked to
 * accept only the marker set.
 */
#include <gtest/gtest.h>

#include "imap/imap.h"
#include "core/panic.h"

namespace imap {
namespace {

using namespace std::chrono;

// Builds a DateTime from a calendar day so the date cases read as plain dates.
DateTime Day(int y, unsigned m, unsigned d) {
  return DateTime::At(sys_days(year(y) / month(m) / day(d)), 0);
}

TEST(SearchCriteriaTest, AndSizes) {
  struct Case {
    // Each row holds the receiver's value, the other's value and the expected result; zero stands
    // for an unset bound.
    int64_t a, b, want;
  } larger[] = {{0, 0, 0}, {10, 0, 10}, {0, 20, 20}, {10, 20, 20}, {20, 10, 20}},
    smaller[] = {{0, 0, 0}, {100, 0, 100}, {0, 50, 50}, {100, 50, 50}, {50, 100, 50}};
  for (const auto& c : larger) {
    SearchCriteria x, y;
    x.Larger = c.a;
    y.Larger = c.b;
    x.And(y);
    EXPECT_EQ(x.Larger, c.want) << c.a << " " << c.b;
  }
  for (const auto& c : smaller) {
    SearchCriteria x, y;
    x.Smaller = c.a;
    y.Smaller = c.b;
    x.And(y);
    EXPECT_EQ(x.Smaller, c.want) << c.a << " " << c.b;
  }
}

TEST(SearchCriteriaTest, AndDates) {
  SearchCriteria x, y;
  x.Since = Day(2024, 3, 1);
  x.Before = Day(2024, 3, 1);
  x.SentBefore = Day(2024, 3, 9);
  y.Since = Day(2024, 3, 5);
  y.Before = Day(2024, 3, 5);
  y.SentSince = Day(2024, 2, 1);
  x.And(y);
  // Since takes the later day and Before the earlier one, so the merged window from March 5 to
  // March 1 is empty.
  EXPECT_EQ(x.Since, Day(2024, 3, 5));
  EXPECT_EQ(x.Before, Day(2024, 3, 1));
  EXPECT_EQ(x.SentSince, Day(2024, 2, 1));  // unset on the receiver
  EXPECT_EQ(x.SentBefore, Day(2024, 3, 9));  // unset on the other
}

TEST(SearchCriteriaTest, AndJoinsListsAndKeepsModSeq) {
  SearchCriteria x, y;
  x.UID = {UIDSet{1}};
  x.Flag = {std::string(FlagSeen)};
  x.ModSeq = SearchCriteriaModSeq{7, "", ""};
  y.SeqNum = {SeqSet{3}};
  y.UID = {UIDSet{2}};
  y.Header = {{"List-Id", "x"}};
  y.Body = {"b"};
  y.Text = {"t"};
  y.Flag = {"$Junk"};
  y.NotFlag = {std::string(FlagDraft)};
  y.Not = {SearchCriteria{}};
  y.Or = {{SearchCriteria{}, SearchCriteria{}}};
  y.ModSeq = SearchCriteriaModSeq{9, "", ""};
  // Lists are appended receiver first, then other; ModSeq is not merged, so x keeps 7 although y
  // has 9.
  x.And(y);
  EXPECT_EQ(x.UID, (std::vector<UIDSet>{UIDSet{1}, UIDSet{2}}));
  EXPECT_EQ(x.SeqNum.size(), 1u);
  EXPECT_EQ(x.Flag, (std::vector<Flag>{"\\Seen", "$Junk"}));
  EXPECT_EQ(x.NotFlag.size(), 1u);
  EXPECT_EQ(x.Header.size(), 1u);
  EXPECT_EQ(x.Body.size(), 1u);
  EXPECT_EQ(x.Text.size(), 1u);
  EXPECT_EQ(x.Not.size(), 1u);
  EXPECT_EQ(x.Or.size(), 1u);
  ASSERT_TRUE(x.ModSeq);
  EXPECT_EQ(x.ModSeq->ModSeq, 7u);
}

TEST(SearchDataTest, AllNumbersByKind) {
  SearchData uids;
  uids.All = UIDSet{1, 3, 4, 5};
  EXPECT_EQ(uids.AllUIDs().value(), (std::vector<UID>{1, 3, 4, 5}));
  // Asking for the other kind of number gives an empty list, not an error.
  EXPECT_TRUE(uids.AllSeqNums().value().empty());

  SearchData seqs;
  seqs.All = SeqSet{2, 9};
  EXPECT_TRUE(seqs.AllUIDs().value().empty());
  EXPECT_EQ(seqs.AllSeqNums().value(), (std::vector<uint32_t>{2, 9}));

  EXPECT_TRUE(SearchData{}.AllUIDs().value().empty());
}

TEST(SearchDataTest, HugeRangeFailsInsteadOfExpanding) {
  UIDSet huge;
  // This range is too many numbers for the default limit, so AllUIDs reports ErrTooManyNums.
  huge.AddRange(1, 4294967294);
  SearchData d;
  d.All = huge;
  auto r = d.AllUIDs();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(imapnum::ErrTooManyNums()));
  // The set itself is still there, as ranges.
  EXPECT_EQ(d.All->String(), "1:4294967294");
}

TEST(SearchDataTest, DynamicSetPanics) {
  UIDSet dyn;
  // An upper end of 0 stands for "*", which makes the set dynamic.
  dyn.AddRange(5, 0);
  SearchData d;
  d.All = dyn;
  try {
    (void)d.AllUIDs();
    FAIL() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_EQ(p.Message(), "imap: SearchData.All is a dynamic number set");
  }
}

TEST(SearchResTest, OnlyTheMarker) {
  EXPECT_TRUE(IsSearchRes(UIDSet::SearchRes()));
  EXPECT_FALSE(IsSearchRes(UIDSet{}));
  EXPECT_FALSE(IsSearchRes(SeqSet{}));
  EXPECT_FALSE(IsSearchRes(UIDSet{1}));
}

}  // namespace
}  // namespace imap
