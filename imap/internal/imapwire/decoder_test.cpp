/*
 * Checks each reader of the decoder against small inputs: its return value, the error it records,
 * and what it leaves unread. Each test builds a fresh testutil::Input through In(), then works
 * with its dec member and compares Rest() with the bytes that should remain. The suite runs every
 * test twice, once with the input fed whole and once one byte per read. The whole feed exercises
 * the buffered fast paths (SP, BufferedNIL, ReadByte); the byte-by-byte feed forces the slow
 * paths, and both must give the same results. Mailbox, list, literal and MaxSize tests follow the
 * limits described in the decoder header.
 */
#include "imap/internal/imapwire/decoder.h"

#include <gtest/gtest.h>

#include "imap/internal/imapwire/walk.h"
#include "imap/internal/imapwire/wire_testutil.h"

namespace imapwire {
namespace {

using testutil::Input;

// Every test runs with the input fed whole and one byte a read, so a token
// split across reads must decode the same.
class DecoderTest : public ::testing::TestWithParam<size_t> {
 protected:
  // A new Input for each case, so an error recorded by one case cannot carry into the next. The
  // side defaults to Client, which refuses the "{n+}" literal header.
  std::unique_ptr<Input> In(std::string data, ConnSide side = ConnSide::Client) {
    return std::make_unique<Input>(std::move(data), GetParam(), side);
  }
};

// The two feeds are kWhole and one byte per read; the name lambda labels them Whole and ByteByByte
// in test names.
INSTANTIATE_TEST_SUITE_P(Feeds, DecoderTest, ::testing::Values(testutil::kWhole, size_t(1)), [](const auto& info) {
  return info.param == testutil::kWhole ? std::string("Whole") : std::string("ByteByByte");
});

TEST_P(DecoderTest, SP) {
  auto in = In("x");
  // 'x' is not a blank, so SP consumes nothing and reports false.
  EXPECT_FALSE(in->dec.SP());
  EXPECT_EQ(in->Rest(), "x");

  in = In("(a)");
  // A missing blank before a list is tolerated: '(' counts as a blank but stays unread.
  EXPECT_TRUE(in->dec.SP());
  EXPECT_EQ(in->Rest(), "(a)");

  in = In(" \r\n");
  // The blank before CR is consumed but reported false, so ExpectCRLF then sees only "\r\n". SP
  // records nothing, so Err stays empty.
  EXPECT_FALSE(in->dec.SP());
  EXPECT_TRUE(in->dec.ExpectCRLF());
  EXPECT_FALSE(in->dec.Err());

  in = In(" a");
  // A blank followed by a byte that is neither a line end nor '(' is the common case. With the
  // whole feed it is decided on the two buffered bytes.
  EXPECT_TRUE(in->dec.SP());
  EXPECT_EQ(in->Rest(), "a");
}

TEST_P(DecoderTest, CRLF) {
  // Each form is an optional blank, an optional CR, then LF. The trailing 'x' shows that nothing
  // after the LF is taken.
  for (const char* ok : {"\r\n", "\n", " \r\n", " \n"}) {
    auto in = In(std::string(ok) + "x");
    EXPECT_TRUE(in->dec.ExpectCRLF()) << util::Quote(ok);
    EXPECT_EQ(in->Rest(), "x");
  }
  auto in = In("x\r\n");
  EXPECT_FALSE(in->dec.ExpectCRLF());
  // An expectation error reads "imapwire: expected <name>". The next buffered byte is added in
  // quotes.
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected CRLF, got \"x\"");
  // The detail keeps the message without the "imapwire: " prefix, so callers can match on it.
  ASSERT_NE(in->dec.Err().As<DecoderExpectError>(), nullptr);
  EXPECT_EQ(in->dec.Err().As<DecoderExpectError>()->Message, "expected CRLF, got \"x\"");
}

TEST_P(DecoderTest, Atoms) {
  auto in = In("FLAGS (");
  std::string s;
  // The atom stops at the blank, and " (" is left for the caller.
  EXPECT_TRUE(in->dec.Atom(&s));
  EXPECT_EQ(s, "FLAGS");
  EXPECT_EQ(in->Rest(), " (");

  in = In("]abc ");
  // ']' is not an atom character, so Atom consumes nothing. ExpectAString accepts ']' and reads
  // the same bytes.
  EXPECT_FALSE(in->dec.Atom(&s));
  EXPECT_TRUE(in->dec.ExpectAString(&s));
  EXPECT_EQ(s, "]abc");

  // 0xA0 and up belong to atoms; 0x80 to 0x9F end them.
  in = In("a\xa0\xff\x85z ");
  // 0x85 falls in the 0x7F-0x9F range counted as CTL, so it ends the atom after the two high bytes
  // 0xA0 and 0xFF.
  EXPECT_TRUE(in->dec.Atom(&s));
  EXPECT_EQ(s, "a\xa0\xff");

  in = In("\\Seen ");
  // '\\' is excluded from atoms, so a flag cannot pass as an atom. The message quotes the
  // backslash escaped.
  EXPECT_FALSE(in->dec.ExpectAtom(&s));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected atom, got \"\\\\\"");

  // The end of input is an error even after bytes were taken.
  in = In("abc");
  // Atom cannot know its run has ended until it sees a non-atom byte. End of input fails the read
  // even after "abc" was taken. The resulting error has no "imapwire:" prefix and carries the Eof
  // tag.
  EXPECT_FALSE(in->dec.Atom(&s));
  EXPECT_EQ(in->dec.Err().Message(), "unexpected EOF");
  EXPECT_TRUE(in->dec.Err().Has(util::Tag::Eof));
}

TEST_P(DecoderTest, NILAndSpecials) {
  auto in = In("NIL ");
  EXPECT_TRUE(in->dec.ExpectNIL());
  in = In("nil ");
  // The byte reported is the blank after "nil", which shows the lowercase atom was read before the
  // comparison failed.
  EXPECT_FALSE(in->dec.ExpectNIL());
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected NIL, got \" \"");
  in = In("(x");
  EXPECT_FALSE(in->dec.ExpectSpecial(')'));
  // ExpectSpecial names the byte it expected in single quotes.
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected ')', got \"(\"");
}

TEST_P(DecoderTest, Numbers) {
  struct Case {
    const char* in;
    bool ok;
    uint32_t want;
    const char* err;
  } cases[] = {
      {"4294967295 ", true, 4294967295u, ""},
      {"4294967296 ", false, 0, "imapwire: expected number, got \" \""},
      {"007 ", true, 7, ""},
      {"x ", false, 0, "imapwire: expected number, got \"x\""},
  };
  // 4294967295 is the largest uint32_t and fits. One more overflows, and only ExpectNumber's
  // Expect records the error. The reported byte is the blank, so the digits were taken before the
  // overflow was noticed. Leading zeros in "007" are allowed.
  for (const auto& c : cases) {
    auto in = In(c.in);
    uint32_t n = 0;
    EXPECT_EQ(in->dec.ExpectNumber(&n), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(n, c.want);
    } else {
      EXPECT_EQ(in->dec.Err().Message(), c.err);
    }
  }
  // Each value sits at or one past the limit of its type: INT64_MAX for Number64, UINT64_MAX for
  // ModSeq.
  auto in = In("9223372036854775807 9223372036854775808 18446744073709551615 18446744073709551616 ");
  int64_t n64;
  uint64_t m;
  EXPECT_TRUE(in->dec.ExpectNumber64(&n64));
  EXPECT_EQ(n64, INT64_MAX);
  EXPECT_TRUE(in->dec.SP());
  // Number64 is optional, so the overflow records nothing. Its digits are still consumed, which is
  // why the SP on the next line succeeds.
  EXPECT_FALSE(in->dec.Number64(&n64));
  EXPECT_FALSE(in->dec.Err());
  EXPECT_TRUE(in->dec.SP());
  EXPECT_TRUE(in->dec.ExpectModSeq(&m));
  EXPECT_EQ(m, UINT64_MAX);
  EXPECT_TRUE(in->dec.SP());
  // 18446744073709551616 is UINT64_MAX + 1, so ExpectModSeq records its name and reports the blank
  // after the digits.
  EXPECT_FALSE(in->dec.ExpectModSeq(&m));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected mod-sequence-value, got \" \"");
}

TEST_P(DecoderTest, BodyFldOctets) {
  uint32_t n = 9;
  auto in = In("-1 ");
  // "-1" is read as 0 for servers that send -1 as an unknown size. n starts at 9 to show it is
  // overwritten.
  EXPECT_TRUE(in->dec.ExpectBodyFldOctets(&n));
  EXPECT_EQ(n, 0u);
  in = In("-2 ");
  EXPECT_FALSE(in->dec.ExpectBodyFldOctets(&n));
  // After '-' only '1' is accepted. "-2" fails and reports the digit that followed the minus sign.
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected -1 (body-fld-octets workaround), got \"2\"");
  in = In("3028 ");
  EXPECT_TRUE(in->dec.ExpectBodyFldOctets(&n));
  EXPECT_EQ(n, 3028u);
}

TEST_P(DecoderTest, Strings) {
  std::string s;
  auto in = In("\"a\\\"b\\\\c\\d\r\ne\" ");
  EXPECT_TRUE(in->dec.Quoted(&s));
  EXPECT_EQ(s, "a\"b\\cd\r\ne");

  in = In("\"\" {3}\r\nabc NIL nil ");
  EXPECT_TRUE(in->dec.ExpectNString(&s));
  EXPECT_EQ(s, "");
  EXPECT_TRUE(in->dec.SP());
  EXPECT_TRUE(in->dec.ExpectNString(&s));
  EXPECT_EQ(s, "abc");
  EXPECT_TRUE(in->dec.SP());
  // s is preset to "x" so the test shows that NIL overwrites it with the empty text rather than
  // leaving it.
  s = "x";
  EXPECT_TRUE(in->dec.ExpectNString(&s));
  EXPECT_EQ(s, "");
  EXPECT_TRUE(in->dec.SP());
  // Lowercase nil is neither NIL nor a string, so the whole nstring is refused at the following
  // blank.
  EXPECT_FALSE(in->dec.ExpectNString(&s));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected nstring, got \" \"");

  in = In("(x");
  EXPECT_FALSE(in->dec.ExpectString(&s));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected string, got \"(\"");

  in = In("\"abc");
  // An unterminated quoted string ends in the end-of-input error, not an expectation error.
  EXPECT_FALSE(in->dec.Quoted(&s));
  EXPECT_EQ(in->dec.Err().Message(), "unexpected EOF");
}

TEST_P(DecoderTest, TokenCaps) {
  auto in = In("\"" + std::string(100, 'a') + "\" ");
  // With MaxTokenSize at 64, the 100-byte quoted string fails once its content passes 64 bytes.
  in->dec.MaxTokenSize = 64;
  std::string s;
  EXPECT_FALSE(in->dec.Quoted(&s));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: token exceeds the limit of 64 bytes");

  in = In(std::string(100, 'a') + " ");
  in->dec.MaxTokenSize = 64;
  // The same cap bounds an atom's run of bytes.
  EXPECT_FALSE(in->dec.Atom(&s));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: token exceeds the limit of 64 bytes");

  // A declared size past the cap is refused before anything is allocated.
  in = In("{99999999999}\r\nabc");
  // 99999999999 is over the default MaxLiteralSize of 64 << 20 = 67108864. The header alone is
  // enough to refuse the literal, so nothing is allocated for it.
  EXPECT_FALSE(in->dec.Literal(&s));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: literal of 99999999999 bytes exceeds the limit of 67108864 bytes");
  in = In("{5}\r\nhello ");
  // MaxLiteralSize also bounds literals read through String and its relatives, such as
  // ExpectString here.
  in->dec.MaxLiteralSize = 4;
  EXPECT_FALSE(in->dec.ExpectString(&s));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: literal of 5 bytes exceeds the limit of 4 bytes");
}

// NIL is decided on the buffered bytes when they show the atom whole: a
// longer atom that starts with NIL, or NIL at the end of the input, must
// still be read as an atom.
TEST_P(DecoderTest, NILLookalikes) {
  // Each input goes through four readers that accept NIL: ExpectNString, ExpectNStringReader,
  // ExpectNIL and ExpectNList. A case must pass or fail in all four alike.
  struct Case {
    std::string input;
    bool ok;
    std::string rest;  // on success
    std::string err;   // on failure
  };
  // ']' and ')' end an atom, so "NIL]" and "NIL)" are NIL. In "NILS" and "NIL[" the fourth byte is
  // an atom character, so the atom is longer than NIL. Bare "NIL" gives the buffered check fewer
  // than four bytes, so it is read as an atom and reaches end of input.
  const Case cases[] = {
      {"NIL)", true, ")", ""},
      {"NIL\r\n", true, "\r\n", ""},
      {"NIL]x", true, "]x", ""},
      {"NILS ", false, "", "imapwire: expected nstring, got \" \""},
      {"NIL[ ", false, "", "imapwire: expected nstring, got \" \""},
      {"nil ", false, "", "imapwire: expected nstring, got \" \""},
      {"NIL", false, "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string s = "x";
    auto in = In(c.input);
    EXPECT_EQ(in->dec.ExpectNString(&s), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, "");
      EXPECT_EQ(in->Rest(), c.rest);
    } else {
      EXPECT_EQ(in->dec.Err().Message(), c.err);
    }
    in = In(c.input);
    std::unique_ptr<imap::LiteralReader> lit;
    bool present = true;
    EXPECT_EQ(in->dec.ExpectNStringReader(&lit, &present), c.ok);
    if (c.ok) {
      EXPECT_FALSE(present);
      EXPECT_EQ(in->Rest(), c.rest);
    }
    in = In(c.input);
    EXPECT_EQ(in->dec.ExpectNIL(), c.ok);
    if (c.ok) EXPECT_EQ(in->Rest(), c.rest);
    in = In(c.input);
    // The item never runs because no list follows. Only whether ExpectNList succeeded is compared.
    EXPECT_EQ(in->dec.ExpectNList([] { return util::Status(); }).has_value(), c.ok);
    if (c.ok) EXPECT_EQ(in->Rest(), c.rest);
  }
}

TEST_P(DecoderTest, NStringReader) {
  std::unique_ptr<imap::LiteralReader> lit;
  bool present = true;
  auto in = In("NIL \"ab\" {3}\r\nxyz x");
  // NIL leaves lit null and present false.
  EXPECT_TRUE(in->dec.ExpectNStringReader(&lit, &present));
  EXPECT_FALSE(present);
  EXPECT_EQ(lit, nullptr);
  EXPECT_TRUE(in->dec.SP());
  // A quoted string comes back as a reader over its two content bytes, not tied to the decoder.
  EXPECT_TRUE(in->dec.ExpectNStringReader(&lit, &present));
  ASSERT_TRUE(present);
  EXPECT_EQ(lit->Size(), 2);
  char buf[8];
  EXPECT_EQ(lit->Read(buf, 8).value(), 2u);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_TRUE(in->dec.SP());
  // A literal comes back as the decoder's own reader. Reading two bytes at a time until Read
  // returns 0 closes it, after which the SP on the next line may read again.
  EXPECT_TRUE(in->dec.ExpectNStringReader(&lit, &present));
  EXPECT_EQ(lit->Size(), 3);
  std::string got;
  while (true) {
    auto n = lit->Read(buf, 2);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "xyz");
  EXPECT_TRUE(in->dec.SP());

  in = In("nil ");
  EXPECT_FALSE(in->dec.ExpectNStringReader(&lit, &present));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected nstring, got \" \"");

  // A long quoted string, read in pieces, is held in about its own room:
  // the client charges what it holds.
  in = In("\"" + std::string(300000, 'q') + "\" ");
  ASSERT_TRUE(in->dec.ExpectNStringReader(&lit, &present));
  auto* mem = dynamic_cast<StringReader*>(lit.get());
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->Size(), 300000);
  EXPECT_LE(mem->Held(), 300000 + 300000 / 8);
}

// INBOX in any case becomes "INBOX", quoted or not. Modified UTF-7 is decoded and raw UTF-8 passes
// through. The UTF-7 decoder's own "utf7:" error is recorded unchanged.
TEST_P(DecoderTest, Mailbox) {
  struct Case {
    const char* in;
    const char* want;
    const char* err;
  } cases[] = {
      {"inbox ", "INBOX", ""},
      {"\"InBoX\" ", "INBOX", ""},
      {"Entw&APw-rfe ", "Entw\xc3\xbcrfe", ""},
      {"\"Entw\xc3\xbcrfe\" ", "Entw\xc3\xbcrfe", ""},
      {"&APw ", "", "utf7: invalid UTF-7"},
      {"{5}\r\nA&-B& ", "", "utf7: invalid UTF-7"},
      {"( ", "", "imapwire: expected ASTRING-CHAR, got \"(\""},
  };
  for (const auto& c : cases) {
    auto in = In(c.in);
    std::string s;
    bool ok = in->dec.ExpectMailbox(&s);
    EXPECT_EQ(ok, std::string(c.err).empty()) << c.in;
    if (ok) {
      EXPECT_EQ(s, c.want);
    } else {
      EXPECT_EQ(in->dec.Err().Message(), c.err);
    }
  }
}

TEST_P(DecoderTest, MailboxSpellingKeepsWhatCannotBeDecoded) {
  // Only respelt names reach the hook with respelt set. UTF-7 that encodes back to the same bytes
  // does not, and neither does INBOX. Raw UTF-8 is told with no error. Invalid UTF-7 is told with
  // an error, and the name is then the wire bytes.
  struct Case {
    const char* in;
    const char* want;
    bool told, err;
  } cases[] = {
      {"Entw&APw-rfe ", "Entw\xc3\xbcrfe", false, false},  // re-encodes to the same bytes
      {"\"Entw\xc3\xbcrfe\" ", "Entw\xc3\xbcrfe", true, false},
      {"&APw ", "&APw", true, true},
      {"inbox ", "INBOX", false, false},
  };
  for (const auto& c : cases) {
    auto in = In(c.in);
    std::string wire, name;
    util::Error err;
    int told = 0;
    in->dec.OnMailboxSpelling = [&](const std::string& w, std::string n, bool respelt,
                                    const util::Error& e) -> util::Result<std::string> {
      if (respelt) {
        ++told;
        wire = w;
        name = n;
        err = e;
      }
      // The hook returns the name it was given, so the result equals what the hook saw.
      return n;
    };
    std::string s;
    ASSERT_TRUE(in->dec.ExpectMailbox(&s)) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
    EXPECT_EQ(told, c.told ? 1 : 0) << c.in;
    if (c.told) {
      EXPECT_EQ(name, s) << c.in;
    }
    EXPECT_EQ(bool(err), c.err) << c.in;
  }
}

TEST_P(DecoderTest, NumSets) {
  imap::NumSet set;
  // The stream holds "$" for the SEARCHRES marker, a sequence set, a UID set with "*", and "0",
  // which the set parser refuses.
  auto in = In("$ 1:3,5 4:* 0 ");
  EXPECT_TRUE(in->dec.ExpectNumSet(NumKind::Seq, &set));
  EXPECT_TRUE(imap::IsSearchRes(set));
  EXPECT_TRUE(in->dec.SP());
  EXPECT_TRUE(in->dec.ExpectNumSet(NumKind::Seq, &set));
  ASSERT_NE(set.AsSeqSet(), nullptr);
  EXPECT_EQ(set.String(), "1:3,5");
  EXPECT_TRUE(in->dec.SP());
  imap::UIDSet uids;
  EXPECT_TRUE(in->dec.ExpectUIDSet(&uids));
  EXPECT_EQ(uids.String(), "4:*");
  EXPECT_TRUE(in->dec.SP());
  EXPECT_FALSE(in->dec.ExpectNumSet(NumKind::UID, &set));
  // The parser's own "imap:" error is recorded unchanged.
  EXPECT_EQ(in->dec.Err().Message(), "imap: bad number set value \"0\"");

  in = In("(");
  EXPECT_FALSE(in->dec.ExpectNumSet(NumKind::UID, &set));
  // A byte that cannot start a set records the expectation "sequence-set".
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected sequence-set, got \"(\"");
}

TEST_P(DecoderTest, Lists) {
  // Builds a list item that reads one atom into out and returns the decoder's error on failure.
  auto atoms = [](Decoder& dec, std::vector<std::string>* out) {
    return [&dec, out]() -> util::Status {
      std::string s;
      if (!dec.ExpectAtom(&s)) return util::Fail(dec.Err());
      out->push_back(s);
      return {};
    };
  };
  std::vector<std::string> got;
  // The stream holds an empty list, a normal two-atom list, and a list with two blanks between its
  // atoms.
  auto in = In("() (a b) (a  b)");
  // The empty list reports true without calling the item, so got stays empty.
  auto r = in->dec.List(atoms(in->dec, &got));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(in->dec.SP());
  EXPECT_TRUE(in->dec.ExpectList(atoms(in->dec, &got)).has_value());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(in->dec.SP());
  // ExpectSP takes the first of the two blanks. The item then sees the second, and List returns
  // that item's error.
  auto bad = in->dec.ExpectList(atoms(in->dec, &got));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "imapwire: expected atom, got \" \"");

  in = In("x");
  // No '(' means List returns false and consumes nothing. ExpectList then records "(" without
  // quotes, since "(" is only the name in Expect.
  r = in->dec.List(atoms(in->dec, &got));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(in->Rest(), "x");
  EXPECT_FALSE(in->dec.ExpectList(atoms(in->dec, &got)).has_value());
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected (, got \"x\"");

  got.clear();
  in = In("NIL nil ");
  // NIL is an empty list, so the item never runs. Lowercase nil is read as an atom and fails the
  // "NIL" expectation at the blank after it.
  EXPECT_TRUE(in->dec.ExpectNList(atoms(in->dec, &got)).has_value());
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(in->dec.SP());
  EXPECT_FALSE(in->dec.ExpectNList(atoms(in->dec, &got)).has_value());
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected NIL, got \" \"");
}

TEST_P(DecoderTest, ListDepth) {
  // nested wraps inner in depth pairs of parentheses and adds a trailing blank.
  auto nested = [](int depth, const std::string& inner) {
    return std::string(size_t(depth), '(') + inner + std::string(size_t(depth), ')') + " ";
  };
  struct Case {
    int depth;
    std::string inner;
    bool ok;
  } cases[] = {{999, "a", true}, {999, "()", true}, {1000, "a", false}};
  for (const auto& c : cases) {
    auto in = In(nested(c.depth, c.inner));
    EXPECT_EQ(in->dec.DiscardValue(), c.ok) << c.depth;
    if (!c.ok) {
      // DiscardValue records the depth error, so it shows up in Err.
      EXPECT_EQ(in->dec.Err().Message(), "imapwire: exceeded max depth");
    }
  }
  // List returns the depth error without recording it.
  auto in = In(nested(1000, "a"));
  // The item calls List again to descend one level; a std::function lets the lambda refer to
  // itself. At the innermost level, where no list follows, it reads the atom.
  std::function<util::Status()> item = [&]() -> util::Status {
    auto r = in->dec.List(item);
    if (!r) return util::Fail(r.error());
    std::string s;
    if (!*r && !in->dec.ExpectAtom(&s)) return util::Fail(in->dec.Err());
    return {};
  };
  auto r = in->dec.List(item);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "imapwire: exceeded max depth");
  // List only returns the depth error. Nothing records it, so Err stays empty.
  EXPECT_FALSE(in->dec.Err());
}

TEST_P(DecoderTest, Literals) {
  std::unique_ptr<imap::LiteralReader> lit;
  bool non_sync = true;
  auto in = In("{5}\r\nhello rest ");
  // "{5}" has no '+', so the literal is synchronising.
  ASSERT_TRUE(in->dec.LiteralReader(&lit, &non_sync));
  EXPECT_FALSE(non_sync);
  EXPECT_EQ(lit->Size(), 5);
  std::string s;
  // While a literal is open, every other reader fails with the literal-open error.
  EXPECT_FALSE(in->dec.Atom(&s));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: cannot decode while a literal is open");
  char buf[16];
  std::string got;
  while (true) {
    auto n = lit->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");

  // Size 0 opens and closes at the first read.
  in = In("{0}\r\n x ");
  ASSERT_TRUE(in->dec.LiteralReader(&lit, &non_sync));
  EXPECT_FALSE(in->dec.SP());
  in = In("{0}\r\n x ");
  ASSERT_TRUE(in->dec.LiteralReader(&lit, &non_sync));
  EXPECT_EQ(lit->Read(buf, 4).value(), 0u);
  EXPECT_TRUE(in->dec.SP());
  EXPECT_TRUE(in->dec.Atom(&s));

  // Non-synchronising literals only on a server-side decoder.
  in = In("{5+}\r\nhello", ConnSide::Server);
  ASSERT_TRUE(in->dec.LiteralReader(&lit, &non_sync));
  EXPECT_TRUE(non_sync);
  in = In("{5+}\r\nhello");
  // A client-side decoder expects '}' where the '+' stands.
  EXPECT_FALSE(in->dec.LiteralReader(&lit, &non_sync));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected '}', got \"+\"");

  in = In("x");
  // ExpectLiteralReader records "literal" when no '{' starts the input.
  EXPECT_FALSE(in->dec.ExpectLiteralReader(&lit, &non_sync).has_value());
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected literal, got \"x\"");

  // The input ends inside the literal.
  in = In("{5}\r\nhel");
  // The input ends two bytes short of the declared five. Read returns bytes until the missing
  // ones, then fails with the end-of-input error; a zero return before that error would be wrong.
  ASSERT_TRUE(in->dec.LiteralReader(&lit, &non_sync));
  util::Error err;
  while (true) {
    auto n = lit->Read(buf, sizeof buf);
    if (!n) {
      err = n.error();
      break;
    }
    ASSERT_NE(*n, 0u);
  }
  EXPECT_EQ(err.Message(), "unexpected EOF");
}

TEST_P(DecoderTest, LiteralIntoMemory) {
  // The 12 bytes include the CR LF in the middle, which is content, not a line end.
  auto in = In("{12}\r\nhello\r\nworld x");
  std::string s;
  EXPECT_TRUE(in->dec.Literal(&s));
  EXPECT_EQ(s, "hello\r\nworld");
  EXPECT_TRUE(in->dec.SP());

  // A refusing hook closes the literal unread and records nothing.
  in = In("{5}\r\nhello ");
  int64_t seen = -1;
  // The hook sees the declared size, 5. Its refusal closes the literal unread and records nothing,
  // so the five bytes are still there to read as the atom "hello".
  in->dec.CheckBufferedLiteralFunc = [&](int64_t size, bool) -> util::Status {
    seen = size;
    return util::Fail(util::Error("too big"));
  };
  EXPECT_FALSE(in->dec.Literal(&s));
  EXPECT_EQ(seen, 5);
  EXPECT_FALSE(in->dec.Err());
  EXPECT_TRUE(in->dec.Atom(&s));
  EXPECT_EQ(s, "hello");
}

TEST_P(DecoderTest, MaxSize) {
  auto in = In("* OK hello world\r\n");
  // "* OK " takes 5 bytes, and Text would need 11 more. ReadBytes ends at 11, which shows the byte
  // that passed the limit of 10 was taken before ErrMaxSize was recorded.
  in->dec.MaxSize = 10;
  std::string s;
  EXPECT_TRUE(in->dec.ExpectSpecial('*'));
  EXPECT_TRUE(in->dec.ExpectSP());
  EXPECT_TRUE(in->dec.ExpectAtom(&s));
  EXPECT_TRUE(in->dec.ExpectSP());
  EXPECT_FALSE(in->dec.ExpectText(&s));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: max size exceeded");
  EXPECT_EQ(in->dec.ReadBytes(), 11);
}

// MaxSize bounds what a response may make the decoder hold: literals read
// into memory or skipped count, a LiteralReader's stream does not, and the
// count starts again at ResetReadBytes. The fast paths must stop at the bound
// exactly where byte-by-byte reading does.
TEST_P(DecoderTest, MaxSizeCountsHeldLiteralsNotStreamedOnes) {
  std::string s;
  // A literal skipped inside DiscardValue counts as read, so its 20 bytes pass 16.
  auto in = In("(a {20}\r\n01234567890123456789) ");
  in->dec.MaxSize = 16;
  EXPECT_FALSE(in->dec.DiscardValue());
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: max size exceeded");

  in = In("{20}\r\n01234567890123456789 ");
  in->dec.MaxSize = 16;
  EXPECT_FALSE(in->dec.Literal(&s));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: max size exceeded");
  EXPECT_TRUE(s.empty());

  in = In("{20}\r\n01234567890123456789 abc\r\n");
  in->dec.MaxSize = 16;
  std::unique_ptr<imap::LiteralReader> lit;
  bool non_sync;
  ASSERT_TRUE(in->dec.LiteralReader(&lit, &non_sync));
  char buf[64];
  size_t got = 0;
  while (true) {
    auto n = lit->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, 20u);
  EXPECT_TRUE(in->dec.ExpectSP());
  EXPECT_TRUE(in->dec.ExpectAtom(&s));
  EXPECT_TRUE(in->dec.ExpectCRLF());
  EXPECT_FALSE(in->dec.Err());

  // Two responses of 12 bytes each pass a limit of 12 when counted apart.
  in = In("* OK abcdef\r\n* OK ghijkl\r\n* OK mnopqrstu\r\n");
  in->dec.MaxSize = 12;
  for (int i = 0; i < 2; ++i) {
    // Each response starts its count at ResetReadBytes, so limits do not accumulate across
    // responses.
    in->dec.ResetReadBytes();
    EXPECT_TRUE(in->dec.ExpectSpecial('*') && in->dec.ExpectSP() && in->dec.ExpectAtom(&s) && in->dec.ExpectSP() &&
                in->dec.ExpectText(&s) && in->dec.ExpectCRLF())
        << i << ": " << in->dec.Err().Message();
  }
  in->dec.ResetReadBytes();
  EXPECT_TRUE(in->dec.ExpectSpecial('*') && in->dec.ExpectSP() && in->dec.ExpectAtom(&s) && in->dec.ExpectSP());
  // The third response's text runs past 12. As in the MaxSize test, ReadBytes stops one byte past
  // the limit, at 13.
  EXPECT_FALSE(in->dec.ExpectText(&s));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: max size exceeded");
  EXPECT_EQ(in->dec.ReadBytes(), 13);
}

// A streamed literal its owner keeps in memory after all (Hold) counts like
// one read by Literal: refused on its announcement when it would pass
// MaxSize, else counted with what follows it.
TEST_P(DecoderTest, HeldStreamedLiteralsCountTowardsMaxSize) {
  // The response is 32 bytes: a 6-byte header, 20 literal bytes and 6 bytes after them. Streamed,
  // only 12 count. Held within a limit of 32, it fits exactly. With a limit of 28, Hold succeeds
  // at 26 but " abc\r\n" passes 28. With a limit of 16, Hold is refused at once.
  struct Case {
    std::string name;
    int64_t maxSize;
    bool held;
    std::string err;  // empty: the response is read whole
  } cases[] = {
      {"streamed past the bound", 16, false, ""},
      {"held within the bound", 32, true, ""},
      {"held, the rest passes the bound", 28, true, "imapwire: max size exceeded"},
      {"held past the bound", 16, true, "imapwire: max size exceeded"},
  };
  for (const auto& c : cases) {
    auto in = In("{20}\r\n01234567890123456789 abc\r\n");
    in->dec.MaxSize = c.maxSize;
    std::unique_ptr<imap::LiteralReader> lit;
    bool non_sync;
    ASSERT_TRUE(in->dec.LiteralReader(&lit, &non_sync)) << c.name;
    // Hold is called before any literal byte is read, so a refusal leaves the whole literal
    // unread.
    if (c.held && !in->dec.Hold(lit->Size())) {
      EXPECT_EQ(in->dec.Err().Message(), c.err) << c.name;
      // Refused before a byte of it was read.
      EXPECT_EQ(in->Rest(), "01234567890123456789 abc\r\n") << c.name;
      continue;
    }
    std::string got;
    char buf[8];
    while (true) {
      auto n = lit->Read(buf, sizeof buf);
      ASSERT_TRUE(n) << c.name;
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "01234567890123456789") << c.name;
    std::string s;
    bool whole = in->dec.ExpectSP() && in->dec.ExpectAtom(&s) && in->dec.ExpectCRLF();
    EXPECT_EQ(whole, c.err.empty()) << c.name;
    EXPECT_EQ(in->dec.Err() ? in->dec.Err().Message() : "", c.err) << c.name;
    if (whole) {
      // A held literal counts with the rest of the response, 32 bytes; a streamed one leaves 12.
      EXPECT_EQ(in->dec.ReadBytes(), c.held ? 32 : 12) << c.name;
    }
  }
}

TEST_P(DecoderTest, MailboxNamesAreCapped) {
  const std::string longest(kMaxMailboxName, 'a');
  std::string s;
  // A name of exactly kMaxMailboxName bytes, 8192, is accepted as an atom, a quoted string or a
  // literal.
  for (const std::string& ok : {longest + " ", "\"" + longest + "\" ",
                                "{" + std::to_string(kMaxMailboxName) + "}\r\n" + longest + " "}) {
    auto in = In(ok);
    ASSERT_TRUE(in->dec.ExpectMailbox(&s)) << in->dec.Err().Message();
    EXPECT_EQ(s.size(), kMaxMailboxName);
  }
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {longest + "a ", "imapwire: mailbox name exceeds the limit of 8192 bytes"},
      {"\"" + longest + "a\" ", "imapwire: mailbox name exceeds the limit of 8192 bytes"},
      // Refused on its announcement: none of its bytes is held.
      {"{33554432}\r\nabc", "imapwire: mailbox name of 33554432 bytes exceeds the limit of 8192 bytes"},
  };
  // One byte more fails an atom or quoted name. A literal announcing 33554432 bytes is refused
  // from its header alone.
  for (const auto& c : cases) {
    auto in = In(c.in);
    EXPECT_FALSE(in->dec.ExpectMailbox(&s));
    EXPECT_EQ(in->dec.Err().Message(), c.err);
  }
  // Other strings keep their own limits.
  auto in = In("{9000}\r\n" + std::string(9000, 'b') + " ");
  EXPECT_TRUE(in->dec.ExpectAString(&s));
  EXPECT_EQ(s.size(), 9000u);
}

// A LIST entry's name too long to hold is skipped, not held, and the line
// reads on after it; what is read counts towards MaxSize all the same.
TEST_P(DecoderTest, OverlongMailboxNamesCanBeSkipped) {
  const std::string longest(kMaxMailboxName, 'a');
  const std::string over = longest + "b";
  // A skipped count of 0 means the name was read into want. For a skipped name, out must be left
  // empty.
  struct Case {
    std::string name, in;
    int64_t skipped;  // 0: read
    std::string want;
  } cases[] = {
      {"atom at the limit", longest + " x", 0, longest},
      {"quoted at the limit", "\"" + longest + "\" x", 0, longest},
      {"literal at the limit", "{8192}\r\n" + longest + " x", 0, longest},
      {"inbox", "inbox x", 0, "INBOX"},
      {"modified UTF-7", "\"Entw&APw-rfe\" x", 0, "Entw\xc3\xbcrfe"},
      {"atom", over + " x", 8193, ""},
      {"quoted", "\"" + over + "\" x", 8193, ""},
      // An escape past the limit: the bytes are counted as the name's.
      {"quoted, escaped", "\"" + longest + "\\\"\\\\\" x", 8194, ""},
      {"quoted, large", "\"" + std::string(3 << 19, 'q') + "\" x", 3 << 19, ""},
      {"literal", "{8193}\r\n" + over + " x", 8193, ""},
      {"literal, large", "{100000}\r\n" + std::string(100000, 'l') + " x", 100000, ""},
  };
  for (const auto& c : cases) {
    auto in = In(c.in);
    std::string s = "previous";
    int64_t skipped = -1;
    ASSERT_TRUE(in->dec.ExpectMailboxOrSkip(&s, &skipped)) << c.name << ": " << in->dec.Err().Message();
    EXPECT_EQ(skipped, c.skipped) << c.name;
    EXPECT_EQ(s, c.want) << c.name;
    // s was "previous" before the call. A small capacity shows the skipped bytes were never
    // collected into it.
    if (c.skipped) EXPECT_LT(s.capacity(), 1024u) << c.name;  // nothing held
    EXPECT_FALSE(in->dec.Err()) << c.name;
    // Skipping stops at the end of the name and leaves " x" for the caller.
    EXPECT_EQ(in->Rest(), " x") << c.name;
  }

  // Skipped bytes are read bytes: past MaxSize the response fails, and a
  // literal does so on its announcement.
  struct Bounded {
    std::string name, in;
    size_t rest;  // bytes left unread at least
  } bounded[] = {
      {"literal", "{33554432}\r\n" + std::string(100, 'l'), 100},
      {"quoted", "\"" + std::string(200000, 'q') + "\" x", 100000},
      {"atom", std::string(200000, 'a') + " x", 100000},
  };
  for (const auto& c : bounded) {
    auto in = In(c.in);
    // With MaxSize at 65536, the literal fails on its header and its 100 bytes stay unread. The
    // quoted string and the atom fail after passing the bound, with at least 100000 of their
    // 200000 bytes still unread.
    in->dec.MaxSize = 65536;
    std::string s;
    int64_t skipped = -1;
    EXPECT_FALSE(in->dec.ExpectMailboxOrSkip(&s, &skipped)) << c.name;
    EXPECT_TRUE(in->dec.Err().Is(ErrMaxSize())) << c.name << ": " << in->dec.Err().Message();
    EXPECT_GE(in->Rest().size(), c.rest) << c.name;
  }

  // The name table is not told of a skipped name.
  auto in = In("\"" + over + "\" ");
  int told = 0;
  // The hook counts calls. A skipped name is never decoded, so the hook is never called.
  in->dec.OnMailboxSpelling = [&](const std::string&, std::string name, bool, const util::Error&) {
    ++told;
    return util::Result<std::string>(std::move(name));
  };
  std::string s;
  int64_t skipped = 0;
  ASSERT_TRUE(in->dec.ExpectMailboxOrSkip(&s, &skipped));
  EXPECT_EQ(skipped, 8193);
  EXPECT_EQ(told, 0);
}

TEST_P(DecoderTest, DiscardValueAndLine) {
  // One DiscardValue call skips the whole list: a quoted string, a literal, a nested list and NIL.
  // It stops before " x".
  auto in = In("(a \"b\" {1}\r\nc (d) NIL) x");
  EXPECT_TRUE(in->dec.DiscardValue());
  EXPECT_EQ(in->Rest(), " x");

  in = In("\\Seen ");
  EXPECT_FALSE(in->dec.DiscardValue());
  // A flag is not a value DiscardValue accepts.
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected value, got \"\\\\\"");

  // After a line end, DiscardLine must not swallow the next line.
  in = In("a\r\nb c\r\nd\r\n");
  std::string s;
  EXPECT_TRUE(in->dec.Atom(&s));
  EXPECT_TRUE(in->dec.ExpectCRLF());
  // The line end was the last token, so this DiscardLine does nothing. The next one takes " c\r\n"
  // after the atom "b".
  in->dec.DiscardLine();
  EXPECT_TRUE(in->dec.Atom(&s));
  EXPECT_EQ(s, "b");
  in->dec.DiscardLine();
  EXPECT_TRUE(in->dec.Atom(&s));
  EXPECT_EQ(s, "d");
}

TEST_P(DecoderTest, FirstErrorWins) {
  auto in = In("x y");
  uint32_t n;
  std::string s;
  // ExpectNumber consumes nothing on 'x', which is why Atom later reads it. The ExpectSpecial
  // failure does not replace the first error.
  EXPECT_FALSE(in->dec.ExpectNumber(&n));
  EXPECT_FALSE(in->dec.ExpectSpecial('('));
  EXPECT_EQ(in->dec.Err().Message(), "imapwire: expected number, got \"x\"");
  // A recorded error does not stop reading by itself.
  EXPECT_TRUE(in->dec.Atom(&s));
  EXPECT_EQ(s, "x");
}

TEST_P(DecoderTest, EndOfInput) {
  auto in = In("a");
  // IsEOF consumes nothing. It turns true only after the last byte is taken, and reaching the end
  // this way records no error.
  EXPECT_FALSE(in->dec.IsEOF());
  std::string s;
  EXPECT_TRUE(in->dec.Special('a'));
  EXPECT_TRUE(in->dec.IsEOF());
  EXPECT_FALSE(in->dec.Err());
}

// Responses from RFC 3501 and RFC 9051, walked whole.
TEST_P(DecoderTest, RFCExamples) {
  // Each entry is one complete response. One has a 342-byte literal and one a deeply nested
  // ENVELOPE.
  const std::vector<std::string> responses = {
      "* OK IMAP4rev1 Service Ready\r\n",
      "* CAPABILITY IMAP4rev1 STARTTLS AUTH=GSSAPI LOGINDISABLED\r\n",
      "abcd OK CAPABILITY completed\r\n",
      "* 172 EXISTS\r\n",
      "* 1 RECENT\r\n",
      "* OK [UNSEEN 12] Message 12 is first unseen\r\n",
      "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
      "* OK [UIDNEXT 4392] Predicted next UID\r\n",
      "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n",
      "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
      "A142 OK [READ-WRITE] SELECT completed\r\n",
      "* LIST (\\Noselect) \"/\" ~/Mail/foo\r\n",
      "* LIST () \".\" #news.comp.mail.misc\r\n",
      "* LSUB () \".\" #news.comp.mail.mime\r\n",
      "* STATUS blurdybloop (MESSAGES 231 UIDNEXT 44292)\r\n",
      "* SEARCH 2 84 882\r\n",
      "* 12 FETCH (FLAGS (\\Seen) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" RFC822.SIZE 4286 ENVELOPE (\"Wed, 17 Jul "
      "1996 02:23:25 -0700 (PDT)\" \"IMAP4rev1 WG mtg summary and minutes\" ((\"Terry Gray\" NIL \"gray\" "
      "\"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" "
      "\"cac.washington.edu\")) ((NIL NIL \"imap\" \"cac.washington.edu\")) ((NIL NIL \"minutes\" "
      "\"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) NIL NIL "
      "\"<B27397-0100000@cac.washington.edu>\") BODY (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 "
      "92))\r\n",
      "* 12 FETCH (BODY[HEADER] {342}\r\n" + std::string(342, 'h') + ")\r\n",
      "* 2 FETCH (FLAGS (\\Deleted \\Seen))\r\n",
      "* 4 EXPUNGE\r\n",
      "+ Ready for additional command text\r\n",
      "+\r\n",
      "* BYE IMAP4rev1 Server logging out\r\n",
      "A003 OK [APPENDUID 38505 3955] APPEND completed\r\n",
      "* ESEARCH (TAG \"A282\") MIN 2 COUNT 3\r\n",
      "* ESEARCH (TAG \"A285\") UID MIN 7 MAX 3800\r\n",
      "* NAMESPACE ((\"\" \"/\")) ((\"~\" \"/\")) ((\"#shared/\" \"/\")(\"#public/\" \"/\")(\"#ftp/\" \"/\")(\"#news.\" \".\"))\r\n",
      "a NO [TRYCREATE] Mailbox doesn't exist: foo\r\n",
      "* ID (\"name\" \"Cyrus\" \"version\" \"1.5\" \"os\" \"sunos\")\r\n",
  };
  for (const std::string& text : responses) {
    auto in = In(text);
    // WalkResponse must read each response whole, ending exactly at the end of input.
    auto st = WalkResponse(in->dec);
    EXPECT_TRUE(st.has_value()) << text << ": " << (st ? "" : st.error().Message());
    EXPECT_TRUE(in->dec.IsEOF()) << text;
  }
  // Several responses back to back in one stream.
  std::string all;
  // Back-to-back responses check that each walk stops at its own line end and leaves the next
  // response intact.
  for (const std::string& r : responses) all += r;
  auto in = In(all);
  int count = 0;
  while (!in->dec.IsEOF()) {
    ASSERT_TRUE(WalkResponse(in->dec).has_value()) << in->dec.Err().Message();
    ++count;
  }
  EXPECT_GT(count, 20);
}

}  // namespace
}  // namespace imapwire
