/*
 * Tests the shared readers on testutil::Input, which hands the decoder one byte per read, so a
 * reader cannot depend on how its input is split. Each input ends with a blank or ")" so that the
 * final atom has a terminator.
 */
#include "imap/internal/readers.h"

#include <gtest/gtest.h>

#include "imap/internal/imapwire/wire_testutil.h"

namespace imap::internal {
namespace {

using imapwire::testutil::Input;

TEST(ReadersTest, Flags) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\\SEEN ", "\\Seen"},   {"$junk ", "$Junk"},       {"\\* ", "\\*"},          {"custom ", "custom"},
      {"$MDNSENT ", "$MDNSent"}, {"\\Recent ", "\\Recent"}, {"$important)", "$Important"},
  };
  for (const auto& c : cases) {
    Input in(c.in);
    auto f = ExpectFlag(in.dec);
    ASSERT_TRUE(f.has_value()) << c.in;
    EXPECT_EQ(*f, c.want);
  }
  // "(" cannot start an atom after the backslash. The decoder's error is wrapped with "in flag".
  Input bad("\\(");
  auto f = ExpectFlag(bad.dec);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "in flag: imapwire: expected atom, got \"(\"");
}

TEST(ReadersTest, MailboxAttrs) {
  // Known attributes are canonicalized, and the unknown "\X-Custom" keeps its spelling.
  Input in("(\\haschildren \\flagged \\NOSELECT \\X-Custom) ");
  auto attrs = ExpectMailboxAttrList(in.dec);
  ASSERT_TRUE(attrs.has_value()) << attrs.error().Message();
  EXPECT_EQ(*attrs, (std::vector<MailboxAttr>{"\\HasChildren", "\\Flagged", "\\Noselect", "\\X-Custom"}));
}

TEST(ReadersTest, FlagLists) {
  // Three lists are read in turn: one with a blank right after "(", an empty one, and one with a
  // doubled blank between items.
  Input in("( \\Seen \\Deleted) () (\\Seen  \\Draft) ");
  auto flags = ExpectFlagList(in.dec);
  ASSERT_TRUE(flags.has_value()) << flags.error().Message();
  EXPECT_EQ(*flags, (std::vector<Flag>{"\\Seen", "\\Deleted"}));
  ASSERT_TRUE(in.dec.SP());
  flags = ExpectFlagList(in.dec);
  ASSERT_TRUE(flags.has_value());
  EXPECT_TRUE(flags->empty());
  ASSERT_TRUE(in.dec.SP());
  flags = ExpectFlagList(in.dec);
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(flags->size(), 2u);
}

TEST(ReadersTest, Caps) {
  // "auth=plain" is upper-cased on reading, so CapSet reports PLAIN as an auth mechanism.
  Input in("imap4REV2 auth=plain IMAP4rev1 literal+ ");
  CapSet caps;
  for (int i = 0; i < 4; ++i) {
    auto c = ExpectCap(in.dec);
    ASSERT_TRUE(c.has_value());
    caps.Add(*c);
    in.dec.SP();
  }
  EXPECT_TRUE(caps.Contains("IMAP4rev2"));
  EXPECT_TRUE(caps.Contains("IMAP4rev1"));
  EXPECT_TRUE(caps.Contains("LITERAL+"));
  EXPECT_EQ(caps.AuthMechanisms(), (std::vector<std::string>{"PLAIN"}));
}

TEST(ReadersTest, DateTimes) {
  using namespace std::chrono;
  struct Case {
    const char* in;
    sys_time<nanoseconds> utc;
    int offset;
  } ok[] = {
      {"\" 7-Mar-2024 09:05:00 +0100\"", sys_days(2024y / 3 / 7) + 8h + 5min, 3600},
      {"\"17-Jul-1996 02:44:25 -0700\"", sys_days(1996y / 7 / 17) + 9h + 44min + 25s, -25200},
      {"\"7-mar-2024 09:05:00 +0000\"", sys_days(2024y / 3 / 7) + 9h + 5min, 0},
      {"\"29-Feb-2024 23:59:59 +0530\"", sys_days(2024y / 2 / 29) + 18h + 29min + 59s, 19800},
  };
  for (const auto& c : ok) {
    Input in(std::string(c.in) + " ");
    auto t = ExpectDateTime(in.dec);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Time, c.utc) << c.in;
    EXPECT_EQ(t->Offset, c.offset);
  }
  // Each case fails a different check: day out of range, unknown month, two-digit year, hour 24,
  // missing zone, trailing text, one-digit hour, and a year before 1678.
  const char* bad[] = {
      "\"31-Feb-2024 10:00:00 +0000\"", "\"7-Mrz-2024 10:00:00 +0000\"", "\"7-Mar-24 10:00:00 +0000\"",
      "\"7-Mar-2024 24:00:00 +0000\"",  "\"7-Mar-2024 10:00:00\"",       "\"7-Mar-2024 10:00:00 +0000 x\"",
      "\"7-Mar-2024 1:00:00 +0000\"",   "\"7-Mar-1500 10:00:00 +0000\"",
  };
  for (const char* c : bad) {
    Input in(std::string(c) + " ");
    auto t = DecodeDateTime(in.dec);
    ASSERT_FALSE(t.has_value()) << c;
    EXPECT_TRUE(t.error().Message().starts_with("in date-time: ")) << t.error().Message();
  }
  // Not a quoted string: nothing consumed, the zero time.
  Input none("NIL ");
  auto t = DecodeDateTime(none.dec);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->IsZero());
  std::string atom;
  EXPECT_TRUE(none.dec.Atom(&atom));
  EXPECT_EQ(atom, "NIL");

  Input missing("NIL ");
  auto m = ExpectDateTime(missing.dec);
  ASSERT_FALSE(m.has_value());
  // ExpectDateTime reports the first byte that is not a quoted string.
  EXPECT_EQ(m.error().Message(), "imapwire: expected date-time, got \"N\"");
}

}  // namespace
}  // namespace imap::internal
