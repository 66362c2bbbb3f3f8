/*
 * Checks the UID list helpers against small worked lists. It covers sorting and duplicate
 * detection, every read on an empty and a five-element list, and Extend's skipping and its panic.
 * A table of UpdateFrom cases compares the resulting list, the three returned lists, and how many
 * of each error log line was written.
 */
#include "internal/emails/sync/uidlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/emails/testing_test.h"
#include "core/panic.h"

namespace emails {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SortUIDs, DescendingAndDuplicateIsCaught) {
  uids list{3, 10, 1, 7};
  sortUIDs(list);
  EXPECT_THAT(list, ElementsAre(10, 7, 3, 1));

  // Wherever the duplicates stand, the sort meets them.
  for (uids dup : {uids{5, 5}, uids{1, 9, 4, 9}, uids{9, 1, 2, 3, 4, 5, 6, 7, 8, 1}}) {
    // sortUIDs sorts in place before it panics, so the copy takes the throw check and dup stays
    // unsorted for the message check.
    uids copy = dup;
    EXPECT_THROW(sortUIDs(copy), util::Panic);
    // If nothing is thrown the catch is skipped; EXPECT_THROW above already fails that case.
    try {
      sortUIDs(dup);
    } catch (const util::Panic& p) {
      EXPECT_EQ(p.Message(), "duplicate uid in list");
    }
  }

  uids bad{4, 2, 4};
  // The duplicate's value is returned, not its position.
  EXPECT_EQ(sortUIDsChecked(bad), imap::UID(4));
  uids good{4, 2, 9};
  EXPECT_EQ(sortUIDsChecked(good), std::nullopt);
  // The list is sorted even when no duplicate is found.
  EXPECT_THAT(good, ElementsAre(9, 4, 2));
}

TEST(UIDList, ReadOperations) {
  uidList empty;
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_EQ(empty.Max(), 0u);
  EXPECT_EQ(empty.Min(), 0u);
  EXPECT_FALSE(empty.Contains(1));
  EXPECT_THAT(empty.All(), IsEmpty());
  // ~0 is the highest UID, so paging starts from the very top.
  EXPECT_THAT(empty.PaginateFrom(~imap::UID(0), 5), IsEmpty());

  uidList l(uids{50, 40, 30, 20, 10});
  EXPECT_EQ(l.Length(), 5u);
  EXPECT_EQ(l.Max(), 50u);
  EXPECT_EQ(l.Min(), 10u);
  EXPECT_TRUE(l.Contains(30));
  EXPECT_FALSE(l.Contains(35));
  EXPECT_FALSE(l.Contains(5));
  EXPECT_FALSE(l.Contains(60));

  EXPECT_THAT(l.AllGreaterThan(30), ElementsAre(50, 40, 30));
  EXPECT_THAT(l.AllGreaterThan(31), ElementsAre(50, 40));
  EXPECT_THAT(l.AllGreaterThan(51), IsEmpty());

  // The cursor after initialisation is Max+1; paging subtracts one.
  EXPECT_THAT(l.PaginateFrom(50, 2), ElementsAre(50, 40));
  // The next page starts one below the last UID shown (40): from 39, the first UID at or below is
  // 30.
  EXPECT_THAT(l.PaginateFrom(39, 2), ElementsAre(30, 20));
  // Fewer than n remain, so the page is cut short rather than padded.
  EXPECT_THAT(l.PaginateFrom(19, 15), ElementsAre(10));
  EXPECT_THAT(l.PaginateFrom(9, 15), IsEmpty());
  // 0 - 1 in unsigned arithmetic: from the top.
  EXPECT_THAT(l.PaginateFrom(imap::UID(0) - 1, 1), ElementsAre(50));
}

TEST(UIDList, Extend) {
  uidList l(uids{50, 40});
  l.Extend(uids{40, 30, 20});  // the boundary UID is searched again
  EXPECT_THAT(l.All(), ElementsAre(50, 40, 30, 20));
  l.Extend(uids{50, 20});  // all held: nothing changes
  EXPECT_THAT(l.All(), ElementsAre(50, 40, 30, 20));

  uidList empty;
  empty.Extend(uids{9, 8});
  EXPECT_THAT(empty.All(), ElementsAre(9, 8));

  try {
    // 25 is not held and lies above the lowest held UID, 20.
    l.Extend(uids{25, 10});
    FAIL() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_EQ(p.Message(), "cannot extend UIDs ahead of current");
  }
}

TEST(UIDList, UpdateFrom) {
  testing::LogCapture log;
  auto ctx = log.Ctx();

  struct Case {
    const char* name;
    uids known;
    imap::UID from;
    uids server;
    uids list, added, removed, unchanged;
    int insertLogs, appendLogs;
  };
  // For "unknown lowest UID appended": 30 is at or above 25 and on the server, so it is kept, and
  // 20 ends the scan. Walked lowest first, 5 falls below 20 and is appended with a log line, while
  // 30 is already held and counts as unchanged.
  const Case cases[] = {
      {"nothing new: the newest message matches an empty range", {30, 20, 10}, 31, {30},
       {30, 20, 10}, {}, {}, {30}, 0, 0},
      {"new mail on top", {30, 20, 10}, 31, {33, 32}, {33, 32, 30, 20, 10}, {32, 33}, {}, {}, 0, 0},
      {"expunged at or above the cursor; below it untouched", {30, 20, 10}, 20, {30}, {30, 10}, {}, {20}, {30}, 0, 0},
      {"unknown UID in place", {30, 20, 10}, 10, {30, 25, 20, 10}, {30, 25, 20, 10}, {25}, {}, {10, 20, 30}, 1, 0},
      {"unknown lowest UID appended", {30, 20}, 25, {30, 5}, {30, 20, 5}, {5}, {}, {30}, 0, 1},
      {"empty list", {}, 7, {9, 8}, {9, 8}, {8, 9}, {}, {}, 0, 0},
      {"everything vanished", {30, 20, 10}, 15, {}, {10}, {}, {30, 20}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    // Each case starts from a fresh list and a cleared log.
    uidList l(c.known);
    auto u = l.UpdateFrom(ctx, c.from, c.server);
    EXPECT_EQ(l.All(), c.list);
    EXPECT_EQ(u.added, c.added);
    EXPECT_EQ(u.removed, c.removed);
    EXPECT_EQ(u.unchanged, c.unchanged);
    // The counts show whether each insert took the middle path or the append path.
    EXPECT_EQ(log.Count({"Insert unknown UID lower than the max!"}), c.insertLogs);
    EXPECT_EQ(log.Count({"Append unknown lowest UID!"}), c.appendLogs);
  }

  log.Clear();
  uidList l(uids{30, 20, 10});
  l.UpdateFrom(ctx, 10, uids{30, 25, 20, 10});
  // Inserting 25 into {30,20,10} lands at index 1, so all three JSON fragments must appear in the
  // one log line.
  EXPECT_EQ(log.Count({R"("uid":25)", R"("uids_around":[30,25,20])", R"("uids_around_before":[30,20])"}), 1);
}

}  // namespace
}  // namespace emails
