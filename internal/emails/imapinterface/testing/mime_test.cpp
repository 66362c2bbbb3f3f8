/*
 * Checks ParsedMessage on a hand-written single-part message, a generated multipart message and a
 * forward with an enclosed message: envelope fields, body structures, section bytes and partial
 * ranges. A last test feeds malformed texts that must still parse. Multipart messages come from
 * BuildMessage in the in-memory server's helpers, so expected header lines follow that builder.
 */
#include "internal/emails/imapinterface/testing/mime.h"

#include <gtest/gtest.h>

#include "internal/emails/imapinterface/testing/memserver.h"
#include "internal/types/partid.h"

namespace imapinterface::testing {
namespace {

// HeaderFieldsNot and Partial stay empty; since HeaderSection only checks which list is set,
// "HEADER" with fields acts as HEADER.FIELDS here.
imap::FetchItemBodySection Section(std::vector<int> part, std::string spec = "",
                                   std::vector<std::string> fields = {}) {
  imap::FetchItemBodySection s;
  s.Part = std::move(part);
  s.Specifier = std::move(spec);
  s.HeaderFields = std::move(fields);
  return s;
}

// Covers encoded words in From and Subject, a group in To, a folded Subject and a References field
// folded with two leading spaces, which HEADER sections must return byte for byte.
const char* kPlain =
    "From: =?UTF-8?B?SsO8cmdlbg==?= <juergen@example.org>\r\n"
    "To: a@example.com, Team: b@example.com, c@example.com;\r\n"
    "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= from\r\n"
    " the office\r\n"
    "Date: Thu, 7 Mar 2024 09:05:00 +0100\r\n"
    "Message-ID: <abc@example.org>\r\n"
    "In-Reply-To: <one@x> <two@y>\r\n"
    "References: <one@x>\r\n"
    "  <two@y>\r\n"
    "\r\n"
    "Line one\r\n"
    "Line two\r\n";

// Besides the defaulting of Sender and Reply-To to From, expects the group name in the start
// entry's Mailbox and the folded Subject joined with the continuation's space before decoding.
TEST(ParsedMessage, EnvelopeAsAServerBuildsIt) {
  auto m = ParsedMessage::Parse(kPlain);
  const imap::Envelope& e = m->Envelope();
  EXPECT_EQ(e.Subject, "Grüße from the office");
  ASSERT_EQ(e.From.size(), 1u);
  EXPECT_EQ(e.From[0], (imap::Address{"Jürgen", "juergen", "example.org"}));
  EXPECT_EQ(e.Sender, e.From);
  EXPECT_EQ(e.ReplyTo, e.From);
  ASSERT_EQ(e.To.size(), 5u);  // a, group start, b, c, group end
  EXPECT_TRUE(e.To[1].IsGroupStart());
  EXPECT_EQ(e.To[1].Mailbox, "Team");
  EXPECT_EQ(e.To[3].Addr(), "c@example.com");
  EXPECT_TRUE(e.To[4].IsGroupEnd());
  EXPECT_EQ(e.MessageID, "abc@example.org");
  EXPECT_EQ(e.InReplyTo, (std::vector<std::string>{"one@x", "two@y"}));
  ASSERT_TRUE(e.Date.Valid);
  EXPECT_EQ(e.Date.Offset, 3600);
  EXPECT_EQ(e.Date.Time.time_since_epoch(), std::chrono::seconds(1709798700));
}

// Part 1 of a single-part message is its body and part 2 does not exist; 20 bytes is two 10-byte
// CRLF lines.
TEST(ParsedMessage, SectionsOfASinglePartMessage) {
  auto m = ParsedMessage::Parse(kPlain);
  EXPECT_EQ(*m->Section(Section({})), kPlain);
  EXPECT_EQ(*m->Section(Section({1})), "Line one\r\nLine two\r\n");
  EXPECT_EQ(*m->Section(Section({}, "TEXT")), "Line one\r\nLine two\r\n");
  // The field list keeps the folded continuation line and is followed by the closing blank line.
  EXPECT_EQ(*m->Section(Section({}, "HEADER", {"references"})), "References: <one@x>\r\n  <two@y>\r\n\r\n");
  auto header = *m->Section(Section({}, "HEADER"));
  EXPECT_TRUE(header.starts_with("From: "));
  EXPECT_TRUE(header.ends_with("References: <one@x>\r\n  <two@y>\r\n\r\n"));
  EXPECT_EQ(m->Section(Section({2})), std::nullopt);

  imap::FetchItemBodySection partial = Section({1});
  partial.Partial = imap::SectionPartial{5, 3};
  EXPECT_EQ(*m->Section(partial), "one");
  // An offset past the end yields an empty string, not nullopt.
  partial.Partial = imap::SectionPartial{500, 3};
  EXPECT_EQ(*m->Section(partial), "");

  auto bs = m->Structure(false);
  const auto* p = bs.SinglePart();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->MediaType(), "text/plain");
  EXPECT_EQ(p->Encoding, "7BIT");
  EXPECT_EQ(p->Size, 20u);
  EXPECT_EQ(p->Text->NumLines, 2);
}

// Expects paths numbered from the root's children, the attachment as base64 with an attachment
// disposition, and no extension data when Structure is called with false.
TEST(ParsedMessage, MultipartTreeStructureAndSections) {
  MessageSpec spec;
  spec.text = "Plain body\r\n";
  spec.html = "<p>HTML body</p>\r\n";
  spec.attachments = {{"report.pdf", "application/pdf", std::string(100, 'x')}};
  spec.references = "<r1@x> <r2@x>";
  auto m = ParsedMessage::Parse(BuildMessage(spec));

  std::vector<std::pair<std::string, std::string>> seen;
  auto bs = m->Structure(true);
  bs.Walk([&](std::vector<int> path, const imap::BodyStructure& node) {
    seen.emplace_back(types::PartIDToString(path), node.MediaType());
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"", "multipart/mixed"},
                                                                     {"1", "multipart/alternative"},
                                                                     {"1.1", "text/plain"},
                                                                     {"1.2", "text/html"},
                                                                     {"2", "application/pdf"}}));
  const auto* att = bs.MultiPart()->Children[1].SinglePart();
  EXPECT_EQ(att->Filename(), "report.pdf");
  EXPECT_EQ(att->Encoding, "base64");
  ASSERT_NE(att->Disposition(), nullptr);
  EXPECT_EQ(att->Disposition()->Value, "attachment");
  EXPECT_FALSE(m->Structure(false).MultiPart()->Children[1].SinglePart()->Extended);

  EXPECT_EQ(*m->Section(Section({1, 1})), "Plain body\r\n");
  EXPECT_EQ(*m->Section(Section({1, 2})), "<p>HTML body</p>\r\n");
  // MIME gives the part's header block as BuildMessage wrote it, plus the blank line.
  EXPECT_EQ(*m->Section(Section({1, 2}, "MIME")),
            "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n");
  // Field names match without case, and a listed field the message lacks adds nothing.
  EXPECT_EQ(*m->Section(Section({}, "HEADER", {"REFERENCES", "List-Unsubscribe"})),
            "References: <r1@x> <r2@x>\r\n\r\n");
  EXPECT_EQ(m->Section(Section({3})), std::nullopt);
  // The text part has neither children nor an enclosed message, so a third index names nothing.
  EXPECT_EQ(m->Section(Section({1, 1, 1})), std::nullopt);
  EXPECT_EQ(m->Section(Section({1}, "HEADER")), std::nullopt);  // not a message
}

TEST(ParsedMessage, EnclosedMessage) {
  // The line break before a delimiter belongs to the delimiter, not the part.
  std::string inner = "From: x@y.z\r\nSubject: Inner\r\n\r\nInner text";
  std::string raw =
      "From: a@b.c\r\nSubject: Fwd\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nSee below\r\n"
      "--B\r\nContent-Type: message/rfc822\r\n\r\n" +
      inner + "\r\n--B--\r\n";
  auto m = ParsedMessage::Parse(raw);
  auto bs = m->Structure(false);
  const auto* part = bs.MultiPart()->Children[1].SinglePart();
  ASSERT_TRUE(part->MessageRFC822);
  EXPECT_EQ(part->MessageRFC822->Envelope->Subject, "Inner");
  // Part 2 without a specifier is the rfc822 part's body, the whole enclosed message; 2.1 steps
  // into that message, whose single part is its body.
  EXPECT_EQ(*m->Section(Section({2})), inner);
  EXPECT_EQ(*m->Section(Section({2}, "TEXT")), "Inner text");
  EXPECT_EQ(*m->Section(Section({2}, "HEADER", {"Subject"})), "Subject: Inner\r\n\r\n");
  EXPECT_EQ(*m->Section(Section({2, 1})), "Inner text");
}

// The inputs cover an empty text, no header separator, only a blank line, a multipart without
// boundary, an unterminated multipart and unparsable Date and From values.
TEST(ParsedMessage, MalformedInputGivesWhatItCan) {
  for (std::string raw : {std::string(), std::string("no header separator"), std::string("\r\n\r\n"),
                          std::string("Content-Type: multipart/mixed\r\n\r\nno boundary\r\n"),
                          std::string("Content-Type: multipart/mixed; boundary=Q\r\n\r\n--Q\r\nunterminated"),
                          std::string("Date: yesterday\r\nFrom: <<<\r\n\r\nx")}) {
    auto m = ParsedMessage::Parse(raw);
    (void)m->Structure(true);
    (void)m->Section(Section({1}));
    // The second operand is false for every other input, so only the unparsable Date case can
    // fail: its envelope date must not be valid.
    EXPECT_FALSE(m->Envelope().Date.Valid && raw.starts_with("Date: yesterday"));
  }
}

}  // namespace
}  // namespace imapinterface::testing
