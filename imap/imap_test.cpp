/*
 * Unit tests for the plain value types declared in imap.h. They cover capability sets with their
 * implications and prefixed members, connection-state names and the panic on an unknown state, and
 * protocol error messages that survive wrapping. They also cover number sets and the SEARCHRES
 * marker, address group markers, body-structure trees walked by part path, and date-times with
 * offsets. Table-driven cases loop over inputs and tag each failure with the input that caused it.
 */
#include "imap/imap.h"

#include <gtest/gtest.h>

#include "core/panic.h"

namespace imap {
namespace {

// Has applies the implication rules: IMAP4rev2 implies MOVE, IDLE, LITERAL-, STATUS=SIZE and
// CHILDREN, but not LITERAL+, CONDSTORE or UTF8=ACCEPT, and IMAP4rev1 implies nothing. APPENDLIMIT
// counts as present only when AppendLimit reports it supported, so "APPENDLIMIT=0" and
// "APPENDLIMIT=x" do not give it.
TEST(CapSetTest, Has) {
  struct Case {
    CapSet set;
    const char* cap;
    bool want;
  } cases[] = {
      {{"IMAP4rev2"}, "MOVE", true},
      {{"IMAP4rev2"}, "IDLE", true},
      {{"IMAP4rev2"}, "LITERAL-", true},
      {{"IMAP4rev2"}, "STATUS=SIZE", true},
      {{"IMAP4rev2"}, "CHILDREN", true},
      {{"IMAP4rev2"}, "LITERAL+", false},
      {{"IMAP4rev2"}, "CONDSTORE", false},
      {{"IMAP4rev2"}, "UTF8=ACCEPT", false},
      {{"IMAP4rev1"}, "MOVE", false},
      {{"LITERAL+"}, "LITERAL-", true},
      {{"LITERAL-"}, "LITERAL+", false},
      {{"QRESYNC"}, "CONDSTORE", true},
      {{"UTF8=ONLY"}, "UTF8=ACCEPT", true},
      {{"APPENDLIMIT=0"}, "APPENDLIMIT", false},
      {{"APPENDLIMIT=50000000"}, "APPENDLIMIT", true},
      {{"APPENDLIMIT"}, "APPENDLIMIT", true},
      {{"APPENDLIMIT=x"}, "APPENDLIMIT", false},
      {{}, "IMAP4rev1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.set.Has(c.cap), c.want) << c.cap;
  }
}

// Every unsupported case, the empty set included, reports 4294967295 as the limit. 4294967296 is
// not below 2^32 and "-1" is not a valid number, so both fall back that way; bare APPENDLIMIT
// alone gives no limit and supported.
TEST(CapSetTest, AppendLimit) {
  struct Case {
    CapSet set;
    std::optional<uint32_t> limit;
    bool supported;
  } cases[] = {
      {{"APPENDLIMIT=0"}, 4294967295u, false},
      {{"APPENDLIMIT=50000000"}, 50000000u, true},
      {{"APPENDLIMIT"}, std::nullopt, true},
      {{"APPENDLIMIT=x"}, 4294967295u, false},
      {{"APPENDLIMIT=4294967296"}, 4294967295u, false},
      {{"APPENDLIMIT=-1"}, 4294967295u, false},
      {{}, 4294967295u, false},
  };
  for (const auto& c : cases) {
    auto [limit, supported] = c.set.AppendLimit();
    EXPECT_EQ(limit, c.limit);
    EXPECT_EQ(supported, c.supported);
  }
}

// "AUTH=" with nothing after the sign still yields a mechanism, the empty one, so three are
// listed. Results are sorted so the comparison does not depend on the order the accessors return.
TEST(CapSetTest, PrefixLists) {
  CapSet s{"IMAP4rev1", "AUTH=PLAIN", "AUTH=XOAUTH2", "QUOTA=RES-STORAGE", "THREAD=REFERENCES", "THREAD=ORDEREDSUBJECT",
           "AUTH="};
  auto mechs = s.AuthMechanisms();
  std::sort(mechs.begin(), mechs.end());
  EXPECT_EQ(mechs, (std::vector<std::string>{"", "PLAIN", "XOAUTH2"}));
  EXPECT_EQ(s.QuotaResourceTypes(), (std::vector<std::string>{"STORAGE"}));
  auto algs = s.ThreadAlgorithms();
  std::sort(algs.begin(), algs.end());
  EXPECT_EQ(algs, (std::vector<std::string>{"ORDEREDSUBJECT", "REFERENCES"}));
  EXPECT_TRUE(CapSet{}.AuthMechanisms().empty());

  // Copy must yield an independent set: adding to the copy leaves the original without MOVE.
  CapSet copy = s.Copy();
  copy.Add("MOVE");
  EXPECT_FALSE(s.Contains("MOVE"));
}

TEST(ConnStateTest, String) {
  EXPECT_EQ(String(ConnState::None), "none");
  EXPECT_EQ(String(ConnState::NotAuthenticated), "not authenticated");
  EXPECT_EQ(String(ConnState::Authenticated), "authenticated");
  EXPECT_EQ(String(ConnState::Selected), "selected");
  EXPECT_EQ(String(ConnState::Logout), "logout");
  // A value outside the enum's members makes String throw util::Panic with a message naming the
  // number; reaching FAIL means nothing was thrown.
  try {
    (void)String(ConnState(7));
    FAIL() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_EQ(p.Message(), "imap: unknown connection state 7");
  }
}

// Empty text prints as <unknown>, and an empty code drops the brackets entirely.
TEST(ErrorTest, Message) {
  EXPECT_EQ(NewError("NO", "", "").Message(), "imap: NO <unknown>");
  EXPECT_EQ(NewError("NO", "TRYCREATE", "no such mailbox").Message(), "imap: NO [TRYCREATE] no such mailbox");
  EXPECT_EQ(NewError("BAD", "", "parse error").Message(), "imap: BAD parse error");

  // Wrapping with context keeps the record reachable: As<Error> finds the detail beneath the
  // wrapper with its three fields unchanged.
  util::Error wrapped = util::Error::Wrap(NewError("NO", "ALREADYEXISTS", "exists"), "failed to create folder");
  const Error* detail = wrapped.As<Error>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Type, "NO");
  EXPECT_EQ(detail->Code, "ALREADYEXISTS");
  EXPECT_EQ(detail->Text, "exists");
}

TEST(NumSetTest, KindsAndSearchRes) {
  // The numbers are kept as ranges whatever order they are given in, so {3, 1, 2} prints as 1:3.
  UIDSet u{3, 1, 2};
  EXPECT_EQ(u.String(), "1:3");
  NumSet n = u;
  EXPECT_NE(n.AsUIDSet(), nullptr);
  EXPECT_EQ(n.AsSeqSet(), nullptr);
  EXPECT_EQ(n.String(), "1:3");
  EXPECT_FALSE(n.Dynamic());
  EXPECT_FALSE(IsSearchRes(n));

  SeqSet s;
  // A stop of 0 stands for "*", so this range prints as 5:* and makes the set dynamic.
  s.AddRange(5, 0);
  NumSet m = s;
  EXPECT_TRUE(m.Dynamic());
  EXPECT_EQ(m.String(), "5:*");

  // The marker is told apart from an ordinary empty set.
  UIDSet marker = UIDSet::SearchRes();
  EXPECT_TRUE(IsSearchRes(NumSet(marker)));
  EXPECT_FALSE(IsSearchRes(NumSet(UIDSet())));
  EXPECT_FALSE(IsSearchRes(NumSet(SeqSet())));
  EXPECT_EQ(marker.String(), "$");
  // The marker is dynamic though its number set is empty, because Dynamic checks the mark before
  // the numbers.
  EXPECT_TRUE(marker.Dynamic());
  EXPECT_EQ(UIDSet().String(), "");
  // Equality compares the mark as well as the numbers, so the marker and an empty set differ.
  EXPECT_FALSE(marker == UIDSet());
  // Adding numbers makes it an ordinary set.
  marker.AddNum(4);
  EXPECT_FALSE(marker.IsSearchRes());
  EXPECT_EQ(marker.String(), "4");
}

// A host-less address with a mailbox opens a group and one with neither closes it. An address with
// only a host is neither, and its Addr is empty because the local part is missing.
TEST(AddressTest, AddrAndGroups) {
  struct Case {
    Address a;
    std::string addr;
    bool start, end;
  } cases[] = {
      {{"Ann", "ann", "example.org"}, "ann@example.org", false, false},
      {{"", "undisclosed-recipients", ""}, "", true, false},
      {{"", "", ""}, "", false, true},
      {{"", "", "example.org"}, "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Addr(), c.addr);
    EXPECT_EQ(c.a.IsGroupStart(), c.start);
    EXPECT_EQ(c.a.IsGroupEnd(), c.end);
  }
}

// Returning the built part converts it through BodyStructure's constructors into a shared node;
// Multi does the same for multiparts.
BodyStructure Part(std::string type, std::string subtype) {
  BodyStructureSinglePart p;
  p.Type = std::move(type);
  p.Subtype = std::move(subtype);
  return p;
}

BodyStructure Multi(std::string subtype, std::vector<BodyStructure> children) {
  BodyStructureMultiPart m;
  m.Subtype = std::move(subtype);
  m.Children = std::move(children);
  return m;
}

TEST(BodyStructureTest, MediaType) {
  // MediaType lower-cases both halves, and a multipart's type is "multipart".
  EXPECT_EQ(Part("TEXT", "HTML").MediaType(), "text/html");
  EXPECT_EQ(Multi("Alternative", {}).MediaType(), "multipart/alternative");
}

// Walk goes depth first, parent before children. The root multipart gets the empty path, and
// children are numbered from 1 under their parent's path: the png is child 2 of child 2, path {2,
// 2}.
TEST(BodyStructureTest, WalkVisitsPathsInOrder) {
  BodyStructure root = Multi("mixed", {Part("text", "plain"), Multi("alternative", {Part("text", "html"), Part("image", "png")})});
  std::vector<std::pair<std::vector<int>, std::string>> seen;
  root.Walk([&](std::vector<int> path, const BodyStructure& node) {
    seen.emplace_back(path, node.MediaType());
    return true;
  });
  using Seen = decltype(seen);
  EXPECT_EQ(seen, (Seen{{{}, "multipart/mixed"},
                        {{1}, "text/plain"},
                        {{2}, "multipart/alternative"},
                        {{2, 1}, "text/html"},
                        {{2, 2}, "image/png"}}));

  seen.clear();
  // Returning false for the alternative part still records that node but skips its two children.
  root.Walk([&](std::vector<int> path, const BodyStructure& node) {
    seen.emplace_back(path, node.MediaType());
    return node.MediaType() != "multipart/alternative";
  });
  EXPECT_EQ(seen, (Seen{{{}, "multipart/mixed"}, {{1}, "text/plain"}, {{2}, "multipart/alternative"}}));

  // A single part at the top is part 1, and its answer is ignored.
  seen.clear();
  Part("text", "plain").Walk([&](std::vector<int> path, const BodyStructure& node) {
    seen.emplace_back(path, node.MediaType());
    return false;
  });
  EXPECT_EQ(seen, (Seen{{{1}, "text/plain"}}));
}

TEST(BodyStructureTest, DispositionAndFilename) {
  BodyStructureSinglePart p;
  p.Type = "application";
  p.Subtype = "pdf";
  p.Params = {{"name", "from-type.pdf"}};
  // Without extension data there is no disposition, so Filename falls back to the content-type
  // "name".
  EXPECT_EQ(BodyStructure(p).Disposition(), nullptr);
  EXPECT_EQ(p.Filename(), "from-type.pdf");

  p.Extended = BodyStructureSinglePartExt{};
  // Extension data without a disposition still gives null.
  EXPECT_EQ(p.Disposition(), nullptr);
  p.Extended->Disposition = BodyStructureDisposition{"attachment", {{"filename", "report.pdf"}}};
  ASSERT_NE(p.Disposition(), nullptr);
  EXPECT_EQ(p.Disposition()->Value, "attachment");
  EXPECT_EQ(p.Filename(), "report.pdf");
  EXPECT_EQ(BodyStructure(p).Disposition()->Value, "attachment");

  // An empty filename falls back to the type's name.
  p.Extended->Disposition->Params["filename"] = "";
  EXPECT_EQ(p.Filename(), "from-type.pdf");
  p.Params.clear();
  // With neither filename nor name, Filename is empty.
  EXPECT_EQ(p.Filename(), "");

  BodyStructureMultiPart m;
  EXPECT_EQ(m.Disposition(), nullptr);
  m.Extended = BodyStructureMultiPartExt{};
  m.Extended->Disposition = BodyStructureDisposition{"inline", {}};
  EXPECT_EQ(m.Disposition()->Value, "inline");
}

TEST(BodyStructureTest, CopiesShareAndCompareDeeply) {
  BodyStructure a = Multi("mixed", {Part("text", "plain")});
  BodyStructure b = Multi("mixed", {Part("text", "plain")});
  BodyStructure c = Multi("mixed", {Part("text", "html")});
  BodyStructure copy = a;
  // A copy shares the node, so both expose the same MultiPart pointer. Comparison is still deep:
  // separately built equal trees match, and a differing leaf subtype does not. A default node
  // equals no real tree and converts to false.
  EXPECT_EQ(copy.MultiPart(), a.MultiPart());
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == BodyStructure());
  EXPECT_FALSE(BodyStructure());
}

TEST(DateTimeTest, ZeroAndLocal) {
  using namespace std::chrono;
  DateTime zero;
  EXPECT_TRUE(zero.IsZero());
  DateTime t = DateTime::At(sys_days(year(2024) / 3 / 7) + 8h + 5min, 3600);
  EXPECT_FALSE(t.IsZero());
  // The 3600-second offset puts the wall clock one hour ahead of UTC, so 08:05 UTC reads as 09:05
  // local.
  EXPECT_EQ(t.Local(), local_days(year(2024) / 3 / 7) + 9h + 5min);
  // Even the epoch is a set time.
  EXPECT_FALSE(DateTime::At(sys_time<nanoseconds>{}, 0).IsZero());
}

}  // namespace
}  // namespace imap
