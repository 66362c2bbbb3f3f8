/*
 * Tests how search criteria are written as IMAP search keys and how SEARCH, ESEARCH, SORT and
 * THREAD replies are read, first through the bare writer and reader functions and then through
 * whole commands run against a scripted server. The helpers At, Keys, Search, ESearch and Threads
 * wrap a single call to these functions. The command tests check several things: each tagged reply
 * reaches its own command, repeated replies are merged, the charset depends on the server's
 * capabilities, and arguments that fail validation are never sent.
 */
#include "imap/imapclient/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/testing/client_testutil.h"
#include "imap/imapclient/extensions.h"

namespace imapclient {
namespace {

using namespace std::chrono;
using namespace testutil;

// Builds a date-time whose wall clock at the given offset reads y-m-d hour:00. For example,
// At(2024, 3, 7, 0, 1) is 2024-03-06 23:00 UTC carried with offset +3600 s. Its calendar date at
// its own offset is therefore still 7 March.
imap::DateTime At(int y, unsigned m, unsigned d, int hour, int offset_hours) {
  // hour is the wall-clock hour at the offset.
  auto local = sys_days(year(y) / month(m) / day(d)) + hours(hour);
  // Subtracting the offset converts local time to the UTC instant. A negative offset such as -8
  // adds 8 hours instead.
  return imap::DateTime::At(local - hours(offset_hours), offset_hours * 3600);
}

// Encodes one criteria value with LITERAL+ enabled and returns the text produced. Any error the
// encoder records fails the calling test.
std::string Keys(const imap::SearchCriteria& c) {
  Output out;
  out.enc.LiteralPlus = true;
  writeSearchKey(out.enc, c);
  EXPECT_FALSE(out.enc.Err()) << out.enc.Err().Message();
  return out.Written();
}

TEST(SearchKeyTest, Keys) {
  struct Case {
    const char* name;
    imap::SearchCriteria c;
    std::string want;
  };
  std::vector<Case> cases;
  // The fill callback fills in a fresh criteria value, so each case starts from all-empty fields.
  auto add = [&](const char* name, std::string want, auto fill) {
    imap::SearchCriteria c;
    fill(c);
    cases.push_back({name, std::move(c), std::move(want)});
  };
  // Criteria with no field set are written as ALL.
  add("empty", "ALL", [](auto&) {});
  add("not empty", "NOT (ALL)", [](auto& c) { c.Not = {imap::SearchCriteria{}}; });
  // AddRange(7, 0) is written as 7:*, with 0 standing for the star. SearchRes() is written as $.
  // Every set given in UID becomes its own UID key.
  add("sets", "1:3,5 UID 7:* UID $", [](auto& c) {
    imap::SeqSet s;
    s.AddRange(1, 3);
    s.AddNum(5);
    imap::UIDSet u;
    u.AddRange(7, 0);
    c.SeqNum = {s};
    c.UID = {u, imap::UIDSet::SearchRes()};
  });
  // Since and Before at midnight one day apart, at the same +1 offset, are merged into a single ON
  // key.
  add("on", "ON \"7-Mar-2024\"", [](auto& c) {
    c.Since = At(2024, 3, 7, 0, 1);
    c.Before = At(2024, 3, 8, 0, 1);
  });
  // Here Before falls at 01:00, 25 hours after Since, so the pair is not merged. Each key is
  // written with its date only.
  add("since before", "SINCE \"7-Mar-2024\" BEFORE \"8-Mar-2024\"", [](auto& c) {
    c.Since = At(2024, 3, 7, 0, 0);
    c.Before = At(2024, 3, 8, 1, 0);
  });
  // The date is the one at the date-time's own offset, not in UTC.
  add("own zone", "SENTSINCE \"1-Jan-2025\"", [](auto& c) { c.SentSince = At(2025, 1, 1, 0, 5); });
  // Offset -8 puts the instant at 2024-02-29 08:00 UTC. The leap day is kept, and the pair is
  // merged into SENTON.
  add("senton", "SENTON \"29-Feb-2024\"", [](auto& c) {
    c.SentSince = At(2024, 2, 29, 0, -8);
    c.SentBefore = At(2024, 3, 1, 0, -8);
  });
  // The 23:00 time of day is dropped, so only the date 1-Dec-2001 is written.
  add("sentbefore", "SENTBEFORE \"1-Dec-2001\"", [](auto& c) { c.SentBefore = At(2001, 12, 1, 23, 0); });
  // Header names that have their own search key (subject, From) match in any case and become that
  // key. Any other name, such as List-Id, becomes HEADER name value. The given order is kept.
  add("headers", "SUBJECT \"hi\" HEADER \"List-Id\" \"<x.y>\" FROM \"a@b\"", [](auto& c) {
    c.Header = {{"subject", "hi"}, {"List-Id", "<x.y>"}, {"From", "a@b"}};
  });
  add("body text", "BODY \"b\" TEXT \"t\"", [](auto& c) {
    c.Body = {"b"};
    c.Text = {"t"};
  });
  // Only the exact system-flag spelling maps to a key such as SEEN. \seen in a different case is
  // written as a KEYWORD, and the same rule maps negated flags to UNSEEN, UNKEYWORD and UNDRAFT.
  add("flags", "SEEN KEYWORD $Junk KEYWORD \\seen UNSEEN UNKEYWORD $Junk UNDRAFT", [](auto& c) {
    c.Flag = {"\\Seen", "$Junk", "\\seen"};
    c.NotFlag = {"\\Seen", "$Junk", "\\Draft"};
  });
  // 4294967296 is 2^32, one more than a 32-bit value can hold. Sizes are written in full.
  add("sizes", "LARGER 10 SMALLER 4294967296", [](auto& c) {
    c.Larger = 10;
    c.Smaller = 4294967296;
  });
  // With an empty entry name, only the mod-sequence number is written.
  add("modseq 0", "MODSEQ 0", [](auto& c) { c.ModSeq = imap::SearchCriteriaModSeq{0, "", ""}; });
  // The entry name is quoted with its backslash escaped as \\, and the entry type follows it
  // unquoted.
  add("modseq entry", "MODSEQ \"/flags/\\\\draft\" all 620162338", [](auto& c) {
    c.ModSeq = imap::SearchCriteriaModSeq{620162338, "/flags/\\draft", "all"};
  });
  // A name without a type is not written; only the number appears.
  add("modseq name only", "MODSEQ 5", [](auto& c) { c.ModSeq = imap::SearchCriteriaModSeq{5, "/flags/x", ""}; });
  // Each Or operand is written in its own parentheses. The second operand combines LARGER with a
  // nested NOT.
  add("or", "OR (SEEN) (LARGER 5 NOT (FLAGGED))", [](auto& c) {
    imap::SearchCriteria a, b, f;
    a.Flag = {"\\Seen"};
    f.Flag = {"\\Flagged"};
    b.Not = {f};
    b.Larger = 5;
    c.Or = {{a, b}};
  });
  // The fields are filled in reverse order, yet the output follows a fixed order: sequence
  // numbers, UIDs, dates, headers, body, text, flags, negated flags, sizes, mod-sequence, NOT, OR.
  add("order", "2 UID 3 SINCE \"1-Jan-2024\" TO \"x\" BODY \"y\" TEXT \"z\" DELETED UNANSWERED LARGER 1 "
      "MODSEQ 9 NOT (ALL) OR (ALL) (ALL)",
      [](auto& c) {
        c.Or = {{imap::SearchCriteria{}, imap::SearchCriteria{}}};
        c.Not = {imap::SearchCriteria{}};
        c.ModSeq = imap::SearchCriteriaModSeq{9, "", ""};
        c.Larger = 1;
        c.NotFlag = {"\\Answered"};
        c.Flag = {"\\Deleted"};
        c.Text = {"z"};
        c.Body = {"y"};
        c.Header = {{"to", "x"}};
        c.Since = At(2024, 1, 1, 0, 0);
        c.UID = {imap::UIDSet{3}};
        c.SeqNum = {imap::SeqSet{2}};
      });
  for (const auto& c : cases) EXPECT_EQ(Keys(c.c), c.want) << c.name;
}

// The first string's UTF-8 bytes and the second's CR LF both force literals. {7+} counts bytes: G,
// r, two 2-byte letters and e, which is 7. The + comes from LiteralPlus.
TEST(SearchKeyTest, StringsFollowTheQuotingRule) {
  imap::SearchCriteria c;
  c.Text = {"Gr\xc3\xbc\xc3\x9f" "e", "a\r\nb"};
  Output plain;
  plain.enc.LiteralPlus = true;
  writeSearchKey(plain.enc, c);
  EXPECT_EQ(plain.Written(), "TEXT {7+}\r\nGr\xc3\xbc\xc3\x9f" "e TEXT {4+}\r\na\r\nb");

  // With QuotedUTF8 the UTF-8 text may be quoted, but CR LF still forces a literal.
  Output utf8;
  utf8.enc.LiteralPlus = true;
  utf8.enc.QuotedUTF8 = true;
  writeSearchKey(utf8.enc, c);
  EXPECT_EQ(utf8.Written(), "TEXT \"Gr\xc3\xbc\xc3\x9f" "e\" TEXT {4+}\r\na\r\nb");
}

// An invalid flag does not stop writeSearchKey. The error is recorded on the encoder and read
// afterwards.
TEST(SearchKeyTest, BadKeywordIsRecorded) {
  imap::SearchCriteria c;
  c.Flag = {"a b"};
  Output out;
  writeSearchKey(out.enc, c);
  ASSERT_TRUE(out.enc.Err());
  EXPECT_EQ(out.enc.Err().Message(), "imapwire: invalid flag \"a b\"");
}

// Header values, body text and criteria nested under Not and Or are checked for non-ASCII bytes.
TEST(SearchKeyTest, ASCIITest) {
  auto non_ascii = [] {
    imap::SearchCriteria c;
    c.Body = {"\xc3\xa9"};
    return c;
  };
  imap::SearchCriteria c;
  c.Flag = {"\xc3\xa9"};  // flags are not examined
  c.Header = {{"X", "y"}};
  EXPECT_TRUE(searchCriteriaIsASCII(c));

  imap::SearchCriteria h;
  h.Header = {{"X", "\xc3\xa9"}};
  EXPECT_FALSE(searchCriteriaIsASCII(h));
  imap::SearchCriteria n;
  n.Not = {non_ascii()};
  EXPECT_FALSE(searchCriteriaIsASCII(n));
  imap::SearchCriteria o;
  o.Or = {{imap::SearchCriteria{}, non_ascii()}};
  EXPECT_FALSE(searchCriteriaIsASCII(o));
}

// Empty strings and those containing a blank, a parenthesis, a quote or CR LF are rejected. The
// message names the kind of argument and shows the input quoted by util::Quote.
TEST(SearchKeyTest, CheckAtom) {
  EXPECT_TRUE(checkAtom("sort key", "DATE"));
  for (const char* bad : {"", "A B", "DATE)", "X\r\nT2 LOGOUT", "(", "\"x\""}) {
    auto st = checkAtom("sort key", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "imapclient: invalid sort key " + util::Quote(bad));
  }
}

// ---- readers ----

util::Result<imap::SearchData> Search(const std::string& rest, imap::NumSet kind) {
  // The input gets the CRLF that ends a real response line. The reader must stop before that CRLF,
  // which the check below consumes.
  Input in(rest + "\r\n");
  imap::SearchData data;
  // The empty set placed in All decides whether the numbers read are UIDs or sequence numbers.
  data.All = kind;
  auto st = readSearch(in.dec, data);
  if (!st) return util::Fail(st.error());
  EXPECT_TRUE(in.dec.ExpectCRLF()) << rest;
  return data;
}

TEST(SearchReaderTest, Search) {
  // An empty reply keeps the kind of set it was given and yields an empty set.
  auto empty = Search("", imap::UIDSet());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->All->String(), "");
  EXPECT_TRUE(empty->All->AsUIDSet());

  // Numbers read are stored as a set, so 2 3 4 10 becomes 2:4,10.
  auto nums = Search(" 2 3 4 10", imap::UIDSet());
  ASSERT_TRUE(nums);
  EXPECT_EQ(nums->All->String(), "2:4,10");
  EXPECT_EQ(nums->AllUIDs().value(), (std::vector<imap::UID>{2, 3, 4, 10}));

  auto seq = Search(" 7 (MODSEQ 42)", imap::SeqSet());
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->AllSeqNums().value(), (std::vector<uint32_t>{7}));
  EXPECT_EQ(seq->ModSeq, 42u);

  // The MODSEQ name inside the parentheses is matched in any case.
  auto lower = Search(" (modseq 1)", imap::SeqSet());
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->ModSeq, 1u);
}

// Only the start of each message is compared, so detail appended after it does not matter. Zero is
// refused even between valid numbers, and 2^32 does not fit in a number.
TEST(SearchReaderTest, SearchErrors) {
  struct Case {
    const char* rest;
    const char* want;
  } cases[] = {
      {" 0", "imapclient: server returned message number 0 in SEARCH response"},
      {" 3 0 4", "imapclient: server returned message number 0 in SEARCH response"},
      {" (FOO 1)", "in search-sort-mod-seq: expected \"MODSEQ\", got \"FOO\""},
      {" x", "imapwire: expected number, got \"x\""},
      {" 4294967296", "imapwire: expected number"},
  };
  for (const auto& c : cases) {
    auto r = Search(c.rest, imap::UIDSet());
    ASSERT_FALSE(r) << c.rest;
    EXPECT_EQ(r.error().Message().substr(0, std::strlen(c.want)), c.want) << c.rest;
  }
}

// The trailing CRLF is checked only when reading succeeds.
util::Result<ESearchResponse> ESearch(const std::string& rest) {
  Input in(rest + "\r\n");
  auto r = readESearch(in.dec);
  if (r) {
    EXPECT_TRUE(in.dec.ExpectCRLF()) << rest << ": " << in.dec.Err().Message();
  }
  return r;
}

TEST(SearchReaderTest, ESearch) {
  // UID marks the numbers as UIDs, so ALL becomes a UID set. COUNT is read independently of ALL.
  auto r = ESearch(" (TAG \"T3\") UID ALL 4:7 COUNT 4");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Tag, "T3");
  EXPECT_TRUE(r->UID);
  ASSERT_TRUE(r->Data.All && r->Data.All->AsUIDSet());
  EXPECT_EQ(r->Data.All->String(), "4:7");
  EXPECT_EQ(r->Data.Count, 4u);

  // Return item names match in any case (min), unlike the TAG name (see the error cases below).
  // Without UID, All stays unset when no ALL item is present.
  r = ESearch(" (TAG \"A1\") min 2 MAX 9 COUNT 3 MODSEQ 917162500");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->UID);
  EXPECT_FALSE(r->Data.All);
  EXPECT_EQ(r->Data.Min, 2u);
  EXPECT_EQ(r->Data.Max, 9u);
  EXPECT_EQ(r->Data.ModSeq, 917162500u);

  // Another item's value is skipped, parenthesised or not.
  r = ESearch(" (TAG \"T2\") ALL 1,3 RELEVANCY (4 98) PARTIAL (1:10 42) COUNT 2");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Data.All && r->Data.All->AsSeqSet());
  EXPECT_EQ(r->Data.All->String(), "1,3");
  EXPECT_EQ(r->Data.Count, 2u);

  // No match at all.
  r = ESearch(" (TAG \"T4\")");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tag, "T4");
  r = ESearch(" (TAG \"T5\") UID");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->UID);
  EXPECT_FALSE(r->Data.All);

  // The correlator is optional in the grammar.
  r = ESearch(" UID COUNT 4");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Tag, "");
  EXPECT_TRUE(r->UID);
  EXPECT_EQ(r->Data.Count, 4u);
  r = ESearch("");
  ASSERT_TRUE(r);
}

// The range is kept as a single range rather than expanded. Expanding it with AllUIDs fails with
// ErrTooManyNums instead of building about 4 billion entries.
TEST(SearchReaderTest, ESearchHugeAllStaysARange) {
  auto r = ESearch(" (TAG \"T1\") UID ALL 1:4294967294");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Data.All->String(), "1:4294967294");
  EXPECT_EQ(r->Data.All->numSet().Ranges().size(), 1u);
  auto uids = r->Data.AllUIDs();
  ASSERT_FALSE(uids);
  EXPECT_TRUE(uids.error().Is(imapnum::ErrTooManyNums()));
}

// A star or $ in ALL is refused because the reply must list actual numbers. 0 is refused alone or
// as a range start, TAG must be uppercase, and COUNT needs a number after a blank.
TEST(SearchReaderTest, ESearchErrors) {
  struct Case {
    const char* rest;
    const char* want;
  } cases[] = {
      {" (TAG \"T1\") UID ALL 1:*", "imapclient: server returned a dynamic ALL number set in SEARCH response"},
      {" (TAG \"T1\") ALL $", "imapclient: server returned a dynamic ALL number set in SEARCH response"},
      {" (TAG \"T1\") ALL 0", "imap: bad number set value \"0\""},
      {" (TAG \"T1\") ALL 3,0:2", "imap: bad number set value \"0:2\""},
      {" (FOO \"T1\") COUNT 1", "in search-correlator: name must be TAG, but got \"FOO\""},
      {" (tag \"T1\") COUNT 1", "in search-correlator: name must be TAG, but got \"tag\""},
      {" (TAG \"T1\") COUNT", "imapwire: expected SP"},
      {" (TAG \"T1\") COUNT x", "imapwire: expected number, got \"x\""},
  };
  for (const auto& c : cases) {
    auto r = ESearch(c.rest);
    ASSERT_FALSE(r) << c.rest;
    EXPECT_EQ(r.error().Message().substr(0, std::strlen(c.want)), c.want) << c.rest;
  }
}

TEST(SearchReaderTest, Sort) {
  // SORT numbers keep the server's order; they are not collected into a set.
  Input in(" 5 3 4 1\r\n");
  std::vector<uint32_t> nums;
  ASSERT_TRUE(readSort(in.dec, nums));
  EXPECT_EQ(nums, (std::vector<uint32_t>{5, 3, 4, 1}));
  EXPECT_TRUE(in.dec.ExpectCRLF());

  Input none("\r\n");
  nums.clear();
  ASSERT_TRUE(readSort(none.dec, nums));
  EXPECT_TRUE(nums.empty());

  // The vector is reused from the empty case, so it is empty before this read.
  Input zero(" 2 0\r\n");
  auto st = readSort(zero.dec, nums);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "imapclient: server returned message number 0 in SORT response");
}

// Same pattern as Search: append CRLF, read, then check that the CRLF is left over.
util::Result<std::vector<ThreadData>> Threads(const std::string& rest) {
  Input in(rest + "\r\n");
  std::vector<ThreadData> threads;
  auto st = readThread(in.dec, threads);
  if (!st) return util::Fail(st.error());
  EXPECT_TRUE(in.dec.ExpectCRLF()) << rest;
  return threads;
}

TEST(SearchReaderTest, Thread) {
  // A thread is a chain of numbers followed by subthreads. Here 3 6 is followed by two branches, 4
  // 23 and 44 7 96.
  auto r = Threads(" (2)(3 6 (4 23)(44 7 96))");
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<ThreadData> want = {
      {{2}, {}},
      {{3, 6}, {{{4, 23}, {}}, {{44, 7, 96}, {}}}},
  };
  EXPECT_EQ(*r, want);

  r = Threads(" (1 2 (3)(4 5))");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Chain, (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ((*r)[0].SubThreads.size(), 2u);
  EXPECT_EQ((*r)[0].SubThreads[1].Chain, (std::vector<uint32_t>{4, 5}));

  // A thread whose root is missing starts with its branches.
  r = Threads(" ((3)(5))");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)[0].Chain.empty());
  EXPECT_EQ((*r)[0].SubThreads.size(), 2u);

  r = Threads("");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// Once a subthread has appeared, only more subthreads may follow. A bare number or an unclosed
// list is an error, and every error is prefixed with thread-list.
TEST(SearchReaderTest, ThreadErrors) {
  struct Case {
    const char* rest;
    const char* want;
  } cases[] = {
      {" (1 0)", "in thread-list: imapclient: server returned message number 0 in THREAD response"},
      {" (1 (2) 3)", "in thread-list: imapwire: expected (, got \"3\""},
      {" 5", "in thread-list: imapwire: expected (, got \"5\""},
      {" (1 2", "in thread-list: imapwire: expected SP"},
  };
  for (const auto& c : cases) {
    auto r = Threads(c.rest);
    ASSERT_FALSE(r) << c.rest;
    EXPECT_EQ(r.error().Message().substr(0, std::strlen(c.want)), c.want) << c.rest;
  }
  // Nesting stops at the decoder's list depth, not at the stack's end.
  std::string deep = " " + std::string(5000, '(') + "1" + std::string(5000, ')');
  // 5000 nested parentheses exceed the decoder's depth limit, and the read fails with that error.
  auto r = Threads(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "in thread-list: imapwire: exceeded max depth");
}

// ---- commands against the scripted peer ----

using ::testing::IsEmpty;

// Both commands are written before any reply arrives. The server answers T2 first, and each
// ESEARCH reply reaches its command through the TAG correlator rather than through arrival order.
TEST(SearchCommandTest, ESearchRoutedByTag) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 ESEARCH SEARCHRES] ready
    C: T1 UID SEARCH RETURN (MIN COUNT) ON "7-Mar-2024" KEYWORD \seen UNSEEN
    C: T2 UID SEARCH RETURN (ALL SAVE) UID 1:* NOT (DRAFT)
    S: * ESEARCH (TAG "T2") UID ALL 4:7
    S: * ESEARCH (TAG "T1") UID MIN 4 COUNT 2
    S: T2 OK
    S: T1 OK
  )"));
  auto c = Dial(s);
  imap::SearchCriteria crit;
  // Midnight to midnight at +1 gives the ON key expected in the script.
  crit.Since = At(2024, 3, 7, 0, 1);
  crit.Before = At(2024, 3, 8, 0, 1);
  // The lowercase spelling is written as KEYWORD \seen, while \Seen in NotFlag is written as
  // UNSEEN.
  crit.Flag = {"\\seen"};  // not the system flag's spelling: a keyword
  crit.NotFlag = {"\\Seen"};
  imap::SearchOptions minCount;
  minCount.ReturnMin = minCount.ReturnCount = true;
  auto first = c->UIDSearch(crit, minCount);

  imap::SearchCriteria all, draft;
  imap::UIDSet from1;
  // 0 as the range end is written as *, producing UID 1:*.
  from1.AddRange(1, 0);
  all.UID = {from1};
  draft.Flag = {"\\Draft"};
  all.Not = {draft};
  imap::SearchOptions allSave;
  // ReturnAll and ReturnSave become RETURN (ALL SAVE).
  allSave.ReturnAll = allSave.ReturnSave = true;
  auto second = c->UIDSearch(all, allSave);

  auto [d1, e1] = first->Wait(util::Ctx());
  EXPECT_EQ(Msg(e1), "ok");
  EXPECT_EQ(d1.Min, 4u);
  EXPECT_EQ(d1.Count, 2u);
  EXPECT_FALSE(d1.All);  // replaced whole by the ESEARCH data
  auto [d2, e2] = second->Wait(util::Ctx());
  EXPECT_EQ(Msg(e2), "ok");
  ASSERT_TRUE(d2.All && d2.All->AsUIDSet());
  EXPECT_EQ(d2.All->String(), "4:7");
  EXPECT_EQ(d2.AllUIDs().value(), (std::vector<imap::UID>{4, 5, 6, 7}));
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// The first command uses sequence numbers with MODSEQ 0. Its reply carries the highest
// mod-sequence in parentheses after the numbers.
TEST(SearchCommandTest, SearchRepliesAndNo) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 SEARCH 1:3 MODSEQ 0
    S: * SEARCH 2 3 (MODSEQ 42)
    S: T1 OK
    C: T2 UID SEARCH ALL
    S: * SEARCH 9
    S: T2 NO [CANNOT] not now
    S: * SEARCH 5
    C: T3 NOOP
    S: T3 OK
  )"));
  auto c = Dial(s);
  imap::SearchCriteria seq;
  imap::SeqSet s13;
  s13.AddRange(1, 3);
  seq.SeqNum = {s13};
  seq.ModSeq = imap::SearchCriteriaModSeq{0, "", ""};
  auto [d, e] = c->Search(seq)->Wait(util::Ctx());
  EXPECT_EQ(Msg(e), "ok");
  // On a sequence-number result, AllUIDs gives an empty list rather than an error.
  EXPECT_EQ(d.AllSeqNums().value(), (std::vector<uint32_t>{2, 3}));
  EXPECT_TRUE(d.AllUIDs().value().empty());
  EXPECT_EQ(d.ModSeq, 42u);

  // NO: the error, with what arrived before it.
  auto [d2, e2] = c->UIDSearch(imap::SearchCriteria{})->Wait(util::Ctx());
  // A NO is returned as the error, and the numbers received before it are kept in the data.
  EXPECT_EQ(Msg(e2), "imap: NO [CANNOT] not now");
  EXPECT_EQ(d2.AllUIDs().value(), (std::vector<imap::UID>{9}));
  // A SEARCH reply no command asked for is read and dropped.
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  (void)c->Close();
  // Finish returns the script's mismatches, so an empty result means every line was exchanged as
  // scripted.
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// The numbers of several SEARCH responses join in one set whatever their
// order; an ESEARCH reply replaces what came before it, and later SEARCH
// numbers join its ALL.
TEST(SearchCommandTest, SearchRepliesInAnyOrderJoin) {
  // Nine, seven, five, three, eight, one and nine join to 1,3,5,7:9, with the second 9 merged
  // away. In the second case the ESEARCH 4:5 replaces {9}, and then 6 and 2 join to make 2,4:6.
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::string want;
  } cases[] = {
      {"descending", {"* SEARCH 9 7", "* SEARCH 5 3", "* SEARCH 8 1 9"}, "1,3,5,7:9"},
      {"esearch between", {"* SEARCH 9", "* ESEARCH (TAG \"T1\") UID ALL 4:5", "* SEARCH 6 2"}, "2,4:6"},
  };
  for (const auto& tc : cases) {
    Script script;
    // The script builder chains S and C calls: server lines to send and client lines to expect.
    script.S("* OK [CAPABILITY IMAP4rev1] ready").C("T1 UID SEARCH ALL");
    for (const auto& r : tc.replies) script.S(r);
    script.S("T1 OK");
    Server s(script);
    auto c = Dial(s);
    auto [d, e] = c->UIDSearch(imap::SearchCriteria{})->Wait(util::Ctx());
    EXPECT_EQ(Msg(e), "ok") << tc.name;
    ASSERT_TRUE(d.All && d.All->AsUIDSet()) << tc.name;
    EXPECT_EQ(d.All->String(), tc.want) << tc.name;
    (void)c->Close();
    EXPECT_THAT(s.Finish(), IsEmpty()) << tc.name;
  }
}

// The UTF-8 text 'Grüße' is 7 bytes long.
TEST(SearchCommandTest, CharsetFollowsServerAndEnabledUTF8) {
  imap::SearchCriteria gruss;
  gruss.Text = {"Gr\xc3\xbc\xc3\x9f" "e"};
  {
    // Neither IMAP4rev2 nor UTF8=ACCEPT: CHARSET, and the text as a literal.
    Server s(Script::Parse("S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready\n"
                           "C: T1 SEARCH CHARSET UTF-8 TEXT {7+}\n"
                           "C: Gr\xc3\xbc\xc3\x9f" "e\n"
                           "S: T1 OK\n"));
    // Under IMAP4rev1 the command gets CHARSET UTF-8 and the text is sent as a LITERAL+ literal.
    auto c = Dial(s);
    EXPECT_EQ(Msg(c->Search(gruss)->Wait(util::Ctx()).err), "ok");
    (void)c->Close();
    EXPECT_THAT(s.Finish(), IsEmpty());
  }
  {
    Server s(Script::Parse("S: * OK [CAPABILITY IMAP4rev2] ready\n"
                           "C: T1 SEARCH TEXT \"Gr\xc3\xbc\xc3\x9f" "e\"\n"
                           "S: T1 OK\n"));
    // With IMAP4rev2 there is no CHARSET, and the UTF-8 text is quoted.
    auto c = Dial(s);
    EXPECT_EQ(Msg(c->Search(gruss)->Wait(util::Ctx()).err), "ok");
    (void)c->Close();
    EXPECT_THAT(s.Finish(), IsEmpty());
  }
  {
    Server s(Script::Parse("S: * OK [CAPABILITY IMAP4rev1 ENABLE UTF8=ACCEPT] ready\n"
                           "C: T1 ENABLE UTF8=ACCEPT\n"
                           "S: * ENABLED UTF8=ACCEPT\n"
                           "S: T1 OK\n"
                           "C: T2 UID SEARCH TEXT \"Gr\xc3\xbc\xc3\x9f" "e\"\n"
                           "S: T2 OK\n"));
    // Once UTF8=ACCEPT has been enabled, the text is quoted without CHARSET even on IMAP4rev1.
    auto c = Dial(s);
    auto [en, err] = c->Enable({"UTF8=ACCEPT"})->Wait(util::Ctx());
    EXPECT_EQ(Msg(err), "ok");
    EXPECT_TRUE(en.Caps.Contains("UTF8=ACCEPT"));
    EXPECT_EQ(Msg(c->UIDSearch(gruss)->Wait(util::Ctx()).err), "ok");
    (void)c->Close();
    EXPECT_THAT(s.Finish(), IsEmpty());
  }
}

TEST(SearchCommandTest, ZeroInSearchReplyEndsTheConnectionNotTheProcess) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 UID SEARCH ALL
    S: * SEARCH 4 0
    S: T1 OK
  )"));
  // A 0 in the reply makes the response unreadable. The command fails with the wrapped reader
  // error, and the client moves to Logout instead of aborting.
  auto c = Dial(s);
  auto [d, e] = c->UIDSearch(imap::SearchCriteria{})->Wait(util::Ctx());
  EXPECT_EQ(Msg(e), "imapclient: the server's reply was refused: in response-data: imapclient: server returned message number 0 in SEARCH response");
  EXPECT_EQ(c->State(), imap::ConnState::Logout);
  // The script result is not checked, because the connection ends before T1 OK is read.
  s.Finish();
}

// Each sort criterion pairs a key with a reverse flag; true writes REVERSE before the key. The
// charset is always UTF-8, and empty search criteria are written as ALL.
TEST(SearchCommandTest, SortAndThread) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 SORT THREAD=REFERENCES] ready
    C: T1 UID SORT (REVERSE DATE SUBJECT) UTF-8 SEEN
    S: * SORT 5 3 4
    S: T1 OK
    C: T2 THREAD REFERENCES UTF-8 ALL
    S: * THREAD (2)(3 6 (4 23)(44 7 96))
    S: T2 OK
    C: T3 SORT (ARRIVAL) UTF-8 ALL
    S: T3 BAD no
  )"));
  auto c = Dial(s);
  SortOptions so;
  so.SearchCriteria.Flag = {"\\Seen"};
  so.SortCriteria = {{"DATE", true}, {"SUBJECT", false}};
  auto [nums, e1] = c->UIDSort(so)->Wait(util::Ctx());
  EXPECT_EQ(Msg(e1), "ok");
  EXPECT_EQ(nums, (std::vector<uint32_t>{5, 3, 4}));

  ThreadOptions to;
  to.Algorithm = "REFERENCES";
  auto [threads, e2] = c->Thread(to)->Wait(util::Ctx());
  EXPECT_EQ(Msg(e2), "ok");
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[1].Chain, (std::vector<uint32_t>{3, 6}));
  EXPECT_EQ(threads[1].SubThreads[1].Chain, (std::vector<uint32_t>{44, 7, 96}));

  SortOptions arrival;
  arrival.SortCriteria = {{"ARRIVAL", false}};
  // A tagged BAD is returned as the command's error.
  EXPECT_EQ(Msg(c->Sort(arrival)->Wait(util::Ctx()).err), "imap: BAD no");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(SearchCommandTest, InvalidArgumentsSendNothing) {
  // Each refused command fails at once; the next tag is still T1 and the
  // connection stays usable.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 SORT THREAD=REFERENCES] ready
    C: T1 NOOP
    S: T1 OK
  )"));
  // Validation runs before anything is written, so the only line the server sees is T1 NOOP.
  auto c = Dial(s);
  SortOptions badKey;
  badKey.SortCriteria = {{"DATE)\r\nT9 LOGOUT", false}};
  EXPECT_EQ(Msg(c->Sort(badKey)->Wait(util::Ctx()).err), "imapclient: invalid sort key \"DATE)\\r\\nT9 LOGOUT\"");

  ThreadOptions badAlgo;
  badAlgo.Algorithm = "REFERENCES ALL";
  EXPECT_EQ(Msg(c->UIDThread(badAlgo)->Wait(util::Ctx()).err), "imapclient: invalid thread algorithm \"REFERENCES ALL\"");

  imap::SearchCriteria badFlag;
  badFlag.NotFlag = {"$Junk)"};
  EXPECT_EQ(Msg(c->UIDSearch(badFlag)->Wait(util::Ctx()).err), "imapwire: invalid flag \"$Junk)\"");
  imap::SearchCriteria emptySet;
  // An empty UID set cannot be encoded, and the command fails before sending.
  emptySet.UID = {imap::UIDSet()};
  EXPECT_EQ(Msg(c->UIDSearch(emptySet)->Wait(util::Ctx()).err), "imapwire: cannot encode empty sequence set");

  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

}  // namespace
}  // namespace imapclient
