/*
 * Checks the avatar cache's three states per address (never looked up, stored with an image,
 * stored as having none), then replacement, deletion and exact-case keys.
 */
#include "internal/caches/avatars.h"

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"

namespace caches {
namespace {

TEST(AvatarCacheTest, ImagesAndTheFindingOfNone) {
  testing::Store s;
  auto& c = *s.c->AvatarCache;

  // An address that was never stored reads as not found, with no data, and is not an error.
  auto never = c.Get(s.ctx, "ann@example.com");
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->Found);
  EXPECT_FALSE(never->Data.has_value());

  std::string png("\x89PNG\0\x01", 6);
  ASSERT_TRUE(c.Store(s.ctx, "ann@example.com", png, "image/png"));
  // A null data with an empty type is what records that this address has no avatar.
  ASSERT_TRUE(c.Store(s.ctx, "bob@example.com", std::nullopt, ""));

  auto ann = c.Get(s.ctx, "ann@example.com");
  ASSERT_TRUE(ann);
  EXPECT_TRUE(ann->Found);
  EXPECT_EQ(ann->Data, png);
  EXPECT_EQ(ann->ContentType, "image/png");

  auto bob = c.Get(s.ctx, "bob@example.com");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(bob->Found) << "no avatar is a cached finding";
  EXPECT_FALSE(bob->Data.has_value());
  EXPECT_EQ(bob->ContentType, "");

  EXPECT_FALSE(c.Get(s.ctx, "ANN@example.com")->Found) << "addresses are keys as given, no case folding";

  // Replacing overwrites; the size column follows the bytes.
  ASSERT_TRUE(c.Store(s.ctx, "bob@example.com", std::string_view("gif"), "image/gif"));
  EXPECT_EQ(c.Get(s.ctx, "bob@example.com")->Data, "gif");
  ASSERT_TRUE(c.Delete(s.ctx, "ann@example.com"));
  EXPECT_FALSE(c.Get(s.ctx, "ann@example.com")->Found);
  // After closing, the file is queried directly: only bob's row remains, and its data_size is 3,
  // the byte count of "gif".
  ASSERT_TRUE(s.c->Close());
  const std::string db = s.dir.File("caches.db");
  EXPECT_EQ(testing::QueryInt(db, "SELECT data_size FROM email_avatars WHERE email = 'bob@example.com'"), 3);
  EXPECT_EQ(testing::QueryInt(db, "SELECT count(*) FROM email_avatars"), 1);
}

}  // namespace
}  // namespace caches
