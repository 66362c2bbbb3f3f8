/*
 * Tests for the logger. Each test captures output lines through a callback-backed LogOutput and
 * checks key order, thresholds, escaping, the pretty form and how fields are kept apart between
 * derived loggers. The fixture puts the process-wide level back to Debug around every test so that
 * one test's level change cannot leak into another.
 */
#include "core/log.h"

#include <regex>

#include <gtest/gtest.h>

namespace util {
namespace {

struct Capture {
  std::vector<std::string> lines;
  Logger Make(LogOutput::Format f = LogOutput::Format::Json) {
    // The sink captures this, so the Capture must outlive every logger made from it; lines are
    // stored in write order.
    return Logger(std::make_shared<LogOutput>([this](std::string_view l) { lines.emplace_back(l); }, f));
  }
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetGlobalLevel(Level::Debug); }
  void TearDown() override { SetGlobalLevel(Level::Debug); }
};

// The "time" value varies; replace it to compare whole lines.
std::string StripTime(std::string s) {
  // Matches the digits, T, colons, sign and Z that an RFC 3339 time can contain.
  static const std::regex re(R"re("time":"[0-9T:+\-Z]+")re");
  return std::regex_replace(s, re, R"("time":"T")");
}

TEST_F(LogTest, KeyOrderLevelFieldsEntryTimeMessage) {
  Capture cap;
  Logger base = cap.Make().WithTimestamp();
  Logger svc = base.With("component", "emails").With("method", "SyncAccountFolderEmails").With("account", "a");
  // Uint 7 renders as a bare JSON number, and Err puts the text under "error" among the entry's
  // fields.
  svc.Info().Uint("uid_validity", 7).Err(Error("boom")).Msg("Synced");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(StripTime(cap.lines[0]),
            R"({"level":"info","component":"emails","method":"SyncAccountFolderEmails","account":"a",)"
            R"("uid_validity":7,"error":"boom","time":"T","message":"Synced"})"
            "\n");
}

TEST_F(LogTest, CallerAfterTimeAndNoMessageKeyWithoutMessage) {
  Capture cap;
  Logger fb = cap.Make().WithTimestamp().WithCaller().With("component", "default_context_logger");
  // Send gives no "message" key; "caller" follows "time" and ends in this file's name and a line
  // number.
  fb.Warn().Str("k", "v").Send();
  ASSERT_EQ(cap.lines.size(), 1u);
  std::regex re(
      R"re(^\{"level":"warn","component":"default_context_logger","k":"v","time":"[^"]+","caller":"[^"]*log_test\.cpp:\d+"\}\n$)re");
  EXPECT_TRUE(std::regex_match(cap.lines[0], re)) << cap.lines[0];
}

TEST_F(LogTest, TimeIsRFC3339WholeSeconds) {
  Capture cap;
  cap.Make().WithTimestamp().Info().Msg("x");
  std::regex re(R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");
  EXPECT_TRUE(std::regex_search(cap.lines.at(0), re)) << cap.lines[0];
}

TEST_F(LogTest, GlobalThresholdDropsLowerLevels) {
  Capture cap;
  Logger l = cap.Make();
  // Trace is below the default Debug threshold and is dropped; Debug passes.
  l.Trace().Msg("t");
  l.Debug().Msg("d");
  SetGlobalLevel(Level::Warn);
  // Under Warn, Info is dropped and Error passes; after lowering to Trace, trace passes, giving
  // three lines in all.
  l.Info().Msg("i");
  l.Error().Msg("e");
  SetGlobalLevel(Level::Trace);
  l.Trace().Msg("t2");
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_NE(cap.lines[0].find(R"("level":"debug")"), std::string::npos);
  EXPECT_NE(cap.lines[1].find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(cap.lines[2].find(R"("level":"trace")"), std::string::npos);
}

TEST_F(LogTest, EscapesAndInvalidUtf8NeverThrow) {
  Capture cap;
  cap.Make().Info().Str("subject", "a\"b\n\xff").Msg("m");
  // Only the prefix is checked; the \xff byte is replaced rather than causing a throw.
  EXPECT_NE(cap.lines.at(0).find(R"("subject":"a\"b\n)"), std::string::npos) << cap.lines[0];
}

TEST_F(LogTest, PrettyForm) {
  Capture cap;
  Logger l = cap.Make(LogOutput::Format::Pretty).WithTimestamp().With("component", "app");
  l.Info().Int("n", 3).Str("s", "two words").Msg("Hello");
  ASSERT_EQ(cap.lines.size(), 1u);
  // The pretty order is time, level, message, then fields; "app" is shown bare and "two words"
  // stays quoted because it holds a blank.
  std::regex re(R"re(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) INF Hello component=app n=3 s="two words"\n$)re");
  EXPECT_TRUE(std::regex_match(cap.lines[0], re)) << cap.lines[0];
}

TEST_F(LogTest, DerivedLoggersDoNotShareFields) {
  Capture cap;
  Logger base = cap.Make();
  Logger a = base.With("component", "a");
  Logger b = base.With("component", "b");
  a.Info().Send();
  b.Info().Send();
  base.Info().Send();
  // Each derived logger keeps only its own field, and base stays without any.
  EXPECT_EQ(cap.lines[0], "{\"level\":\"info\",\"component\":\"a\"}\n");
  EXPECT_EQ(cap.lines[1], "{\"level\":\"info\",\"component\":\"b\"}\n");
  EXPECT_EQ(cap.lines[2], "{\"level\":\"info\"}\n");
}

TEST_F(LogTest, DisabledLoggerDropsEverything) {
  Logger l;
  l.Error().Str("a", "b").Msg("x");  // no output, no crash
  EXPECT_FALSE(l.Valid());
}

}  // namespace
}  // namespace util
