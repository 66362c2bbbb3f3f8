/*
 * Checks the three fake thread sets and the fake-data name generator. A parameterized test walks
 * each set, counts threads, e-mails and threads per length, and holds every e-mail to the set
 * rules: a first subject that is unique in its set and lacks "Re: ", later subjects that are "Re:
 * " plus it, and contents of 33 to 358 characters with no '<'. Other tests check that ThreadSetFor
 * returns the very objects the set functions return, that a seed replays its names, and that the
 * name lists are plain ASCII letters.
 */
#include "internal/emails/imapinterface/fake/threadsets.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/emails/imapinterface/fake/fakedata.h"

namespace imapinterface {
namespace {

// The expected shape of one set; bySize must add up to the totals, e.g. default: 71+8+6+1 = 86
// threads and 71+8·2+6·3+4 = 109 e-mails.
struct SetShape {
  const char* name;
  const std::vector<fakeThread>& (*set)();
  size_t threads;
  size_t emails;
  std::map<size_t, size_t> bySize;  // thread length -> number of threads
};

class ThreadSetTest : public ::testing::TestWithParam<SetShape> {};

TEST_P(ThreadSetTest, CountsSubjectsAndContents) {
  const SetShape& shape = GetParam();
  const auto& set = shape.set();
  ASSERT_EQ(set.size(), shape.threads);
  size_t emails = 0;
  std::map<size_t, size_t> bySize;
  std::set<std::string> firstSubjects;
  for (const fakeThread& t : set) {
    // Stops this set's checks on an empty thread, since t[0] is read below.
    ASSERT_FALSE(t.empty());
    emails += t.size();
    bySize[t.size()]++;
    // insert's second member is false when the subject was already there.
    EXPECT_TRUE(firstSubjects.insert(t[0].subject).second) << "duplicate subject " << t[0].subject;
    EXPECT_FALSE(t[0].subject.starts_with("Re: ")) << t[0].subject;
    for (size_t j = 0; j < t.size(); ++j) {
      if (j > 0) {
        EXPECT_EQ(t[j].subject, "Re: " + t[0].subject);
      }
      const std::string& c = t[j].content;
      EXPECT_GE(c.size(), 33u) << c;
      EXPECT_LE(c.size(), 358u) << c;
      EXPECT_EQ(c.find('<'), std::string::npos) << "markup in " << c;
    }
  }
  EXPECT_EQ(emails, shape.emails);
  EXPECT_EQ(bySize, shape.bySize);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, ThreadSetTest,
    ::testing::Values(SetShape{"default", DefaultThreadSet, 86, 109, {{1, 71}, {2, 8}, {3, 6}, {4, 1}}},
                      SetShape{"support", SupportThreadSet, 73, 131, {{1, 21}, {2, 48}, {3, 2}, {4, 2}}},
                      SetShape{"sales", SalesThreadSet, 54, 82, {{1, 27}, {2, 26}, {3, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadSet, ChosenByExactValue) {
  // Compares addresses, so the chosen set must be the same static object, not a copy.
  EXPECT_EQ(&ThreadSetFor("support"), &SupportThreadSet());
  EXPECT_EQ(&ThreadSetFor("sales"), &SalesThreadSet());
  // Near misses in case or spacing, and other values, must fall back to the default.
  for (const char* v : {"1", "SALES", "Support", " sales", "true"}) {
    EXPECT_EQ(&ThreadSetFor(v), &DefaultThreadSet()) << v;
  }
}

TEST(FakeDataGenerator, SeedReplaysNames) {
  FakeDataGenerator a(42), b(42), c(43);
  std::vector<std::string> na, nb, nc;
  for (int i = 0; i < 20; ++i) {
    na.push_back(a.Name());
    nb.push_back(b.Name());
    nc.push_back(c.Name());
  }
  EXPECT_EQ(na, nb);
  // Another seed is expected to give a different run of 20 names.
  EXPECT_NE(na, nc);
  for (const std::string& n : na) {
    auto blank = n.find(' ');
    ASSERT_NE(blank, std::string::npos);
    // Each name holds exactly one blank, between the first and last name.
    EXPECT_EQ(n.find(' ', blank + 1), std::string::npos) << n;
  }
}

TEST(FakeDataGenerator, NamesAreLowerCasableAscii) {
  // The address maker turns names into mailboxes; they must stay plain ASCII letters.
  for (auto list : {FakeDataGenerator::FirstNames(), FakeDataGenerator::LastNames()}) {
    EXPECT_GE(list.size(), 100u);
    for (std::string_view n : list) {
      ASSERT_FALSE(n.empty());
      for (char ch : n) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) << n;
    }
  }
}

}  // namespace
}  // namespace imapinterface
