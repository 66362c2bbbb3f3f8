/*
 * Tests normalizeHostName against names it must accept or refuse, and tests PublicSuffixList
 * against the system's list and against a small list loaded from a file.
 */
#include "internal/emails/autoconfig/autoconfig_domain.h"
#include "internal/emails/autoconfig/psl.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/tempdir.h"

namespace emails {
namespace {

TEST(HostName, NormalisedOrRefused) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  // The refused cases cover every character that could end a host inside a URL or inject a header
  // line, plus the label limit at 63 versus 64 characters.
  const Case cases[] = {
      {"Example.COM", "example.com"},
      {"mx1.mail-in.example.co.uk", "mx1.mail-in.example.co.uk"},
      {"_dmarc.example.com", "_dmarc.example.com"},
      {"localhost", "localhost"},
      {"münchen.de", "xn--mnchen-3ya.de"},
      {"MÜNCHEN.de", "xn--mnchen-3ya.de"},
      // Anything that would change what the URL or query means.
      {"example.com/evil", ""},
      {"evil.com?x=", ""},
      {"evil.com#", ""},
      {"user@evil.com", ""},
      {"evil.com:8080", ""},
      {"evil.com%2f", ""},
      {"a b.com", ""},
      {"evil.com\r\nHost: x", ""},
      {std::string("a\0b.com", 7), ""},
      {"", ""},
      {".", ""},
      {"example.com.", ""},  // the caller drops an MX name's dot
      {"a..b", ""},
      {"-a.com", ""},
      {"a-.com", ""},
      {std::string(64, 'a') + ".com", ""},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      {"1.2.3.4", ""},
      {"[::1]", ""},
      {"\xff\xfe.com", ""},
  };
  // 64 labels of "abc." (256 characters) plus "com" give 259 characters: over the 253 limit while
  // every label stays valid.
  std::string long_name;
  for (int i = 0; i < 64; ++i) long_name += "abc.";
  long_name += "com";  // 259 characters
  EXPECT_FALSE(normalizeHostName(long_name));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = normalizeHostName(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      // Only the "invalid host name" prefix is checked, not the particular reason.
      EXPECT_NE(got.error().Message().find("invalid host name"), std::string::npos);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PublicSuffix, DebiansListGivesRegistrableDomains) {
  // Needs the system's list to be installed; without it the test stops at this assert.
  auto list = emails::PublicSuffixList::System();
  ASSERT_TRUE(list) << list.error().Message();
  struct Case {
    std::string host, want;  // want empty: none
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"imap.mail.example.com", "example.com"},
      {"mx.example.co.uk", "example.co.uk"},
      {"aspmx.l.google.com", "google.com"},
      {"example-com.mail.protection.outlook.com", "outlook.com"},
      {"mail.example.unknowntld", "example.unknowntld"},  // unlisted suffixes count as one label
      {"com", ""},
      {"co.uk", ""},
      {"localhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = (*list)->RegistrableDomain(c.host);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PublicSuffix, CachedFileFirstThenDebiansList) {
  testsupport::TempDir dir;
  std::string file = dir.File("public_suffix_list.dat");
  // The only ICANN suffix in this list is "example", so a registrable domain is one label under
  // it.
  std::ofstream(file) << "// a private list\n"
                         "// ===BEGIN ICANN DOMAINS===\n"
                         "example\n"
                         "// ===END ICANN DOMAINS===\n";
  auto cached = emails::PublicSuffixList::Load(file);
  ASSERT_TRUE(cached) << cached.error().Message();
  auto r = (*cached)->RegistrableDomain("mail.corp.example");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "corp.example");

  // A missing file is an error, not an empty list.
  EXPECT_FALSE(emails::PublicSuffixList::Load(dir.File("missing.dat")));
}

}  // namespace
}  // namespace emails
