/*
 * Checks that the installed list and a small text list give the expected registrable domains, and
 * that the whole-list check and Load reject cut, missing and empty input.
 */
#include "internal/emails/autoconfig/psl.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/tempdir.h"

namespace emails {
namespace {

TEST(PublicSuffixList, SystemListFindsRegistrableDomains) {
  auto psl = PublicSuffixList::Load(std::string(kSystemPublicSuffixList));
  ASSERT_TRUE(psl) << psl.error().Message();
  struct {
    std::string host;
    std::optional<std::string> want;
  } cases[] = {
      {"mail.example.co.uk", "example.co.uk"},
      {"IMAP.Example.COM", "example.com"},
      {"example.com", "example.com"},
      {"co.uk", std::nullopt},
      {"com", std::nullopt},
      {"", std::nullopt},
  };
  // A public suffix, a bare top-level label and the empty host all expect nullopt; mixed case
  // comes back lower-case.
  for (const auto& c : cases) EXPECT_EQ((*psl)->RegistrableDomain(c.host), c.want) << c.host;
}

TEST(PublicSuffixList, TextListAndItsChecks) {
  testsupport::TempDir tmp;
  std::string list = "// ===BEGIN ICANN DOMAINS===\ncom\nexample\n// ===END ICANN DOMAINS===\n";
  std::ofstream(tmp.File("list.dat")) << list;
  auto psl = PublicSuffixList::Load(tmp.File("list.dat"));
  ASSERT_TRUE(psl) << psl.error().Message();
  // "example" is listed as a suffix, so one label more than it is kept.
  EXPECT_EQ((*psl)->RegistrableDomain("a.b.example"), "b.example");
  EXPECT_TRUE(IsWholePublicSuffixList(list));
  // The first half of the list lacks the END marker.
  EXPECT_FALSE(IsWholePublicSuffixList(list.substr(0, list.size() / 2)));
  EXPECT_FALSE(PublicSuffixList::Load(tmp.File("missing.dat")));
  std::ofstream(tmp.File("empty.dat")).flush();
  EXPECT_FALSE(PublicSuffixList::Load(tmp.File("empty.dat")));
}

}  // namespace
}  // namespace emails
