#include "internal/caches/email_codec.h"

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"

namespace caches {
namespace {

TEST(EmailCodecTest, EveryFieldRoundTrips) {
  std::vector<types::Email> cases;
  cases.push_back(testing::FullEmail("a", "INBOX", 4294967295u, "<m@x>"));
  cases.push_back(types::Email{});  // every list absent, no date
  types::Email empties;
  empties.Flags.emplace();
  empties.From.emplace();
  empties.References.emplace();
  empties.Parts.emplace();
  empties.PartHTML = types::BodyPart{};  // present with an absent path
  empties.Date = imap::DateTime::At(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(-1)),
                                    -12 * 3600);
  cases.push_back(empties);
  for (const auto& e : cases) {
    auto back = DecodeEmail(EncodeEmail(e));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, e);
  }
}

TEST(EmailCodecTest, DamagedBlobsAreRefused) {
  std::string good = EncodeEmail(testing::FullEmail("a", "INBOX", 7, "<m@x>"));
  EXPECT_EQ(DecodeEmail("").error().Message(), "at byte 0: unexpected end");
  EXPECT_EQ(DecodeEmail(std::string("\x02", 1) + good.substr(1)).error().Message(), "unknown email format 2");
  EXPECT_EQ(DecodeEmail(good + "x").error().Message(), fmt::format("at byte {}: trailing bytes", good.size()));
  // Every shorter prefix fails cleanly.
  for (size_t n = 0; n < good.size(); n++) EXPECT_FALSE(DecodeEmail(good.substr(0, n))) << n;
  // So does every single flipped byte, or it decodes to something else
  // without reading out of bounds (the sanitizers watch).
  for (size_t i = 1; i < good.size(); i++) {
    std::string b = good;
    b[i] = char(b[i] ^ 0xff);
    (void)DecodeEmail(b);
  }
}

}  // namespace
}  // namespace caches
