/*
 * Tests the contacts cache on a test store: a pair is stored once and keeps its first created_at,
 * search matches substrings with LIKE's wildcards and ASCII-only case folding, the image flag is
 * kept per pair and creates the contact, contacts and avatars still work with the folder caches
 * off, and failures after Close name the address.
 */
#include "internal/caches/contacts.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"

namespace caches {
namespace {

using types::Address;

// Renders each address as "Name <email>" and sorts the lot, so comparisons do not depend on the
// order in which the query returns rows.
std::vector<std::string> Emails(std::vector<Address> v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.Name + " <" + a.Email + ">");
  std::ranges::sort(out);
  return out;
}

TEST(ContactsCacheTest, PairsAreStoredOnceWithTheirFirstTime) {
  testing::Store s;
  auto& c = *s.c->ContactsCache;
  ASSERT_TRUE(c.Store(s.ctx, {"Ann", "ann@example.com"}));
  const std::string db = s.dir.File("caches.db");
  {
    // A separate raw connection back-dates the row, so the second Store of the same pair can be
    // seen to leave created_at untouched.
    auto raw = Conn::Open(db, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw->Exec("UPDATE contacts SET created_at = '2001-01-01 00:00:00'"));
  }
  ASSERT_TRUE(c.Store(s.ctx, {"Ann", "ann@example.com"}));
  // The same address under another name is a distinct pair and adds a row: two rows in all, and
  // only the first pair keeps the back-dated time.
  ASSERT_TRUE(c.Store(s.ctx, {"Ann Smith", "ann@example.com"}));
  EXPECT_EQ(testing::QueryInt(db, "SELECT count(*) FROM contacts"), 2);
  EXPECT_EQ(testing::QueryInt(db, "SELECT count(*) FROM contacts WHERE name = 'Ann' AND "
                                  "created_at = '2001-01-01 00:00:00'"),
            1);
}

TEST(ContactsCacheTest, SearchMatchesAnywhereIgnoringASCIICase) {
  testing::Store s;
  auto& c = *s.c->ContactsCache;
  // The contacts cover an empty name, an upper-case address, a name starting with a non-ASCII
  // letter and a name holding a literal underscore.
  for (Address a : {Address{"", "ANNA@example.com"}, Address{"Joanna", "jo@example.com"},
                    Address{"Bob", "bob@example.com"}, Address{"Ännchen", "a@example.org"},
                    Address{"Per_cent", "p@example.org"}}) {
    ASSERT_TRUE(c.Store(s.ctx, a));
  }
  // Each expected list is sorted bytewise as Emails sorts, which puts the UTF-8 "Ä" after every
  // ASCII letter.
  struct {
    std::string term;
    std::vector<std::string> want;
  } cases[] = {
      {"ann", {" <ANNA@example.com>", "Joanna <jo@example.com>"}},
      {"BOB", {"Bob <bob@example.com>"}},
      {"änn", {}},  // LIKE folds ASCII letters only
      {"Änn", {"Ännchen <a@example.org>"}},
      {"example.org", {"Per_cent <p@example.org>", "Ännchen <a@example.org>"}},
      {"r_c", {"Per_cent <p@example.org>"}},       // "_" matches one character, as typed
      {"b%m", {"Bob <bob@example.com>"}},          // "%" matches any run
      {"nobody", {}},
  };
  for (const auto& k : cases) {
    auto got = c.Search(s.ctx, k.term);
    ASSERT_TRUE(got) << k.term;
    EXPECT_EQ(Emails(*got), k.want) << k.term;
  }
  // An empty term becomes "%%" and returns all five contacts.
  auto all = c.Search(s.ctx, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
}

TEST(ContactsCacheTest, AlwaysShowImagesPerPair) {
  testing::Store s;
  auto& c = *s.c->ContactsCache;
  Address ann{"Ann", "ann@example.com"};
  EXPECT_FALSE(*c.GetAlwaysShowImages(s.ctx, ann));
  ASSERT_TRUE(c.SetAlwaysShowImages(s.ctx, ann, true));
  EXPECT_TRUE(*c.GetAlwaysShowImages(s.ctx, ann));
  // The same address with another name is another pair, with no flag of its own.
  EXPECT_FALSE(*c.GetAlwaysShowImages(s.ctx, {"Other", "ann@example.com"}));
  auto found = c.Search(s.ctx, "ann@");
  EXPECT_EQ(Emails(*found), std::vector<std::string>{"Ann <ann@example.com>"}) << "the flag created the contact";

  ASSERT_TRUE(c.Store(s.ctx, ann));
  EXPECT_TRUE(*c.GetAlwaysShowImages(s.ctx, ann)) << "storing again keeps the flag";
  ASSERT_TRUE(c.SetAlwaysShowImages(s.ctx, ann, false));
  EXPECT_FALSE(*c.GetAlwaysShowImages(s.ctx, ann));
}

TEST(ContactsCacheTest, StayOnWhenTheFolderCachesAreOff) {
  // With the folder caches off, contacts and avatars must still store and read back.
  testing::Store s(testing::CachesOff());
  ASSERT_TRUE(s.c->ContactsCache->Store(s.ctx, {"Ann", "ann@example.com"}));
  EXPECT_EQ(s.c->ContactsCache->Search(s.ctx, "ann")->size(), 1u);
  ASSERT_TRUE(s.c->AvatarCache->Store(s.ctx, "ann@example.com", std::nullopt, ""));
  EXPECT_TRUE(s.c->AvatarCache->Get(s.ctx, "ann@example.com")->Found);
}

TEST(ContactsCacheTest, FailuresNameTheAddress) {
  testing::Store s;
  // After Close every lease request fails with ErrClosed, whose message follows each method's own
  // prefix; Search adds no prefix.
  ASSERT_TRUE(s.c->Close());
  auto& c = *s.c->ContactsCache;
  Address ann{"Ann", "ann@example.com"};
  EXPECT_EQ(c.Store(s.ctx, ann).error().Message(), "failed to store contact ann@example.com: cache database is closed");
  EXPECT_EQ(c.SetAlwaysShowImages(s.ctx, ann, true).error().Message(),
            "failed to set always show images for contact ann@example.com: cache database is closed");
  EXPECT_EQ(c.GetAlwaysShowImages(s.ctx, ann).error().Message(),
            "failed to get always show images for contact ann@example.com: cache database is closed");
  EXPECT_EQ(c.Search(s.ctx, "x").error().Message(), "cache database is closed");
}

}  // namespace
}  // namespace caches
