/*
 * Tests LogPanic on both paths. When nothing escapes, results pass through and nothing is logged.
 * When an exception escapes, exactly one error line is logged with the context's fields, the stack
 * goes to standard error, and the same exception object is raised again. Capture collects each
 * JSON log line so the tests can compare whole lines.
 */
#include "internal/util/logpanic.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/panic.h"

namespace util {
namespace {

struct Capture {
  std::vector<std::string> lines;
  // The logger carries a "method" field, so the expected line shows the context's fields ahead of
  // "error".
  Ctx Make() {
    return Ctx().WithLogger(Logger(std::make_shared<LogOutput>([this](std::string_view l) { lines.emplace_back(l); },
                                                               LogOutput::Format::Json))
                                .With("method", "GetSettings"));
  }
};

TEST(LogPanic, NothingWithoutAPanic) {
  Capture cap;
  Ctx ctx = cap.Make();
  EXPECT_EQ(LogPanic(ctx, [] { return 42; }), 42);
  // A failed Result is an ordinary return value, not an exception, so LogPanic logs nothing for
  // it.
  Result<int> r = LogPanic(ctx, []() -> Result<int> { return Failf("an error is no panic"); });
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(cap.lines.empty());
}

TEST(LogPanic, LogsWithTheMethodFieldsAndRaisesTheSamePanic) {
  Capture cap;
  Ctx ctx = cap.Make();
  testing::internal::CaptureStderr();
  auto start = Clock::now();
  try {
    LogPanic(ctx, [] { Panicf("broken invariant: {}", 7); });
    FAIL() << "the panic was swallowed";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "broken invariant: 7");
  }
  // Confirms that the 100 ms pause happened before the exception reached this catch.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0],
            R"({"level":"error","method":"GetSettings","error":"broken invariant: 7","message":"Going to panic!"})" "\n");
  EXPECT_NE(err.find("util_test"), std::string::npos) << err;  // the stack where it was raised
}

TEST(LogPanic, OtherExceptionsAreBugsToo) {
  Capture cap;
  Ctx ctx = cap.Make();
  testing::internal::CaptureStderr();
  // A standard exception keeps its own type when raised again, and its what() text becomes the
  // "error" field.
  EXPECT_THROW(LogPanic(ctx, []() -> int { throw std::out_of_range("vector::at"); }), std::out_of_range);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find(R"("error":"vector::at")"), std::string::npos);
}

}  // namespace
}  // namespace util
