#include "internal/caches/email_codec.h"

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"
#include "internal/types/sample_test.h"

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
  empties.PartHTML = types::BodyPart{};  // present with an absent path and charset
  empties.PartText = types::BodyPart{.Charset = ""};
  empties.Date = imap::DateTime::At(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(-1)),
                                    -12 * 3600);
  cases.push_back(empties);
  for (const auto& e : cases) {
    auto back = DecodeEmail(EncodeEmail(e));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, e);
  }
}

// The codec keeps its own field list: a field added to the record but not to
// the codec comes back at its default and fails here. The sample fills every
// field the record's JSONFields names, and FolderName, the one field the
// cache keeps that JSON does not.
TEST(EmailCodecTest, NoFieldIsForgotten) {
  types::Email e = types::testing::Sample<types::Email>();
  e.FolderName = "FolderName";
  auto back = DecodeEmail(EncodeEmail(e));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(types::ToJSON(*back), types::ToJSON(e));  // names the field that differs
  EXPECT_EQ(back->FolderName, e.FolderName);
  EXPECT_EQ(*back, e);
}

TEST(EmailCodecTest, DamagedBlobsAreRefused) {
  std::string good = EncodeEmail(testing::FullEmail("a", "INBOX", 7, "<m@x>"));
  EXPECT_EQ(DecodeEmail("").error().Message(), "at byte 0: unexpected end");
  EXPECT_EQ(DecodeEmail(std::string("\x04", 1) + good.substr(1)).error().Message(), "unknown email format 4");
  // A record of the first format has no charsets, one of the second may
  // hold an attached file as its body: they are fetched again.
  EXPECT_EQ(DecodeEmail(std::string("\x01", 1) + good.substr(1)).error().Message(), "unknown email format 1");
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
