/*
 * Builds messages from a fixed compose request, parses the bytes back with GMime through Parsed,
 * and checks the headers, the multipart/mixed and multipart/alternative layout, each part's
 * charset, disposition and transfer encoding, and the decoded content. Attachment files are
 * written to a temporary directory and allowed in an AttachmentPaths. Other cases cover a missing
 * file, a file not in the list passed, a line break in each checked field, and the de-duplication
 * done by Recipients.
 */
#include "internal/emails/send/send.h"

#include <gmime/gmime.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "internal/emails/testing_test.h"

namespace emails {
namespace {

using ::testing::HasSubstr;

// The built message parsed back with GMime.
struct Parsed {
  GMimeMessage* msg = nullptr;
  explicit Parsed(const std::string& bytes) {
    g_mime_init();
    GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* p = g_mime_parser_new_with_stream(s);
    // msg stays null when the bytes do not parse, which the tests check before using it.
    msg = g_mime_parser_construct_message(p, nullptr);
    g_object_unref(p);
    g_object_unref(s);
  }
  ~Parsed() {
    if (msg) g_object_unref(msg);
  }
  std::string Header(const char* name) const {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(msg), name);
    return v ? v : "";
  }
  // Casts the top-level part to a multipart, as BuildMessage always makes one.
  GMimeMultipart* Mixed() const { return GMIME_MULTIPART(g_mime_message_get_mime_part(msg)); }
};

std::string Type(GMimeObject* o) {
  // The MIME type string is newly allocated, so it is copied and then freed with g_free.
  char* s = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(o));
  std::string out = s;
  g_free(s);
  return out;
}

std::string Content(GMimeObject* o) {
  GMimeStream* out = g_mime_stream_mem_new();
  // Writing through the data wrapper decodes quoted-printable or base64, so results compare
  // against the original bytes.
  g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(o)), out);
  GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  std::string s(reinterpret_cast<const char*>(b->data), b->len);
  g_object_unref(out);
  return s;
}

SendOptions Base() {
  SendOptions o;
  // A non-ASCII subject and display name, plus "=" and a non-ASCII letter in the text, exercise
  // encoded words and quoted-printable escaping.
  o.Subject = "Grüße aus Köln";
  o.Text = "Hello = world\nzweite Zeile ü";
  o.HTML = "<p>Hello</p>";
  o.To = {{"Bob Ämter", "bob@example.org"}};
  o.From = {"Alice", "alice@example.org"};
  return o;
}

TEST(BuildMessage, TextAndHTMLAlternativesWithHeaders) {
  auto m = BuildMessage(Base(), AttachmentPaths{});
  ASSERT_TRUE(m) << m.error().Message();
  // Holds when the first LF comes right after the first CR, so this checks only the first line
  // end.
  EXPECT_EQ(m->Bytes.find("\n"), m->Bytes.find("\r\n") + 1) << "CRLF line ends";
  EXPECT_THAT(m->Bytes, HasSubstr("MIME-Version: 1.0\r\n"));
  EXPECT_TRUE(std::regex_match(m->MessageID, std::regex("[0-9A-Z]+\\.[0-9A-Z]+@com\\.daskor\\.morvane")))
      << m->MessageID;

  Parsed p(m->Bytes);
  ASSERT_NE(p.msg, nullptr);
  EXPECT_EQ(g_mime_message_get_message_id(p.msg), m->MessageID);
  EXPECT_STREQ(g_mime_message_get_subject(p.msg), "Grüße aus Köln");
  // The raw bytes show the subject as a UTF-8 encoded word, while the parser returns the decoded
  // text.
  EXPECT_THAT(m->Bytes, HasSubstr("\r\nSubject: =?UTF-8?"));
  EXPECT_EQ(p.Header("Cc"), "");
  EXPECT_EQ(p.Header("In-Reply-To"), "");
  EXPECT_FALSE(p.Header("Date").empty());
  char* to = internet_address_list_to_string(g_mime_message_get_to(p.msg), nullptr, FALSE);
  EXPECT_STREQ(to, "Bob Ämter <bob@example.org>");
  g_free(to);

  GMimeMultipart* mixed = p.Mixed();
  EXPECT_EQ(Type(GMIME_OBJECT(mixed)), "multipart/mixed");
  // One child only: no attachments are given, so mixed holds just the alternative part.
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 1);
  auto* alt = GMIME_MULTIPART(g_mime_multipart_get_part(mixed, 0));
  EXPECT_EQ(Type(GMIME_OBJECT(alt)), "multipart/alternative");
  ASSERT_EQ(g_mime_multipart_get_count(alt), 2);
  GMimeObject* text = g_mime_multipart_get_part(alt, 0);
  GMimeObject* html = g_mime_multipart_get_part(alt, 1);
  EXPECT_EQ(Type(text), "text/plain");
  EXPECT_EQ(Type(html), "text/html");
  for (GMimeObject* part : {text, html}) {
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(part, "charset"), "utf-8");
    EXPECT_STREQ(g_mime_object_get_disposition(part), "inline");
    EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(part)), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  }
  // Text is sent with CRLF line ends, as mail's canonical form.
  EXPECT_EQ(Content(text), "Hello = world\r\nzweite Zeile ü");
  EXPECT_EQ(Content(html), "<p>Hello</p>");
}

TEST(BuildMessage, HTMLOnlyAndReplyHeaders) {
  SendOptions o = Base();
  o.Text.clear();
  o.Cc = {{"", "carol@example.org"}};
  types::Email replied;
  replied.MessageID = "orig@example.org";
  replied.References = std::vector<std::string>{"a@example.org", "b@example.org"};
  o.ReplyingTo = replied;
  auto m = BuildMessage(o, AttachmentPaths{});
  ASSERT_TRUE(m) << m.error().Message();
  Parsed p(m->Bytes);
  auto* alt = GMIME_MULTIPART(g_mime_multipart_get_part(p.Mixed(), 0));
  // With Text empty, the alternative part holds only the HTML part.
  ASSERT_EQ(g_mime_multipart_get_count(alt), 1);
  EXPECT_EQ(Type(g_mime_multipart_get_part(alt, 0)), "text/html");
  EXPECT_EQ(p.Header("In-Reply-To"), "<orig@example.org>");
  // The replied message's References come first, then its own ID, each in brackets.
  EXPECT_EQ(p.Header("References"), "<a@example.org> <b@example.org> <orig@example.org>");
  // An empty display name leaves only the bare address in the header.
  EXPECT_EQ(p.Header("Cc"), "carol@example.org");
}

TEST(BuildMessage, Attachments) {
  testing::TempDir dir;
  // The length 11 keeps the leading NUL; the bytes also include 0xff, CR, LF and a line holding
  // only a dot, to show base64 carries them unchanged.
  const std::string binary("\x00\x01\xff\r\n.\r\nend", 11);
  const std::string named = dir.File("Übersicht März.pdf"), plain = dir.File("data.bin"), odd = dir.File("x.txt");
  AttachmentPaths chosen;
  for (const auto& f : {named, plain, odd}) {
    std::ofstream(f, std::ios::binary) << binary;
    chosen.Allow(f);
  }
  SendOptions o = Base();
  // Four attachments: a non-ASCII file name with a valid type, an empty type, a type with
  // parameters, and an invalid type; data.bin appears twice.
  o.Attachments = {{named, "", "application/pdf"}, {plain, "", ""}, {odd, "", "text/plain; charset=\"x\""},
                   {plain, "", "not a type"}};
  auto m = BuildMessage(o, chosen);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_THAT(m->Bytes, HasSubstr("filename=\"=?UTF-8?")) << "a non-ASCII name is an encoded word";
  Parsed p(m->Bytes);
  // Five children are the alternative part plus the four attachments, which therefore start at
  // index 1.
  ASSERT_EQ(g_mime_multipart_get_count(p.Mixed()), 5);
  struct Want {
    std::string type, filename;
  };
  const Want want[] = {{"application/pdf", "Übersicht März.pdf"},
                       {"application/octet-stream", "data.bin"},
                       {"text/plain", "x.txt"},
                       {"application/octet-stream", "data.bin"}};
  for (int i = 0; i < 4; i++) {
    GMimeObject* part = g_mime_multipart_get_part(p.Mixed(), i + 1);
    EXPECT_EQ(Type(part), want[i].type);
    EXPECT_STREQ(g_mime_object_get_disposition(part), "attachment");
    EXPECT_EQ(g_mime_part_get_filename(GMIME_PART(part)), want[i].filename);
    EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(part)), GMIME_CONTENT_ENCODING_BASE64);
    EXPECT_EQ(Content(part), binary);
  }
  // Parameters of the given type are not carried over.
  EXPECT_EQ(g_mime_object_get_content_type_parameter(g_mime_multipart_get_part(p.Mixed(), 3), "charset"), nullptr);
}

TEST(BuildMessage, UnreadableAttachmentsFail) {
  testing::TempDir dir;
  const std::string missing = dir.File("gone.txt"), foreign = dir.File("secret.txt");
  AttachmentPaths chosen;
  // missing is allowed but never created, so the open itself fails.
  chosen.Allow(missing);
  std::ofstream(foreign) << "not chosen";
  SendOptions o = Base();
  o.Attachments = {{missing, "", "text/plain"}};
  auto m = BuildMessage(o, chosen);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Message(), HasSubstr("failed to open attachment file: " + missing + ": "));
  // A path the program never handed to the page is not read, even when
  // another list has it.
  o.Attachments = {{foreign, "", "text/plain"}};
  AttachmentPaths other;
  other.Allow(foreign);
  // chosen lacks foreign even though other has it, so BuildMessage refuses it before reading.
  m = BuildMessage(o, chosen);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Message(), HasSubstr("failed to open attachment file: " + foreign));
  EXPECT_THAT(m.error().Message(), HasSubstr("the file was not chosen in this program"));
  // The same options pass with other, which shows the refusal came from the list alone.
  EXPECT_TRUE(BuildMessage(o, other)) << "the same file from the list that has it";
}

TEST(BuildMessage, LineBreaksAreRefused) {
  // Each case breaks one field with CR, LF or NUL; the error must name that field as "invalid
  // <field>: ".
  std::vector<std::pair<std::string, std::function<void(SendOptions&)>>> cases = {
      {"subject", [](SendOptions& o) { o.Subject = "hi\r\nBcc: evil@example.org"; }},
      {"to name", [](SendOptions& o) { o.To[0].Name = "Bob\n"; }},
      {"to address", [](SendOptions& o) { o.To[0].Email = "bob@example.org\r\nX: y"; }},
      {"cc address", [](SendOptions& o) { o.Cc = {{"", std::string("c@x\0", 4)}}; }},
      {"from name", [](SendOptions& o) { o.From.Name = "A\rB"; }},
      {"attachment file name", [](SendOptions& o) { o.Attachments = {{"/tmp/a\nb", "", "text/plain"}}; }},
      {"attachment content type", [](SendOptions& o) { o.Attachments = {{"/tmp/a", "", "text/plain\r\nX: y"}}; }},
      {"replied message id",
       [](SendOptions& o) {
         // ReplyingTo is set to an empty Email first so that MessageID can be assigned through it.
         o.ReplyingTo = types::Email{};
         o.ReplyingTo->MessageID = "a@b>\r\nBcc: x";
       }},
  };
  for (auto& [field, mutate] : cases) {
    SendOptions o = Base();
    mutate(o);
    auto m = BuildMessage(o, AttachmentPaths{});
    ASSERT_FALSE(m) << field;
    EXPECT_THAT(m.error().Message(), HasSubstr("invalid " + field + ": ")) << field;
  }
}

TEST(Recipients, DistinctToAndCc) {
  SendOptions o;
  // a@x repeats within To and b@x appears in both lists; each is returned once, in order of first
  // appearance.
  o.To = {{"", "a@x"}, {"", "b@x"}, {"", "a@x"}};
  o.Cc = {{"", "b@x"}, {"", "c@x"}};
  o.From = {"", "me@x"};
  EXPECT_EQ(Recipients(o), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
}

}  // namespace
}  // namespace emails
