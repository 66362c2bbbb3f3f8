/*
 * Unit tests of the untagged-reply readers, and of the extension commands against a scripted
 * server. Each reader is fed one reply through Read; the tests check the parsed fields, which
 * duplicate wins, and error messages by prefix. The command tests check the lines sent, how
 * replies are matched to the pending command, and that requests refused locally send nothing,
 * since any line not in a script makes Finish report it.
 */
#include "imap/imapclient/extensions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "imap/testing/client_testutil.h"
#include "imap/imapclient/select.h"
#include "core/panic.h"

namespace imapclient {
namespace {

using namespace testutil;

// Runs a reader over rest and the line end, which it must leave in place.
template <typename Reader>
auto Read(Reader reader, const std::string& rest) {
  // The reader sees rest followed by CRLF. On success the CRLF must still be next, which shows the
  // reader neither stopped short nor consumed the line end. For example, leftover text before the
  // line end fails ExpectCRLF.
  Input in(rest + "\r\n");
  auto r = reader(in.dec);
  if (r) {
    EXPECT_TRUE(in.dec.ExpectCRLF()) << rest << ": " << in.dec.Err().Message();
  }
  return r;
}

// Only the first want.size() characters are compared, so a message may carry more context after
// the expected prefix. A message shorter than want cannot match.
void ExpectError(const util::Error& err, std::string_view want) {
  EXPECT_EQ(err.Message().substr(0, want.size()), want);
}

TEST(IDReaderTest, Pairs) {
  // The NIL vendor becomes an empty string, the unknown key "x-other" is skipped, and the version
  // arrives as a 3-byte literal.
  auto r = Read(readID, " (\"name\" \"Srv\" \"vendor\" NIL \"os\" \"Linux\" \"x-other\" \"skip\" \"version\" {3}\r\n1.0)");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "Srv");
  EXPECT_EQ(r->OS, "Linux");
  EXPECT_EQ(r->Version, "1.0");
  EXPECT_EQ(r->Vendor, "");

  // NIL yields a default IDData, equal to one with no fields set.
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

// An unquoted key is an atom, not a string; a bare x is not an nstring; and a list is not allowed
// as a value. Each error message nests the context it came from.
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
  // Entry names may be atoms or quoted strings. A NIL value becomes nullopt, and the literal {4}
  // carries the 4 bytes a, CR, LF and b.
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
  // The mailbox name is decoded from modified UTF-7 into UTF-8 bytes.
  auto utf7 = Read(readMetadataResp, "\"Entw&APw-rfe\" (/shared/x \"1\")");
  ASSERT_TRUE(utf7);
  EXPECT_EQ(utf7->Mailbox, "Entw\xc3\xbcrfe");
}

TEST(MetadataReaderTest, EntryList) {
  // Requesting "inbox" yields "INBOX", since that name is matched regardless of case. Bare names
  // without parentheses fill EntryList and leave EntryValues empty.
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

// The panic is thrown as util::Panic, so the test catches it and checks its message, which
// includes the numeric value 2.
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
  // Of the two STORAGE triples, the later one (11 of 512) replaces the earlier one, so only two
  // resources remain.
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

  // The largest int64 value still parses as a number64.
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

// The roots keep their order, and the empty root "" counts as a root. A mailbox with no roots
// after it parses with an empty list. A parenthesised list is not an astring and is refused.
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
  // Identifiers may be quoted. The repeated "owner" takes its later rights, lrs. A mailbox with no
  // pairs gives an empty map, while an identifier without rights fails at the missing blank.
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

// ---- commands against the scripted peer ----

using ::testing::IsEmpty;

TEST(ExtensionCommandTest, EnableAndID) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 ENABLE ID METADATA LITERAL+] ready
    C: T1 ENABLE METADATA UTF8=ACCEPT
    S: * ENABLED METADATA
    S: T1 OK
    C: T2 ID NIL
    S: * ID ("name" "Srv" "vendor" NIL "os" "Linux")
    S: T2 OK
    C: T3 ID ("name" "x" "version" "1")
    S: * ID NIL
    S: T3 OK
    C: T4 ID ("name" {4+}
    C: a
    C: b "support-url" "https://example.org/?q=\"x\"")
    S: T4 NO
  )"));
  // The scripted server expects exactly the lines below, so the refused Enable, which has no
  // script line, must send nothing.
  auto c = Dial(s);
  // Nothing is sent for a capability the client cannot speak.
  auto [none, refused] = c->Enable({"METADATA", "CONDSTORE"})->Wait(util::Ctx());
  EXPECT_EQ(Msg(refused), "imapclient: cannot enable \"CONDSTORE\": not supported");
  EXPECT_EQ(none.Caps.Size(), 0u);

  auto [en, e1] = c->Enable({"METADATA", "UTF8=ACCEPT"})->Wait(util::Ctx());
  EXPECT_EQ(Msg(e1), "ok");
  // UTF8=ACCEPT was asked for, but the server's ENABLED names only METADATA, so only METADATA is
  // reported.
  EXPECT_EQ(en.Caps, (imap::CapSet{"METADATA"}));

  auto [id, e2] = c->ID()->Wait(util::Ctx());
  EXPECT_EQ(Msg(e2), "ok");
  EXPECT_EQ(id.Name, "Srv");
  EXPECT_EQ(id.OS, "Linux");
  EXPECT_EQ(id.Vendor, "");

  imap::IDData mine;
  mine.Name = "x";
  mine.Version = "1";
  // Sending data does not mean the server answers with data: "* ID NIL" gives an empty IDData.
  auto [nil, e3] = c->ID(mine)->Wait(util::Ctx());
  EXPECT_EQ(Msg(e3), "ok");
  EXPECT_EQ(nil, imap::IDData{});

  // Caller text never leaves its string: a line break makes a literal.
  imap::IDData odd;
  odd.Name = "a\r\nb";
  odd.SupportURL = "https://example.org/?q=\"x\"";
  // Because LITERAL+ is advertised, the name with a line break goes out as a non-synchronizing
  // literal, and the quotes inside the URL are escaped. The NO has no text, so the message shows
  // "<unknown>" in its place.
  EXPECT_EQ(Msg(c->ID(odd)->Wait(util::Ctx()).err), "imap: NO <unknown>");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// ENABLED turns on only what the pending ENABLE asked for: an unsolicited
// "* ENABLED UTF8=ACCEPT" once made the client send raw UTF-8 names to a
// server that reads modified UTF-7.
TEST(ExtensionCommandTest, OnlyWhatWasAskedIsEnabled) {
  // An ENABLED seen under NOOP and the extra UTF8=ACCEPT seen under ENABLE METADATA are both
  // ignored. The following EXAMINE must therefore send the name in modified UTF-7. Only after
  // UTF8=ACCEPT is explicitly enabled does the same name go out as raw UTF-8.
  Server s(Script::Parse(
      "S: * OK [CAPABILITY IMAP4rev1 ENABLE METADATA UTF8=ACCEPT LITERAL+] ready\n"
      "C: T1 NOOP\n"
      "S: * ENABLED UTF8=ACCEPT\n"
      "S: T1 OK\n"
      "C: T2 ENABLE METADATA\n"
      "S: * ENABLED METADATA UTF8=ACCEPT\n"
      "S: T2 OK\n"
      "C: T3 EXAMINE \"&ZeVnLIqe-\"\n"
      "S: T3 OK\n"
      "C: T4 ENABLE UTF8=ACCEPT\n"
      "S: * ENABLED UTF8=ACCEPT\n"
      "S: T4 OK\n"
      "C: T5 EXAMINE \"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\"\n"
      "S: T5 OK\n"));
  auto c = Dial(s);
  // ReadOnly makes Select send EXAMINE, the command the script expects.
  imap::SelectOptions ro;
  ro.ReadOnly = true;
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  auto [en, err] = c->Enable({"METADATA"})->Wait(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  EXPECT_EQ(en.Caps, (imap::CapSet{"METADATA"}));
  EXPECT_EQ(Msg(c->Select("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", ro)->Wait(util::Ctx()).err), "ok");
  auto [utf8, err2] = c->Enable({"UTF8=ACCEPT"})->Wait(util::Ctx());
  EXPECT_EQ(Msg(err2), "ok");
  EXPECT_EQ(utf8.Caps, (imap::CapSet{"UTF8=ACCEPT"}));
  EXPECT_EQ(Msg(c->Select("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", ro)->Wait(util::Ctx()).err), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// An empty IDData is sent as "()", which is distinct from the NIL that ID() without data sends.
TEST(ExtensionCommandTest, EmptyIDDataIsAnEmptyList) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 ID] ready
    C: T1 ID ()
    S: T1 OK
  )"));
  auto c = Dial(s);
  EXPECT_EQ(Msg(c->ID(imap::IDData{})->Wait(util::Ctx()).err), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(ExtensionCommandTest, Metadata) {
  // The METADATA reply for Sent is ignored because it names another mailbox. The bare entry name
  // for INBOX goes to the Metadata handler, not to the command's data. The second reply's value
  // arrives as a 12-byte literal.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 METADATA] ready
    C: T1 GETMETADATA (MAXSIZE 1024 DEPTH infinity) INBOX ("/private/comment")
    S: * METADATA Sent ("/private/comment" "not this one")
    S: * METADATA INBOX ("/private/comment" NIL)
    S: * METADATA INBOX /shared/comment
    S: T1 OK
    C: T2 GETMETADATA "" ("/shared/admin" "/shared/comment")
    S: * METADATA "" ("/shared/admin" {12}
    S: mailto:a@b.c "/shared/comment" "hi")
    S: T2 OK
    C: T3 SETMETADATA INBOX ("/private/comment" "note" "/shared/x" NIL)
    S: T3 NO [TOOMANY] too many
  )"));
  std::vector<std::string> notices;
  Options o;
  o.UnilateralDataHandler.Metadata = [&](const std::string& mailbox, const std::vector<std::string>& entries) {
    for (const auto& e : entries) notices.push_back(mailbox + " " + e);
  };
  auto c = Dial(s, o);
  GetMetadataOptions opts;
  opts.MaxSize = 1024;
  opts.Depth = GetMetadataDepth::Infinity;
  // The request names "inbox", but the script shows INBOX on the wire, and replies for INBOX are
  // the ones matched.
  auto [d1, e1] = c->GetMetadata("inbox", {"/private/comment"}, opts)->Wait(util::Ctx());
  EXPECT_EQ(Msg(e1), "ok");
  EXPECT_EQ(d1.Mailbox, "INBOX");
  EXPECT_EQ(d1.Entries, (MetadataEntries{{"/private/comment", std::nullopt}}));
  EXPECT_EQ(notices, (std::vector<std::string>{"INBOX /shared/comment"}));

  // Depth 0 and no MaxSize: no option list at all.
  GetMetadataOptions defaults;
  auto [d2, e2] = c->GetMetadata("", {"/shared/admin", "/shared/comment"}, defaults)->Wait(util::Ctx());
  EXPECT_EQ(Msg(e2), "ok");
  EXPECT_EQ(d2.Entries, (MetadataEntries{{"/shared/admin", "mailto:a@b.c"}, {"/shared/comment", "hi"}}));

  // MetadataEntries is a sorted map, so "/private/comment" goes out before "/shared/x" although
  // the initializer lists "/shared/x" first.
  MetadataEntries set = {{"/shared/x", std::nullopt}, {"/private/comment", "note"}};
  EXPECT_EQ(Msg(c->SetMetadata("INBOX", set)->Wait(util::Ctx())), "imap: NO [TOOMANY] too many");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// GetMetadata panics on depth 5 before writing anything. The following NOOP therefore takes tag T1
// and matches the script.
TEST(ExtensionCommandTest, UnknownDepthPanicsBeforeWriting) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 METADATA] ready
    C: T1 NOOP
    S: T1 OK
  )"));
  auto c = Dial(s);
  GetMetadataOptions bad;
  bad.Depth = GetMetadataDepth(5);
  EXPECT_THROW(c->GetMetadata("INBOX", {"/a"}, bad), util::Panic);
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// The QUOTA for "other" is dropped because QUOTAROOT listed only "", leaving one record. The
// resource map is sorted, so SETQUOTA sends MESSAGE before STORAGE whatever order the caller wrote
// them in.
TEST(ExtensionCommandTest, Quota) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 QUOTA QUOTA=RES-STORAGE] ready
    C: T1 GETQUOTAROOT INBOX
    S: * QUOTAROOT INBOX ""
    S: * QUOTA "" (STORAGE 10 512)
    S: * QUOTA "other" (STORAGE 1 2)
    S: T1 OK
    C: T2 GETQUOTA "User quota"
    S: * QUOTA "User quota" (STORAGE 3 1024 MESSAGE 2 100)
    S: T2 OK
    C: T3 SETQUOTA "" (MESSAGE 50 STORAGE 512)
    S: T3 OK
  )"));
  auto c = Dial(s);
  auto [roots, e1] = c->GetQuotaRoot("INBOX")->Wait(util::Ctx());
  EXPECT_EQ(Msg(e1), "ok");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].Root, "");
  EXPECT_EQ(roots[0].Resources, (std::map<imap::QuotaResourceType, QuotaResourceData>{{"STORAGE", {10, 512}}}));

  auto [q, e2] = c->GetQuota("User quota")->Wait(util::Ctx());
  EXPECT_EQ(Msg(e2), "ok");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Resources.at("MESSAGE"), (QuotaResourceData{2, 100}));

  EXPECT_EQ(Msg(c->SetQuota("", {{"STORAGE", 512}, {"MESSAGE", 50}})->Wait(util::Ctx())), "ok");
  // A resource name that is no atom is refused before anything is sent.
  EXPECT_EQ(Msg(c->SetQuota("", {{"STORAGE 1) (X", 1}})->Wait(util::Ctx())), "imapclient: invalid quota resource \"STORAGE 1) (X\"");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(ExtensionCommandTest, ACL) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 ACL RIGHTS=texk] ready
    C: T1 SETACL INBOX "user1" "+lr"
    S: T1 OK
    C: T2 SETACL INBOX "user1" "lr"
    S: T2 OK
    C: T3 SETACL INBOX "user1" "-w"
    S: T3 NO [NOPERM] no
    C: T4 MYRIGHTS INBOX
    S: * MYRIGHTS INBOX lrswipkxtecda
    S: T4 OK
    C: T5 GETACL INBOX
    S: * ACL INBOX owner lrswipkxtecda user1 lr
    S: T5 OK
  )"));
  auto c = Dial(s);
  // The mode character becomes a prefix on the rights string, '+' or '-'; 0 sends the rights bare.
  // The identifier is always sent quoted.
  EXPECT_EQ(Msg(c->SetACL("INBOX", "user1", '+', imap::RightSet("lr"))->Wait(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->SetACL("INBOX", "user1", 0, imap::RightSet("lr"))->Wait(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->SetACL("INBOX", "user1", '-', imap::RightSet("w"))->Wait(util::Ctx())), "imap: NO [NOPERM] no");
  auto [mine, e1] = c->MyRights("INBOX")->Wait(util::Ctx());
  EXPECT_EQ(Msg(e1), "ok");
  EXPECT_EQ(mine.Mailbox, "INBOX");
  EXPECT_TRUE(mine.Rights.Equal(imap::RightSet("lrswipkxtecda")));
  auto [acl, e2] = c->GetACL("INBOX")->Wait(util::Ctx());
  EXPECT_EQ(Msg(e2), "ok");
  EXPECT_EQ(acl.Rights.at("user1").String(), "lr");
  EXPECT_EQ(acl.Rights.at("owner").String(), "lrswipkxtecda");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// The malformed QUOTA reply ends the connection. Wait returns the reader's nested error under "the
// server's reply was refused" and no quota data.
TEST(ExtensionCommandTest, BadReplyEndsTheConnection) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 QUOTA] ready
    C: T1 GETQUOTA ""
    S: * QUOTA "" (STORAGE x 1)
    S: T1 OK
  )"));
  auto c = Dial(s);
  auto [q, e] = c->GetQuota("")->Wait(util::Ctx());
  EXPECT_EQ(Msg(e), "imapclient: the server's reply was refused: in response-data: in quota-response: in quota-resource: imapwire: expected number64, got \"x\"");
  EXPECT_FALSE(q);
  s.Finish();
}

}  // namespace
}  // namespace imapclient
