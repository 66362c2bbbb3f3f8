#include "imap/imapclient/extensions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imap/imapclient/wire_testutil.h"
#include "internal/util/panic.h"

namespace imapclient {
namespace {

using testutil::Input;

// Runs a reader over rest and the line end, which it must leave in place.
template <typename Reader>
auto Read(Reader reader, const std::string& rest) {
  Input in(rest + "\r\n");
  auto r = reader(in.dec);
  if (r) {
    EXPECT_TRUE(in.dec.ExpectCRLF()) << rest << ": " << in.dec.Err().Message();
  }
  return r;
}

void ExpectError(const util::Error& err, std::string_view want) {
  EXPECT_EQ(err.Message().substr(0, want.size()), want);
}

TEST(IDReaderTest, Pairs) {
  auto r = Read(readID, " (\"name\" \"Srv\" \"vendor\" NIL \"os\" \"Linux\" \"x-other\" \"skip\" \"version\" {3}\r\n1.0)");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "Srv");
  EXPECT_EQ(r->OS, "Linux");
  EXPECT_EQ(r->Version, "1.0");
  EXPECT_EQ(r->Vendor, "");

  auto nil = Read(readID, " NIL");
  ASSERT_TRUE(nil);
  EXPECT_EQ(*nil, imap::IDData{});

  // An empty key does not count: the string after it is the key.
  auto empty_key = Read(readID, " (\"\" \"name\" \"Dovecot\" \"support-url\" \"https://x\")");
  ASSERT_TRUE(empty_key);
  EXPECT_EQ(empty_key->Name, "Dovecot");
  EXPECT_EQ(empty_key->SupportURL, "https://x");

  // Keys are compared exactly.
  auto upper = Read(readID, " (\"NAME\" \"x\")");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->Name, "");
}

TEST(IDReaderTest, Errors) {
  struct Case {
    const char* rest;
    const char* want;
  } cases[] = {
      {" (name \"x\")", "in id: in id key-val list: imapwire: expected string, got \"n\""},
      {" (\"name\" x)", "in id: in id key-val list: imapwire: expected nstring"},
      {" (\"name\" (\"x\"))", "in id: in id key-val list: imapwire: expected string"},
      {" FOO", "in id: imapwire: expected NIL"},
  };
  for (const auto& c : cases) {
    auto r = Read(readID, c.rest);
    ASSERT_FALSE(r) << c.rest;
    ExpectError(r.error(), c.want);
  }
}

TEST(MetadataReaderTest, Values) {
  auto r = Read(readMetadataResp, "INBOX (/private/comment NIL \"/shared/comment\" \"hi\" /shared/x {4}\r\na\r\nb)");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Mailbox, "INBOX");
  EXPECT_TRUE(r->EntryList.empty());
  MetadataEntries want = {{"/private/comment", std::nullopt}, {"/shared/comment", "hi"}, {"/shared/x", "a\r\nb"}};
  EXPECT_EQ(r->EntryValues, want);

  // The mailbox name is decoded; the server's own entries name "".
  auto server = Read(readMetadataResp, "\"\" (/shared/admin \"mailto:a@b\")");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Mailbox, "");
  auto utf7 = Read(readMetadataResp, "\"Entw&APw-rfe\" (/shared/x \"1\")");
  ASSERT_TRUE(utf7);
  EXPECT_EQ(utf7->Mailbox, "Entw\xc3\xbcrfe");
}

TEST(MetadataReaderTest, EntryList) {
  auto r = Read(readMetadataResp, "inbox /shared/comment \"/private/x\"");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Mailbox, "INBOX");
  EXPECT_EQ(r->EntryList, (std::vector<std::string>{"/shared/comment", "/private/x"}));
  EXPECT_TRUE(r->EntryValues.empty());
}

TEST(MetadataReaderTest, Errors) {
  struct Case {
    const char* rest;
    const char* want;
  } cases[] = {
      {"INBOX (/a (1))", "in metadata-resp: imapwire: expected atom"},
      {"INBOX (/a)", "in metadata-resp: imapwire: expected SP"},
      {"INBOX", "in metadata-resp: imapwire: expected SP"},
      {"INBOX ", "in metadata-resp: imapwire: expected SP"},
      {"INBOX )", "in metadata-resp: imapwire: expected ASTRING"},
  };
  for (const auto& c : cases) {
    auto r = Read(readMetadataResp, c.rest);
    ASSERT_FALSE(r) << c.rest;
    ExpectError(r.error(), c.want);
  }
}

TEST(MetadataDepthTest, String) {
  EXPECT_EQ(String(GetMetadataDepth::Zero), "0");
  EXPECT_EQ(String(GetMetadataDepth::One), "1");
  EXPECT_EQ(String(GetMetadataDepth::Infinity), "infinity");
  try {
    (void)String(GetMetadataDepth(2));
    FAIL() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_EQ(p.Message(), "imapclient: unknown GETMETADATA depth 2");
  }
}

TEST(QuotaReaderTest, Quota) {
  auto r = Read(readQuotaResponse, "\"\" (STORAGE 10 512 MESSAGE 3 1000 STORAGE 11 512)");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Root, "");
  ASSERT_EQ(r->Resources.size(), 2u);
  EXPECT_EQ(r->Resources["STORAGE"], (QuotaResourceData{11, 512}));  // the later one wins
  EXPECT_EQ(r->Resources["MESSAGE"], (QuotaResourceData{3, 1000}));

  auto empty = Read(readQuotaResponse, "\"User quota\" ()");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Root, "User quota");
  EXPECT_TRUE(empty->Resources.empty());

  auto big = Read(readQuotaResponse, "r (STORAGE 9223372036854775807 0)");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Resources["STORAGE"].Usage, INT64_MAX);
}

TEST(QuotaReaderTest, QuotaErrors) {
  struct Case {
    const char* rest;
    const char* want;
  } cases[] = {
      {"\"\" (STORAGE x 1)", "in quota-response: in quota-resource: imapwire: expected number64, got \"x\""},
      {"\"\" (STORAGE 1)", "in quota-response: in quota-resource: imapwire: expected SP"},
      {"\"\" STORAGE", "in quota-response: imapwire: expected (, got \"S\""},
      {"\"\"", "in quota-response: imapwire: expected SP"},
  };
  for (const auto& c : cases) {
    auto r = Read(readQuotaResponse, c.rest);
    ASSERT_FALSE(r) << c.rest;
    ExpectError(r.error(), c.want);
  }
}

TEST(QuotaReaderTest, QuotaRoot) {
  auto r = Read(readQuotaRoot, "INBOX \"\" \"User quota\"");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Mailbox, "INBOX");
  EXPECT_EQ(r->Roots, (std::vector<std::string>{"", "User quota"}));

  auto none = Read(readQuotaRoot, "Sent");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Roots.empty());

  auto bad = Read(readQuotaRoot, "INBOX (x)");
  ASSERT_FALSE(bad);
  ExpectError(bad.error(), "in quotaroot-response: imapwire: expected ASTRING");
}

TEST(ACLReaderTest, MyRights) {
  auto r = Read(readMyRights, "INBOX lrswipkxtecda");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Mailbox, "INBOX");
  EXPECT_EQ(r->Rights.String(), "lrswipkxtecda");

  auto bad = Read(readMyRights, "INBOX");
  ASSERT_FALSE(bad);
  ExpectError(bad.error(), "in myrights-response: imapwire: expected SP");
}

TEST(ACLReaderTest, GetACL) {
  auto r = Read(readGetACL, "Work owner lrswipkxtecda \"user1\" lr owner lrs");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Mailbox, "Work");
  ASSERT_EQ(r->Rights.size(), 2u);
  EXPECT_EQ(r->Rights["owner"].String(), "lrs");  // the later pair wins
  EXPECT_EQ(r->Rights["user1"].String(), "lr");

  auto none = Read(readGetACL, "Work");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Rights.empty());

  auto bad = Read(readGetACL, "Work owner");
  ASSERT_FALSE(bad);
  ExpectError(bad.error(), "in getacl-response: imapwire: expected SP");
}

}  // namespace
}  // namespace imapclient
