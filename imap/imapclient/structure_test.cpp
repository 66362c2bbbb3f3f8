/*
 * Checks the ENVELOPE and BODYSTRUCTURE readers and the message-identifier parsers on protocol
 * examples, real-world shapes, lenient fields, error texts and the depth, part and address limits.
 * Body() and Env() add a trailing CRLF and read through the shared test harness. On success,
 * Body() also checks that the reader stopped exactly at that CRLF. Error cases compare the whole
 * message, whose "in ..." prefixes name each grammar rule the failure passed through.
 */
#include "imap/imapclient/structure.h"

#include <gtest/gtest.h>

#include "imap/internal/imapwire/wire_testutil.h"

namespace imapclient {
namespace {

using imapwire::testutil::Input;
using imapwire::testutil::kWhole;

mime::WordDecoder kWords;

util::Result<imap::BodyStructure> Body(const std::string& text, size_t chunk = kWhole) {
  Input in(text + "\r\n", chunk);
  auto b = readBody(in.dec, kWords);
  if (b) {
    // The CRLF must be the very next thing, so the reader took the whole item and nothing past it.
    EXPECT_TRUE(in.dec.ExpectCRLF()) << text;
  }
  return b;
}

util::Result<imap::Envelope> Env(const std::string& text) {
  Input in(text + "\r\n", kWhole);
  // There is no CRLF check here, so envelope tests see what was read but not where the reader
  // stopped.
  return readEnvelope(in.dec, kWords);
}

const char* kRFC3501Envelope =
    "(\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"IMAP4rev1 WG mtg summary and minutes\" ((\"Terry Gray\" NIL \"gray\" "
    "\"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" "
    "\"cac.washington.edu\")) ((NIL NIL \"imap\" \"cac.washington.edu\")) ((NIL NIL \"minutes\" "
    "\"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) NIL NIL "
    "\"<B27397-0100000@cac.washington.edu>\")";

TEST(EnvelopeTest, RFC3501Example) {
  auto env = Env(kRFC3501Envelope);
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  using namespace std::chrono;
  // The date is kept as UTC plus its offset: 02:23:25 at -0700 is 09:23:25 UTC, and the offset is
  // -7 × 3600 = -25200 seconds.
  EXPECT_EQ(env->Date.Time, sys_days(1996y / 7 / 17) + 9h + 23min + 25s);
  EXPECT_EQ(env->Date.Offset, -7 * 3600);
  EXPECT_EQ(env->Subject, "IMAP4rev1 WG mtg summary and minutes");
  ASSERT_EQ(env->From.size(), 1u);
  EXPECT_EQ(env->From[0], (imap::Address{"Terry Gray", "gray", "cac.washington.edu"}));
  // A NIL display name reads as the empty string.
  EXPECT_EQ(env->To, (std::vector<imap::Address>{{"", "imap", "cac.washington.edu"}}));
  // Two addresses back to back, without a blank.
  EXPECT_EQ(env->Cc, (std::vector<imap::Address>{{"", "minutes", "CNRI.Reston.VA.US"}, {"John Klensin", "KLENSIN", "MIT.EDU"}}));
  EXPECT_TRUE(env->Bcc.empty());
  EXPECT_TRUE(env->InReplyTo.empty());
  EXPECT_EQ(env->MessageID, "B27397-0100000@cac.washington.edu");
}

TEST(EnvelopeTest, LenientFieldsAndEncodedWords) {
  // Every field here is accepted although it is malformed or encoded: an unparsable date, adjacent
  // encoded words in several charsets, group markers in To, an In-Reply-To with a comment between
  // identifiers, and a Message-Id without brackets.
  auto env = Env(
      "(\"not a date\" \"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?ISO-8859-1?Q?aus_K=F6ln?=\" "
      "((\"=?windows-1252?Q?Ren=E9_=93Q=94?=\" NIL \"rene\" \"example.org\")) NIL NIL "
      "((NIL NIL \"team\" NIL)(\"Ann\" NIL \"ann\" \"example.org\")(NIL NIL NIL NIL)) NIL NIL "
      "\"<a@x> (comment) <b@y>\" \"not-an-id\")");
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  // An unparsable date gives the zero time rather than an error.
  EXPECT_TRUE(env->Date.IsZero());
  // Adjacent encoded words are joined without the blank between them, and each is decoded from its
  // own charset into UTF-8.
  EXPECT_EQ(env->Subject, "Gr\xc3\xbc\xc3\x9f" "eaus K\xc3\xb6ln");
  EXPECT_EQ(env->From[0].Name, "Ren\xc3\xa9 \xe2\x80\x9cQ\xe2\x80\x9d");
  ASSERT_EQ(env->To.size(), 3u);
  // A group opens as (NIL NIL name NIL) and closes as all NIL; both stay in the list as entries of
  // their own, so To holds three.
  EXPECT_TRUE(env->To[0].IsGroupStart());
  EXPECT_EQ(env->To[0].Addr(), "");
  EXPECT_EQ(env->To[1].Addr(), "ann@example.org");
  EXPECT_TRUE(env->To[2].IsGroupEnd());
  EXPECT_EQ(env->InReplyTo, (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ(env->MessageID, "");

  // A broken encoded word stays exactly as received.
  auto broken = Env("(NIL \"=?UTF-8?B?!!!?= x\" NIL NIL NIL NIL NIL NIL NIL NIL)");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->Subject, "=?UTF-8?B?!!!?= x");
  auto unknown = Env("(NIL \"=?x-unknown?Q?abc?=\" NIL NIL NIL NIL NIL NIL NIL NIL)");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->Subject, "=?x-unknown?Q?abc?=");
}

// Each case fails at a different place: an address given where a list of addresses belongs, a bare
// atom where NIL or a list belongs, and a missing closing parenthesis, where the decoder meets the
// CRLF instead.
TEST(EnvelopeTest, Errors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"(NIL NIL (\"a\" NIL \"b\") NIL NIL NIL NIL NIL NIL NIL)", "in env-from: in address: imapwire: expected '(', got \"\\\"\""},
      {"(NIL NIL NIL NIL NIL NIL NIL x NIL NIL)", "in env-bcc: imapwire: expected NIL, got \" \""},
      {"(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL", "imapwire: expected ')', got \"\\r\""},
  };
  for (const auto& c : cases) {
    auto env = Env(c.in);
    ASSERT_FALSE(env.has_value()) << c.in;
    // The text holds every rule prefix, so any change to how errors are wrapped shows up here.
    EXPECT_EQ(env.error().Message(), c.err);
  }
}

TEST(MsgIDTest, Parse) {
  EXPECT_EQ(parseMsgID("<id@host>"), "id@host");
  // Leading blanks and a trailing comment around a single identifier are allowed; a bare
  // identifier, two identifiers or empty text give the empty string.
  EXPECT_EQ(parseMsgID("  <id@host> (c)"), "id@host");
  EXPECT_EQ(parseMsgID("id@host"), "");
  EXPECT_EQ(parseMsgID("<a@b> <c@d>"), "");
  EXPECT_EQ(parseMsgID(""), "");
  EXPECT_EQ(parseMsgIDList("<a@b> <c@d>"), (std::vector<std::string>{"a@b", "c@d"}));
  // A folded line between identifiers counts as blank space.
  EXPECT_EQ(parseMsgIDList("<a@b>\r\n <c@d>"), (std::vector<std::string>{"a@b", "c@d"}));
  // One bad piece discards the whole list, not only the tail.
  EXPECT_TRUE(parseMsgIDList("<a@b> junk").empty());
  EXPECT_TRUE(parseMsgIDList("").empty());
}

TEST(BodyTest, RFC3501SinglePart) {
  // The same text is read with chunk sizes 0 and 1, and both must give the same structure.
  for (size_t chunk : {size_t(0), size_t(1)}) {
    auto b = Body("(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 92)", chunk);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    const auto* p = b->SinglePart();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b->MediaType(), "text/plain");
    EXPECT_EQ(p->Params, (imap::Params{{"charset", "US-ASCII"}}));
    EXPECT_EQ(p->Encoding, "7BIT");
    EXPECT_EQ(p->Size, 3028u);
    ASSERT_TRUE(p->Text.has_value());
    EXPECT_EQ(p->Text->NumLines, 92);
    // Nothing follows the line count, so there is no extension data.
    EXPECT_FALSE(p->Extended.has_value());
  }
}

// multipart/mixed holding multipart/alternative, a forwarded message, an
// inline image with a Content-ID and an attachment with encoded names.
const char* kMixed =
    "(((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 1234 40 NIL NIL NIL NIL)"
    "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"base64\" 5678 80 NIL NIL NIL NIL) \"alternative\" "
    "(\"boundary\" \"b2\") NIL NIL NIL)"
    " (\"image\" \"png\" (\"name\" \"logo.png\") \"<logo@x>\" NIL \"base64\" 2048 NIL (\"inline\" (\"filename\" "
    "\"logo.png\")) NIL NIL)"
    "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7bit\" 900 (\"Mon, 1 Jan 2024 10:00:00 +0000\" \"Fwd\" NIL NIL NIL NIL NIL NIL "
    "NIL \"<in@x>\") (\"text\" \"plain\" NIL NIL NIL NIL -1 3) 20 NIL NIL NIL NIL)"
    "(\"application\" \"pdf\" (\"NAME\" \"=?UTF-8?Q?Rechnung_M=C3=A4rz.pdf?=\") NIL \"=?ISO-8859-1?Q?F=FCr_dich?=\" "
    "\"base64\" 4096 NIL (\"attachment\" (\"FILENAME\" \"=?UTF-8?Q?Rechnung_M=C3=A4rz.pdf?=\")) (\"de\" \"en\") "
    "\"http://x/\" \"extra\" (1 2))"
    " \"mixed\" (\"boundary\" \"b1\") NIL \"en\" NIL)";

TEST(BodyTest, RealWorldMixed) {
  for (size_t chunk : {size_t(0), size_t(1)}) {
    auto b = Body(kMixed, chunk);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    std::vector<std::pair<std::vector<int>, std::string>> seen;
    // Walk visits parents before their children, with 1-based part paths; the root has the empty
    // path.
    b->Walk([&](std::vector<int> path, const imap::BodyStructure& n) {
      seen.emplace_back(path, n.MediaType());
      return true;
    });
    using Seen = decltype(seen);
    EXPECT_EQ(seen, (Seen{{{}, "multipart/mixed"},
                          {{1}, "multipart/alternative"},
                          {{1, 1}, "text/plain"},
                          {{1, 2}, "text/html"},
                          {{2}, "image/png"},
                          {{3}, "message/rfc822"},
                          {{4}, "application/pdf"}}));
    const auto* mixed = b->MultiPart();
    ASSERT_TRUE(mixed->Extended.has_value());
    EXPECT_EQ(mixed->Extended->Params, (imap::Params{{"boundary", "b1"}}));
    EXPECT_EQ(mixed->Extended->Language, (std::vector<std::string>{"en"}));

    // Children are indexed from 0 while paths count from 1, so Children[1] is part 2.
    const auto* img = mixed->Children[1].SinglePart();
    EXPECT_EQ(img->ID, "<logo@x>");
    EXPECT_EQ(img->Disposition()->Value, "inline");
    EXPECT_EQ(img->Filename(), "logo.png");

    const auto* fwd = mixed->Children[2].SinglePart();
    ASSERT_TRUE(fwd->MessageRFC822.has_value());
    // A message/rfc822 part holds a whole envelope, an inner body structure and its own line
    // count, here 20.
    EXPECT_EQ(fwd->MessageRFC822->Envelope->Subject, "Fwd");
    EXPECT_EQ(fwd->MessageRFC822->Envelope->MessageID, "in@x");
    EXPECT_EQ(fwd->MessageRFC822->NumLines, 20);
    const auto* inner = fwd->MessageRFC822->BodyStructure.SinglePart();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->Encoding, "7BIT");  // NIL
    EXPECT_EQ(inner->Size, 0u);          // -1

    const auto* pdf = mixed->Children[3].SinglePart();
    // The filename and the name parameter both come out decoded from encoded words, and the key
    // sent as NAME is looked up in lower case.
    EXPECT_EQ(pdf->Filename(), "Rechnung M\xc3\xa4rz.pdf");
    EXPECT_EQ(pdf->Params.at("name"), "Rechnung M\xc3\xa4rz.pdf");
    EXPECT_EQ(pdf->Description, "F\xc3\xbcr dich");
    EXPECT_EQ(pdf->Extended->Language, (std::vector<std::string>{"de", "en"}));
    // The two unknown extension values after the location are skipped without error.
    EXPECT_EQ(pdf->Extended->Location, "http://x/");
  }
}

TEST(BodyTest, MultipartChildrenWithOrWithoutBlanks) {
  auto a = Body("((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)(\"text\" \"html\" NIL NIL NIL \"7bit\" 1 1) \"alternative\")");
  auto b = Body("((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1) (\"text\" \"html\" NIL NIL NIL \"7bit\" 1 1) \"alternative\")");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // Servers differ in whether they put a blank between multipart children; both forms must give
  // equal results.
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(a->MultiPart()->Children.size(), 2u);
}

TEST(BodyTest, Errors) {
  // The third case has a disposition with no parameter list after its value, the fourth has a
  // multipart parameter list with a key but no value, and (x) is read by the multipart rule, which
  // then wants a child in parentheses.
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"(\"text\" \"plain\" (\"a\" \"b\" \"c\") NIL NIL \"7bit\" 1 1)", "in body-type-1part: in body-fld-param: key without value"},
      {"(\"text\" \"plain\" NIL NIL NIL \"7bit\" x 1)", "in body-type-1part: imapwire: expected number, got \"x\""},
      {"(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL (\"inline\"))", "in body-type-1part: in body-ext-1part: in body-fld-dsp: imapwire: expected SP, got \")\""},
      {"((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1) \"mixed\" (\"a\"))", "in body-type-mpart: in body-ext-mpart: in body-fld-param: in body-fld-param: key without value"},
      {"(x)", "in body-type-mpart: imapwire: expected '(', got \"x\""},
  };
  for (const auto& c : cases) {
    auto b = Body(c.in);
    ASSERT_FALSE(b.has_value()) << c.in;
    EXPECT_EQ(b.error().Message(), c.err);
  }
}

TEST(BodyTest, NestingIsBounded) {
  std::string leaf = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
  auto nest = [&](int depth) {
    std::string s = leaf;
    // Each wrap adds one multipart level, so nest(d) has d nodes along one path: nest(3) is ((leaf
    // "mixed") "mixed").
    for (int i = 1; i < depth; ++i) s = "(" + s + " \"mixed\")";
    return s;
  };
  // A nesting of exactly kMaxBodyDepth nodes is still read; one more level is refused.
  EXPECT_TRUE(Body(nest(kMaxBodyDepth)).has_value());
  auto deep = Body(nest(kMaxBodyDepth + 1));
  ASSERT_FALSE(deep.has_value());
  // Named once, not once per level.
  EXPECT_EQ(deep.error().Message(), "in body-type-mpart: imapclient: body structure nested more than 100 levels");
  // A fault deep inside keeps its own text, reachable as the cause.
  std::string bad = nest(50);
  // Turns the size of the only leaf, 50 levels down, into something that is not a number.
  bad.replace(bad.find("\"7bit\" 1"), 9, "\"7bit\" x");
  auto inner = Body(bad);
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().Message(), "in body-type-mpart: imapwire: expected number, got \"x\"");
  // Only the outermost rule adds its prefix, yet the decoder's own error type stays reachable as
  // the root cause.
  EXPECT_NE(inner.error().Root().As<imapwire::DecoderExpectError>(), nullptr);
  // Far deeper than the limit: refused without exhausting the stack.
  EXPECT_FALSE(Body(nest(5000)).has_value());
}

// Parts and addresses are counted per body structure or envelope, enclosed
// messages included: a wide structure costs what a deep one would.
TEST(BodyTest, PartsAndAddressesAreBounded) {
  const std::string leaf = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
  const std::string addr = "(NIL NIL \"a\" \"example.org\")";
  auto repeat = [](const std::string& unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // A multipart of n leaves: n + 1 parts.
  auto wide = [&](size_t n) { return "(" + repeat(leaf, n) + " \"mixed\")"; };
  // An envelope with to and cc addresses in its To and Cc lists.
  auto env = [&](size_t to, size_t cc) {
    auto list = [&](size_t n) { return n ? "(" + repeat(addr, n) + ")" : std::string("NIL"); };
    // The envelope's ten fields are date, subject, from, sender, reply-to, to, cc, bcc,
    // in-reply-to and message-id, so the two lists fill To and Cc.
    return "(NIL \"s\" NIL NIL NIL " + list(to) + " " + list(cc) + " NIL NIL NIL)";
  };
  auto enclosed = [&](size_t to) {
    // A message/rfc822 part whose own envelope carries "to" addresses; these count against the
    // enclosing body structure's total.
    return "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 1 " + env(to, 0) + " " + leaf + " 1)";
  };
  // wide(9999) is 10000 parts and wide(10000) is one past the limit; 5000 + 5000 addresses fit,
  // 5000 + 5001 fail while reading Cc, and two enclosed envelopes of 5000 and 5001 addresses fail
  // in the second one's To.
  struct Case {
    std::string name, in;
    bool envelope;
    std::string err;  // empty: read whole
  } cases[] = {
      {"parts at the bound", wide(kMaxBodyParts - 1), false, ""},
      {"parts past the bound", wide(kMaxBodyParts), false,
       "in body-type-mpart: imapclient: body structure of more than 10000 parts"},
      {"addresses at the bound", env(kMaxAddresses / 2, kMaxAddresses / 2), true, ""},
      {"addresses past the bound", env(kMaxAddresses / 2, kMaxAddresses / 2 + 1), true,
       "in env-cc: imapclient: more than 10000 addresses in one envelope or body structure"},
      {"enclosed envelopes add up",
       "(" + enclosed(kMaxAddresses / 2) + enclosed(kMaxAddresses / 2 + 1) + " \"mixed\")", false,
       "in body-type-mpart: in env-to: imapclient: more than 10000 addresses in one envelope or body structure"},
  };
  for (const auto& c : cases) {
    util::Error err;
    if (c.envelope) {
      auto e = Env(c.in);
      if (!e) err = e.error();
    } else {
      auto b = Body(c.in);
      if (!b) err = b.error();
    }
    // A default util::Error tests false, so an accepted input compares as the empty text.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
  }
}

}  // namespace
}  // namespace imapclient
