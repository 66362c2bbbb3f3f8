/*
 * Table-driven test of ParseVersion: each case runs one text through a fresh log capture and
 * checks the returned number. It then parses the captured lines as JSON and requires either no
 * output, or exactly one error-level entry with the expected message and error text.
 */
#include "main/version.h"

#include <gtest/gtest.h>

#include "testing/support/logcapture.h"

namespace morvane_main {
namespace {

TEST(ParseVersion, Table) {
  struct Case {
    std::string text;
    int64_t want;
    std::string message;  // empty: nothing logged
    std::string error;
  };
  const std::vector<Case> cases = {
      {"2.260115143610", 260115143610, "", ""},
      {"2.000000000001", 1, "", ""},
      {"7.260115143610", 260115143610, "", ""},  // the major number is not read
      {"2.2601151436x0", 0, "Ignoring invalid version (timestamp is not number)",
       "invalid version string: 2.2601151436x0: parsing \"2601151436x0\": invalid syntax"},
      {"2.", 0, "Ignoring invalid version (timestamp is not number)",
       "invalid version string: 2.: parsing \"\": invalid syntax"},
      {"2.99999999999999999999", 0, "Ignoring invalid version (timestamp is not number)",
       "invalid version string: 2.99999999999999999999: parsing \"99999999999999999999\": value out of range"},
      {"2260115143610", 0, "Ignoring invalid version (format incorrect)", "invalid version string: 2260115143610"},
      {"2.26.0115143610", 0, "Ignoring invalid version (format incorrect)",
       "invalid version string: 2.26.0115143610"},
      {"", 0, "Ignoring invalid version (format incorrect)", "invalid version string: "},
  };
  for (const auto& tc : cases) {
    // A new capture per case keeps one case's log lines out of the next case's count.
    testsupport::LogCapture logs;
    EXPECT_EQ(ParseVersion(logs.Logger(), tc.text), tc.want) << tc.text;
    std::vector<nlohmann::json> lines;
    for (const auto& l : logs.Lines()) lines.push_back(nlohmann::json::parse(l));
    if (tc.message.empty()) {
      EXPECT_TRUE(lines.empty()) << tc.text;
      continue;
    }
    // ASSERT stops here when the count is wrong, because the lines[0] lookups below would index an
    // empty vector if nothing was logged.
    ASSERT_EQ(lines.size(), 1u) << tc.text;
    EXPECT_EQ(lines[0]["level"], "error") << tc.text;
    EXPECT_EQ(lines[0]["message"], tc.message) << tc.text;
    EXPECT_EQ(lines[0]["error"], tc.error) << tc.text;
  }
}

}  // namespace
}  // namespace morvane_main
