/*
 * Tests building body parts, gathering addresses and Email JSON in both directions, including
 * golden texts and errors. It also covers RFC 3339 date formatting and parsing, and the key names
 * used by CacheStats JSON.
 */
#include "internal/types/email.h"

#include <gtest/gtest.h>

#include "internal/types/cachestats.h"

namespace types {
namespace {

using namespace std::chrono;

// Only type and subtype are set; every other structure field keeps its default.
imap::BodyStructureSinglePart Part(std::string type, std::string subtype) {
  imap::BodyStructureSinglePart s;
  s.Type = std::move(type);
  s.Subtype = std::move(subtype);
  return s;
}

imap::BodyStructureSinglePartExt WithDisposition(std::string value, imap::Params params) {
  imap::BodyStructureSinglePartExt ext;
  ext.Disposition = imap::BodyStructureDisposition{std::move(value), std::move(params)};
  return ext;
}

TEST(BodyPart, FromStructure) {
  auto html = Part("TEXT", "HTML");
  html.Encoding = "QUOTED-PRINTABLE";
  html.Size = 1234;
  html.ID = "<part1@example.com>";
  html.Params = {{"charset", "utf-8"}};
  BodyPart p = NewBodyPartFromStructure({1, 2}, html);
  EXPECT_EQ(p.PartID, (std::vector<int>{1, 2}));
  EXPECT_EQ(p.PartStr, "1.2");
  // "TEXT" and "HTML" come out lower-cased and joined.
  EXPECT_EQ(p.Type, "text/html");
  EXPECT_EQ(p.Encoding, "QUOTED-PRINTABLE");  // the server's case stays
  EXPECT_EQ(p.Size, 1234u);
  EXPECT_EQ(p.ContentID, "<part1@example.com>");
  EXPECT_EQ(p.Description, "");  // no description, name or disposition
  EXPECT_EQ(p.Charset, "utf-8");
  // The charset is read by the back end alone: the page's copy has none.
  EXPECT_EQ(ToJSONText(p).find("charset"), std::string::npos);
  // No charset parameter gives "", not an absent value.
  EXPECT_EQ(NewBodyPartFromStructure({1}, Part("text", "plain")).Charset, "");

  struct Case {
    const char* name;
    std::string description;
    imap::Params params;
    std::optional<imap::BodyStructureSinglePartExt> ext;
    std::string want;
  } cases[] = {
      {"description first", "Quarterly report", {{"name", "r.pdf"}}, WithDisposition("attachment", {{"filename", "f.pdf"}}),
       "Quarterly report"},
      {"then the name parameter", "", {{"name", "r.pdf"}}, WithDisposition("attachment", {{"filename", "f.pdf"}}), "r.pdf"},
      {"an empty name falls through", "", {{"name", ""}}, WithDisposition("attachment", {{"filename", "f.pdf"}}), "f.pdf"},
      {"file name alone", "", {}, WithDisposition("inline", {{"filename", "i.png"}}), "i.png"},
      {"extension data without disposition", "", {}, imap::BodyStructureSinglePartExt{}, ""},
  };
  for (const auto& c : cases) {
    // The upper-case subtype shows that case does not affect the description rules.
    auto s = Part("application", "PDF");
    s.Description = c.description;
    s.Params = c.params;
    s.Extended = c.ext;
    EXPECT_EQ(NewBodyPartFromStructure({3}, s).Description, c.want) << c.name;
  }
}

TEST(Email, GetAddressesInOrderWithDuplicates) {
  Email e;
  e.From = Addresses{{"A", "a@x"}, {"B", "b@x"}};
  e.To = Addresses{{"", "c@x"}};
  EXPECT_EQ(e.GetAddresses(), (Addresses{{"A", "a@x"}, {"B", "b@x"}, {"", "c@x"}}));
  // CC's repeat of A comes after To and before ReplyTo, following the fixed list order.
  e.CC = Addresses{{"A", "a@x"}};
  e.ReplyTo = Addresses{{"R", "r@x"}};
  // A set but empty Sender contributes nothing.
  e.Sender = Addresses{};
  EXPECT_EQ(e.GetAddresses(), (Addresses{{"A", "a@x"}, {"B", "b@x"}, {"", "c@x"}, {"A", "a@x"}, {"R", "r@x"}}));
  EXPECT_TRUE(Email{}.GetAddresses().empty());
}

Email Filled() {
  Email e;
  e.AccountName = "work";
  e.FolderName = "INBOX";
  e.FolderAliasName = "inbox";
  // 4000000000 is above the int32 range but fits a uint32.
  e.UID = 4000000000u;
  e.Flags = std::vector<imap::Flag>{"\\Seen", "\\Flagged"};
  // 5368709120 (5 GiB) needs more than 32 bits.
  e.Size = 5368709120;
  // 07:30:05.25 UTC with a +2 h offset is written as "09:30:05.25+02:00".
  e.Date = imap::DateTime::At(sys_days{2024y / May / 1} + 7h + 30min + 5s + 250ms, 2 * 3600);
  e.Subject = "Quarterly \"numbers\" – ü";
  e.Excerpt = "Hi all,";
  e.From = Addresses{{"Ann", "ann@example.com"}};
  // An empty To is written as [], while the unset lists below are written as null.
  e.To = Addresses{};
  e.MessageID = "<m1@example.com>";
  e.References = std::vector<std::string>{"<m0@example.com>"};
  // Fields in order: PartID, PartStr, Type, Encoding, Size, ContentID, Description; Charset stays
  // unset, matching what parsing yields.
  BodyPart text{std::vector<int>{1}, "1", "text/plain", "7bit", 12, "", ""};
  e.Parts = std::vector<BodyPart>{text};
  e.PartText = text;
  e.PartDisplay = text;
  e.ListUnsubscribeURL = "https://example.com/u?x=1";
  e.ListUnsubscribeOneclick = true;
  return e;
}

constexpr std::string_view kFilledJSON =
    R"({"accountName":"work","folderName":"inbox","uid":4000000000,"flags":["\\Seen","\\Flagged"],"size":5368709120,)"
    R"("date":"2024-05-01T09:30:05.25+02:00","subject":"Quarterly \"numbers\" – ü","excerpt":"Hi all,",)"
    R"("from":[{"name":"Ann","email":"ann@example.com"}],"to":[],"sender":null,"cc":null,"bcc":null,"replyTo":null,)"
    R"("messageId":"<m1@example.com>","references":["<m0@example.com>"],)"
    R"("parts":[{"partID":[1],"partStr":"1","type":"text/plain","encoding":"7bit","size":12,"contentID":"","description":""}],)"
    R"("partText":{"partID":[1],"partStr":"1","type":"text/plain","encoding":"7bit","size":12,"contentID":"","description":""},)"
    R"("partHTML":null,)"
    R"("partDisplay":{"partID":[1],"partStr":"1","type":"text/plain","encoding":"7bit","size":12,"contentID":"","description":""},)"
    R"("listUnsubscribeURL":"https://example.com/u?x=1","listUnsubscribeOneClick":true})";

// The zero date is written as "0001-01-01T00:00:00Z".
constexpr std::string_view kEmptyJSON =
    R"({"accountName":"","folderName":"","uid":0,"flags":null,"size":0,"date":"0001-01-01T00:00:00Z",)"
    R"("subject":"","excerpt":"","from":null,"to":null,"sender":null,"cc":null,"bcc":null,"replyTo":null,)"
    R"("messageId":"","references":null,"parts":null,"partText":null,"partHTML":null,"partDisplay":null,)"
    R"("listUnsubscribeURL":"","listUnsubscribeOneClick":false})";

TEST(EmailJSON, GoldenBothWays) {
  EXPECT_EQ(ToJSONText(Filled()), kFilledJSON);  // no key for the server's folder name
  EXPECT_EQ(ToJSONText(Email{}), kEmptyJSON);

  auto back = ParseJSON<Email>(kFilledJSON);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  Email want = Filled();
  // FolderName has no JSON key, so parsing leaves it empty.
  want.FolderName.clear();  // only the JSON form leaves it out
  EXPECT_EQ(*back, want);
  // The 7200 s (2 h) offset survives the round trip.
  EXPECT_EQ(back->Date.Offset, 7200);

  auto empty = ParseJSON<Email>(kEmptyJSON);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(*empty, Email{});
  EXPECT_TRUE(empty->Date.IsZero());
}

TEST(EmailJSON, RangeAndTypeErrors) {
  struct Case {
    std::string_view json, want;
  } cases[] = {
      {R"({"uid":4294967296})", "json: cannot unmarshal number 4294967296 into Email.uid of type uint32"},
      {R"({"uid":-1})", "json: cannot unmarshal number -1 into Email.uid of type uint32"},
      {R"({"parts":[{"size":"1"}]})", "json: cannot unmarshal string into Email.parts[].size of type uint32"},
      {R"({"flags":[1]})", "json: cannot unmarshal number 1 into Email.flags[] of type string"},
      {R"({"date":"yesterday"})", R"(json: cannot unmarshal "yesterday" into Email.date: invalid RFC 3339 date "yesterday")"},
      {R"({"partText":[]})", "json: cannot unmarshal array into Email.partText of type BodyPart"},
  };
  for (const auto& c : cases) {
    auto e = ParseJSON<Email>(c.json);
    ASSERT_FALSE(e.has_value()) << c.json;
    EXPECT_EQ(e.error().Message(), c.want);
  }
  // A null date is left alone, as for any non-list field.
  Email base;
  base.Date = imap::DateTime::At(sys_days{2020y / January / 2}, 0);
  // The base supplies starting values; a null date leaves base.Date in place.
  auto e = ParseJSON<Email>(R"({"date":null})", base);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Date, base.Date);
}

TEST(Dates, RFC3339BothWays) {
  struct Case {
    imap::DateTime date;
    std::string text;
  } cases[] = {
      {imap::DateTime{}, "0001-01-01T00:00:00Z"},
      {imap::DateTime::At(sys_days{2024y / February / 29} + 23h + 59min + 59s, 0), "2024-02-29T23:59:59Z"},
      {imap::DateTime::At(sys_days{2024y / March / 1} + 1ns, 0), "2024-03-01T00:00:00.000000001Z"},
      {imap::DateTime::At(sys_days{2024y / March / 1} + 123456789ns, -(5 * 3600 + 30 * 60)),
       "2024-02-29T18:30:00.123456789-05:30"},
      {imap::DateTime::At(sys_days{1970y / January / 1}, 14 * 3600), "1970-01-01T14:00:00+14:00"},
      {imap::DateTime::At(sys_days{1969y / December / 31} + 23h + 500ms, 0), "1969-12-31T23:00:00.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.date), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.date) << c.text;
  }
  // "+00:00" is the same instant and offset as "Z".
  EXPECT_EQ(*ParseRFC3339("2024-01-01T00:00:00+00:00"), *ParseRFC3339("2024-01-01T00:00:00Z"));

  // Refused: month 13, 30 February, hour 24, missing offset, space separator, empty fraction, ten
  // fraction digits, offset without a colon, trailing text, lower-case t and z, and year 1500.
  for (std::string_view bad : {"", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2024-01-01T24:00:00Z",
                               "2024-01-01T00:00:00", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00.Z",
                               "2024-01-01T00:00:00.1234567890Z", "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00Zx",
                               "2024-01-01t00:00:00z", "1500-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(CacheStatsJSON, KeysAreTheFieldNames) {
  CacheStats s{4096, 10, 40960, "41 kB", "4.1 kB", 2, "7", "/home/u/.cache/x/caches.db"};
  constexpr std::string_view kJSON =
      R"({"PageSize":4096,"PageCount":10,"DatabaseSize":40960,"DatabaseSizeFormatted":"41 kB",)"
      R"("PageSizeFormatted":"4.1 kB","FreelistPages":2,"SchemaVersion":"7","DatabaseFilename":"/home/u/.cache/x/caches.db"})";
  EXPECT_EQ(ToJSONText(s), kJSON);
  auto back = ParseJSON<CacheStats>(kJSON);
  ASSERT_TRUE(back.has_value());
  // Serializing the parsed value again gives the same text, so every key is read back.
  EXPECT_EQ(ToJSONText(*back), kJSON);
}

}  // namespace
}  // namespace types
