/*
 * These are table tests for matchFetchItemBodySection and lookup tests for the Find methods of
 * FetchMessageBuffer and for MoveData. The cases fix which fields the match ignores (header-field
 * case, the partial size, and Peek) and which it compares (specifier, part path, list length and
 * order, and the partial origin).
 */
#include "imap/imapclient/fetch_buffer.h"

#include <gtest/gtest.h>

namespace imapclient {
namespace {

// Only Specifier and Part are set. Every other field keeps its default, so each case changes just
// the field it tests.
imap::FetchItemBodySection Section(std::string spec, std::vector<int> part = {}) {
  imap::FetchItemBodySection s;
  s.Specifier = std::move(spec);
  s.Part = std::move(part);
  return s;
}

TEST(MatchFetchItemBodySectionTest, Table) {
  auto fields = [](std::vector<std::string> f) {
    auto s = Section("HEADER");
    s.HeaderFields = std::move(f);
    return s;
  };
  auto partial = [](std::vector<int> part, std::optional<imap::SectionPartial> p) {
    auto s = Section("", std::move(part));
    s.Partial = p;
    return s;
  };
  auto peek = Section("TEXT");
  peek.Peek = true;
  auto fields_not = Section("HEADER");
  fields_not.HeaderFieldsNot = {"Received"};
  auto fields_not_upper = Section("HEADER");
  fields_not_upper.HeaderFieldsNot = {"RECEIVED"};

  // Each case lists the reply, then the request, the order in which the loop calls the function.
  // In "partial compares the origin only", {0, 0} against {0, 15360} matches because both offsets
  // are 0.
  struct Case {
    const char* name;
    imap::FetchItemBodySection reply, request;
    bool want;
  } cases[] = {
      {"header fields ignore case", fields({"References"}), fields({"REFERENCES"}), true},
      {"header fields differ", fields({"References"}), fields({"Subject"}), false},
      {"header field count differs", fields({"References"}), fields({"References", "Subject"}), false},
      {"partial compares the origin only", partial({1}, imap::SectionPartial{0, 0}), partial({1}, imap::SectionPartial{0, 15360}), true},
      {"partial origin differs", partial({1}, imap::SectionPartial{0, 0}), partial({1}, imap::SectionPartial{10, 0}), false},
      {"partial on one side only", partial({1}, std::nullopt), partial({1}, imap::SectionPartial{0, 100}), false},
      {"specifier differs", Section("TEXT"), Section("HEADER"), false},
      {"part differs", Section("", {1, 2}), Section("", {1}), false},
      {"peek is not compared", Section("TEXT"), peek, true},
      {"header fields not ignore case", fields_not, fields_not_upper, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchFetchItemBodySection(c.reply, c.request), c.want) << c.name;
  }
}

TEST(FetchMessageBufferTest, FindSections) {
  FetchMessageBuffer msg;
  auto header = Section("HEADER");
  header.HeaderFields = {"References"};
  // Three body sections: a header-field list with bytes, a NIL whole part 1, and a partial of part
  // 2 stored with size 0, the way a reply names it.
  msg.BodySection.push_back({header, "References: <a@b>\r\n\r\n"});
  msg.BodySection.push_back({Section("", {1}), std::nullopt});
  auto partial = Section("", {2});
  partial.Partial = imap::SectionPartial{0, 0};
  msg.BodySection.push_back({partial, "first bytes"});

  // The request differs from the stored section only in header-field case and in Peek, and the
  // match compares neither.
  auto want = Section("HEADER");
  want.HeaderFields = {"REFERENCES"};
  want.Peek = true;
  const std::string* got = msg.FindBodySection(want);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "References: <a@b>\r\n\r\n");
  // A NIL entry and a missing one (the TEXT lookup below) both give null.
  EXPECT_EQ(msg.FindBodySection(Section("", {1})), nullptr);  // NIL
  EXPECT_EQ(msg.FindBodySection(Section("TEXT")), nullptr);
  auto want_partial = Section("", {2});
  // Asked with size 15360 and stored with size 0: the offsets are both 0, so the stored bytes are
  // found.
  want_partial.Partial = imap::SectionPartial{0, 15360};
  ASSERT_NE(msg.FindBodySection(want_partial), nullptr);
  EXPECT_EQ(*msg.FindBodySection(want_partial), "first bytes");

  imap::FetchItemBinarySection bin;
  bin.Part = {1, 2};
  msg.BinarySection.push_back({bin, "decoded"});
  imap::FetchItemBinarySection ask;
  ask.Part = {1, 2};
  // Peek set on the request does not stop the match, because only Part is compared.
  ask.Peek = true;
  ASSERT_NE(msg.FindBinarySection(ask), nullptr);
  EXPECT_EQ(*msg.FindBinarySection(ask), "decoded");
  // A prefix of the stored path, {1} against {1, 2}, does not match.
  ask.Part = {1};
  EXPECT_EQ(msg.FindBinarySection(ask), nullptr);

  msg.BinarySectionSize.push_back({{3}, 1234});
  EXPECT_EQ(msg.FindBinarySectionSize({3}), (std::pair<uint32_t, bool>{1234, true}));
  // A missing path gives (0, false), so a caller must check the flag rather than the size.
  EXPECT_EQ(msg.FindBinarySectionSize({4}), (std::pair<uint32_t, bool>{0, false}));
}

TEST(MoveDataTest, HoldsUIDSets) {
  MoveData d;
  EXPECT_FALSE(d.SourceUIDs.has_value());
  d.UIDValidity = 7;
  // DestUIDs holds 10, 11 and 12, which String renders as the single range 10:12.
  d.SourceUIDs = imap::UIDSet{1, 2, 3};
  d.DestUIDs = imap::UIDSet{10, 11, 12};
  ASSERT_NE(d.DestUIDs->AsUIDSet(), nullptr);
  EXPECT_EQ(d.DestUIDs->String(), "10:12");
}

}  // namespace
}  // namespace imapclient
