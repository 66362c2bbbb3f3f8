/*
 * Tests for the FETCH item writer and readers. Each case drives a decoder over a fixed input
 * string, or an encoder into a captured output, and checks either the parsed records, the buffer
 * filled by populateItemData, or the exact bytes and error messages. Input feeds whole reads, so
 * every case sees its full text at once.
 */
#include "imap/imapclient/fetch_items.h"

#include <gtest/gtest.h>

#include "imap/internal/imapwire/wire_testutil.h"

namespace imapclient {
namespace {

using imapwire::testutil::Output;

// Fed whole: as many bytes a read as the decoder asks for.
struct Input : imapwire::testutil::Input {
  // kWhole makes each read return as many bytes as the decoder asks for.
  explicit Input(std::string d) : imapwire::testutil::Input(std::move(d), imapwire::testutil::kWhole) {}
};

// Shared by every read, and used to decode encoded words in envelopes.
mime::WordDecoder kWords;

// Also fails the calling test if the encoder recorded an error.
std::string Items(const imap::FetchOptions& o, bool uid) {
  Output out;
  writeFetchItems(out.enc, o, uid);
  EXPECT_FALSE(out.enc.Err()) << out.enc.Err().Message();
  return out.Written();
}

imap::FetchItemBodySection Section(std::vector<int> part, std::string spec) {
  imap::FetchItemBodySection s;
  s.Part = std::move(part);
  s.Specifier = std::move(spec);
  return s;
}

TEST(WriteFetchItemsTest, Lists) {
  imap::FetchOptions flags;
  flags.Flags = true;
  imap::FetchOptions none;

  imap::FetchOptions peek;
  peek.BodySection.push_back(Section({1, 2}, "HEADER"));
  peek.BodySection[0].Peek = true;
  // The request form writes both origin and size: "<0.15360>".
  peek.BodySection[0].Partial = imap::SectionPartial{0, 15360};

  imap::FetchOptions fields;
  fields.BodySection.push_back(Section({}, "HEADER"));
  fields.BodySection[0].HeaderFields = {"REFERENCES", "LIST-UNSUBSCRIBE"};
  fields.BodySection.push_back(Section({3}, "HEADER"));
  fields.BodySection[1].HeaderFieldsNot = {"X-Spam"};
  // Field names without a specifier are not written.
  fields.BodySection.push_back(Section({}, ""));
  fields.BodySection[2].HeaderFields = {"SUBJECT"};

  imap::FetchOptions all;
  all.UID = true;
  // Extended true is written as BODYSTRUCTURE, false as BODY (see body).
  all.BodyStructure = imap::FetchItemBodyStructure{true};
  all.Envelope = all.InternalDate = all.RFC822Size = all.ModSeq = all.Flags = true;
  // Fields are part, partial and peek. Peek true gives BINARY.PEEK, and an empty part gives
  // "BINARY[]".
  all.BinarySection.push_back({{1, 1}, imap::SectionPartial{100, 200}, true});
  all.BinarySection.push_back({{}, std::nullopt, false});
  all.BinarySectionSize.push_back({{2}});
  all.ChangedSince = 12345;

  imap::FetchOptions body;
  body.BodyStructure = imap::FetchItemBodyStructure{false};

  struct Case {
    imap::FetchOptions o;
    bool uid;
    std::string want;
  } cases[] = {
      {flags, true, "(UID FLAGS)"},
      {flags, false, "(FLAGS)"},
      {none, false, "()"},
      {none, true, "(UID)"},
      {body, false, "(BODY)"},
      {peek, false, "(BODY.PEEK[1.2.HEADER]<0.15360>)"},
      {fields, true,
       "(UID BODY[HEADER.FIELDS (\"REFERENCES\" \"LIST-UNSUBSCRIBE\")] BODY[3.HEADER.FIELDS.NOT (\"X-Spam\")] BODY[])"},
      {all, false,
       "(UID BODYSTRUCTURE ENVELOPE FLAGS INTERNALDATE RFC822.SIZE MODSEQ BINARY.PEEK[1.1]<100.200> BINARY[] "
       "BINARY.SIZE[2]) (CHANGEDSINCE 12345)"},
  };
  // uid true adds "UID" even when options.UID is unset, and "UID" never appears twice.
  for (const auto& c : cases) EXPECT_EQ(Items(c.o, c.uid), c.want);
}

// The specifier holds "]" and CRLF. Atom refuses these, so the encoder errs and the smuggled
// command never reaches the output.
TEST(WriteFetchItemsTest, SpecifierCannotEscapeItsToken) {
  imap::FetchOptions o;
  o.BodySection.push_back(Section({}, "TEXT] FLAGS\r\nT9 LOGOUT"));
  Output out;
  writeFetchItems(out.enc, o, false);
  EXPECT_TRUE(out.enc.Err());
  EXPECT_EQ(out.Written().find("LOGOUT"), std::string::npos);
}

TEST(ReadSectionSpecTest, Forms) {
  struct Case {
    std::string in;
    std::vector<int> part;
    std::string spec;
    std::vector<std::string> fields, fields_not;
    std::optional<int64_t> offset;
  } cases[] = {
      {"]", {}, "", {}, {}, {}},
      {"1]", {1}, "", {}, {}, {}},
      {"1.2.3]<0>", {1, 2, 3}, "", {}, {}, 0},
      {"1.2.mime]", {1, 2}, "MIME", {}, {}, {}},
      {"text]<15360>", {}, "TEXT", {}, {}, 15360},
      {"HEADER.FIELDS (References \"List-Unsubscribe\" {4}\r\nDate)]", {}, "HEADER", {"References", "List-Unsubscribe", "Date"}, {}, {}},
      {"2.header.fields.not (X-Spam)]", {2}, "HEADER", {}, {"X-Spam"}, {}},
  };
  for (const auto& c : cases) {
    // The trailing space follows "]" so that each case without "<" ends the optional origin check
    // on a non-"<" byte.
    Input in(c.in + " ");
    auto s = readSectionSpec(in.dec);
    ASSERT_TRUE(s.has_value()) << c.in << ": " << s.error().Message();
    EXPECT_EQ(s->Part, c.part) << c.in;
    EXPECT_EQ(s->Specifier, c.spec) << c.in;
    EXPECT_EQ(s->HeaderFields, c.fields) << c.in;
    EXPECT_EQ(s->HeaderFieldsNot, c.fields_not) << c.in;
    EXPECT_EQ(s->Partial.has_value(), c.offset.has_value()) << c.in;
    if (c.offset && s->Partial) {
      EXPECT_EQ(s->Partial->Offset, *c.offset);
      // A reply origin parses as Partial with Size 0.
      EXPECT_EQ(s->Partial->Size, 0);
    }
  }
}

// Reads one item with the shared word decoder.
util::Result<std::optional<FetchItemData>> Read(Input& in, bool* open) { return readMsgAtt(in.dec, kWords, open); }

TEST(ReadMsgAttTest, SimpleKinds) {
  Input in(
      "uid 7 FLAGS (\\Seen $Forwarded) RFC822.SIZE 4242 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
      "MODSEQ (624140003) BINARY.SIZE[1.2] 1024 "
      "BODY (\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1) "
      "BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL)\r\n");
  std::vector<FetchItemData> items;
  while (true) {
    // Starting open at true checks that readMsgAtt resets it for non-section items.
    bool open = true;
    auto item = Read(in, &open);
    ASSERT_TRUE(item.has_value()) << item.error().Message();
    ASSERT_TRUE(item->has_value());
    EXPECT_FALSE(open);
    items.push_back(std::move(**item));
    // Items are separated by single spaces, and the loop ends at the CRLF.
    if (!in.dec.SP()) break;
  }
  ASSERT_TRUE(in.dec.ExpectCRLF());
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(std::get<FetchItemDataUID>(items[0]).UID, 7u);
  EXPECT_EQ(std::get<FetchItemDataFlags>(items[1]).Flags, (std::vector<imap::Flag>{"\\Seen", "$Forwarded"}));
  EXPECT_EQ(std::get<FetchItemDataRFC822Size>(items[2]).Size, 4242);
  // "-0700" gives an offset of -7 * 3600 = -25200 seconds.
  EXPECT_EQ(std::get<FetchItemDataInternalDate>(items[3]).Time.Offset, -7 * 3600);
  EXPECT_EQ(std::get<FetchItemDataModSeq>(items[4]).ModSeq, 624140003u);
  EXPECT_EQ(std::get<FetchItemDataBinarySectionSize>(items[5]).Part, (std::vector<int>{1, 2}));
  EXPECT_EQ(std::get<FetchItemDataBinarySectionSize>(items[5]).Size, 1024u);
  // Plain BODY without "[" parses as a non-extended structure.
  EXPECT_FALSE(std::get<FetchItemDataBodyStructure>(items[6]).IsExtended);
  EXPECT_TRUE(std::get<FetchItemDataBodyStructure>(items[7]).IsExtended);
}

TEST(ReadMsgAttTest, EnvelopeSubjectDecoded) {
  Input in("ENVELOPE (NIL \"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\" NIL NIL NIL NIL NIL NIL NIL \"<a@b>\")");
  bool open = false;
  auto item = Read(in, &open);
  // The Q-encoded UTF-8 subject must come out decoded.
  ASSERT_TRUE(item && *item) << item.error().Message();
  const auto& env = std::get<FetchItemDataEnvelope>(**item).Envelope;
  EXPECT_EQ(env.Subject, "Grüße");
  EXPECT_EQ(env.MessageID, "a@b");
}

TEST(ReadMsgAttTest, Sections) {
  // A literal stays open for the consumer; NIL has no content; a quoted
  // string and an empty literal are already read.
  Input in("BODY[1]<0> {5}\r\nhello BODY[1] NIL BINARY[2]<0> ~{3}\r\nabc BODY[TEXT] \"quoted\" BODY[] {0}\r\n\r\n");
  FetchMessageBuffer buf;
  std::vector<bool> opens;
  while (true) {
    // Each item records whether its literal stayed open. Only "{5}" and "~{3}" should.
    bool open = false;
    auto item = Read(in, &open);
    ASSERT_TRUE(item && *item) << item.error().Message();
    opens.push_back(open);
    if (open) {
      // An open literal always has content, since empty ones are closed by the reader.
      EXPECT_GT(itemLiteral(**item)->Size(), 0);
    }
    // populateItemData drains the open literal, which lets the next SP be read.
    ASSERT_TRUE(populateItemData(buf, **item));
    if (!in.dec.SP()) break;
  }
  EXPECT_TRUE(in.dec.ExpectCRLF());
  EXPECT_EQ(opens, (std::vector<bool>{true, false, true, false, false}));
  ASSERT_EQ(buf.BodySection.size(), 4u);
  EXPECT_EQ(buf.BodySection[0].Section.Part, std::vector<int>{1});
  ASSERT_TRUE(buf.BodySection[0].Section.Partial);
  EXPECT_EQ(buf.BodySection[0].Bytes, "hello");
  // NIL gives no bytes at all, unlike the empty literal in BodySection[3].
  EXPECT_EQ(buf.BodySection[1].Bytes, std::nullopt);
  EXPECT_EQ(buf.FindBodySection(Section({1}, "")), nullptr);
  EXPECT_EQ(buf.BodySection[2].Bytes, "quoted");
  EXPECT_EQ(buf.BodySection[3].Bytes, "");
  ASSERT_EQ(buf.BinarySection.size(), 1u);
  EXPECT_EQ(buf.BinarySection[0].Bytes, "abc");
  // The Dovecot-style "<0>" after BINARY[2] is kept as Partial {0, 0}.
  EXPECT_EQ(buf.BinarySection[0].Section.Partial, (imap::SectionPartial{0, 0}));
  // The binary lookup matches on part alone, so a request without a partial finds it.
  EXPECT_EQ(*buf.FindBinarySection({{2}, std::nullopt, false}), "abc");
}

TEST(ReadMsgAttTest, OpenLiteralBlocksTheDecoder) {
  Input in("BODY[] {5}\r\nhello)");
  bool open = false;
  auto item = Read(in, &open);
  ASSERT_TRUE(item && *item);
  ASSERT_TRUE(open);
  // With the literal unread, the decoder refuses the next token and records this error.
  EXPECT_FALSE(in.dec.Special(')'));
  EXPECT_EQ(in.dec.Err().Message(), "imapwire: cannot decode while a literal is open");
}

TEST(ReadMsgAttTest, UnknownItemsAreSkipped) {
  Input in(
      "X-GM-MSGID 1278455344230334865 X-GM-LABELS (\\Inbox \\Sent Important \"Muy Importante\") "
      "RFC822.HEADER {4}\r\nab\r\n X-PREVIEW[x] \"p\" UID 9\r\n");
  int unknown = 0;
  std::optional<FetchItemData> last;
  while (true) {
    bool open = false;
    auto item = Read(in, &open);
    ASSERT_TRUE(item.has_value()) << item.error().Message();
    if (*item) {
      last = std::move(*item);
    } else {
      ++unknown;
    }
    if (!in.dec.SP()) break;
  }
  EXPECT_TRUE(in.dec.ExpectCRLF());
  EXPECT_EQ(unknown, 4);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<FetchItemDataUID>(*last).UID, 9u);
}

TEST(ReadMsgAttTest, Errors) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"BODY[1.] NIL", "in section-spec: imapwire: expected atom, got \"]\""},
      {"BINARY[1.] NIL", "in section-binary: expected number after dot"},
      {"BINARY.SIZE[1.] 3", "in section-binary: expected number after dot"},
      {"BINARY 1", "imapwire: expected '[', got \" \""},
      {"BODY[1] (x)", "imapwire: expected nstring, got \"(\""},
      {"UID x", "imapwire: expected number, got \"x\""},
      {"(UID 1)", "imapwire: expected msg-att name, got \"(\""},
      {"ENVELOPE NIL", "in envelope: imapwire: expected '(', got \"N\""},
      {"BODY[HEADER.FIELDS NIL] NIL", "in section-spec: imapwire: expected (, got \"N\""},
  };
  for (const auto& c : cases) {
    // CRLF is appended so each failure comes from the item itself, not from the end of input.
    Input in(c.in + "\r\n");
    bool open = false;
    auto item = Read(in, &open);
    ASSERT_FALSE(item.has_value()) << c.in;
    EXPECT_EQ(item.error().Message(), c.want) << c.in;
  }
}

TEST(BufferLiteralTest, DeclaredSizeIsNotAllocatedUpFront) {
  // 60 MB announced (under the cap), three bytes sent, then the end.
  for (bool whole : {false, true}) {
    Input in("{60000000}\r\nabc");
    std::unique_ptr<imap::LiteralReader> lit;
    bool ns = false;
    std::string s;
    if (whole) {
      EXPECT_FALSE(in.dec.Literal(&s));
    } else {
      ASSERT_TRUE(in.dec.LiteralReader(&lit, &ns));
      EXPECT_FALSE(readLiteralAll(*lit, &s));
      EXPECT_EQ(s, "abc");
    }
    EXPECT_LT(s.capacity(), size_t(1) << 20) << whole;
  }
}

TEST(BufferLiteralTest, HonoursTheDecoderCap) {
  Input in("{10}\r\n0123456789");
  // With a cap of 8, a 10-byte literal is refused before any byte is read.
  in.dec.MaxLiteralSize = 8;
  std::unique_ptr<imap::LiteralReader> lit;
  bool ns = false;
  ASSERT_TRUE(in.dec.LiteralReader(&lit, &ns));
  auto b = bufferLiteral(in.dec, *lit);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "imapwire: literal of 10 bytes exceeds the limit of 8 bytes");

  Input ok("{10}\r\n0123456789");
  ASSERT_TRUE(ok.dec.LiteralReader(&lit, &ns));
  // Under the default cap the bytes are buffered in memory, so the decoder reaches end of input.
  auto m = bufferLiteral(ok.dec, *lit);
  ASSERT_TRUE(m.has_value());
  std::string s;
  ASSERT_TRUE(readLiteralAll(**m, &s));
  EXPECT_EQ(s, "0123456789");
  EXPECT_TRUE(ok.dec.IsEOF());
}

// Body sections match with header names compared without case and Peek ignored. Binary and
// BINARY.SIZE records match on Part only, so a different Partial or Peek still matches.
TEST(MatchCommandTest, Sections) {
  FetchItemDataBodySection got{Section({}, "HEADER"), nullptr};
  got.Section.HeaderFields = {"References"};
  imap::FetchItemBodySection want = Section({}, "HEADER");
  want.HeaderFields = {"REFERENCES"};
  want.Peek = true;
  EXPECT_TRUE(got.MatchCommand(want));
  FetchItemDataBodySection text{Section({}, "TEXT"), nullptr};
  EXPECT_FALSE(text.MatchCommand(Section({}, "HEADER")));
  FetchItemDataBinarySection bin{{{1, 2}, std::nullopt, false}, nullptr};
  EXPECT_TRUE(bin.MatchCommand({{1, 2}, imap::SectionPartial{0, 10}, true}));
  EXPECT_FALSE(bin.MatchCommand({{1}, std::nullopt, false}));
  FetchItemDataBinarySectionSize size{{3}, 10};
  EXPECT_TRUE(size.MatchCommand({{3}}));
  EXPECT_FALSE(size.MatchCommand({{3, 1}}));
}

}  // namespace
}  // namespace imapclient
