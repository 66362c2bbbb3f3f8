/*
 * Checks RunMethod from two sides. A function that gets only the context logs with the service's
 * component and the method's fields, in that order, ahead of its own fields. A panic raised inside
 * the body is logged at error level with those fields and is then thrown on to the caller.
 */
#include "internal/services/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/panic.h"
#include "testing/support/logcapture.h"

namespace services {
namespace {

// Everything logged below a method carries the service's component and the
// method's fields, through the context alone.
TEST(RunMethod, ContextCarriesTheMethodLogger) {
  testsupport::LogCapture cap;
  util::Logger log = NewServiceLogger(cap.Logger(), kComponentEmails);
  auto below = [](const util::Ctx& ctx) { ctx.Log().Info().Int("new_uids", 3).Msg("Synced"); };
  // The body's return value passes straight through RunMethod; 7 only marks that it came back.
  int got = RunMethod(util::Ctx(), log.With("method", "SyncAccountFolderEmails").With("account", "a"),
                      [&](const util::Ctx& ctx) {
                        below(ctx);
                        return 7;
                      });
  EXPECT_EQ(got, 7);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_THAT(cap.Lines()[0], ::testing::StartsWith(
                                  R"({"level":"info","component":"emails","method":"SyncAccountFolderEmails",)"
                                  R"("account":"a","new_uids":3,)"));
}

TEST(RunMethod, PanicIsLoggedWithTheMethodFieldsAndRaisedAgain) {
  testsupport::LogCapture cap;
  util::Logger log = NewServiceLogger(cap.Logger(), kComponentApp);
  EXPECT_THROW(RunMethod(util::Ctx(), log.With("method", "OpenSettingsWindow"),
                         [](const util::Ctx&) { util::RaisePanic("failed to get window screeen: gone"); }),
               util::Panic);
  // Count matches lines holding all four pieces, so 1 means a single error line carried both the
  // method fields and the panic text.
  EXPECT_EQ(cap.Count({R"("level":"error")", R"("component":"app","method":"OpenSettingsWindow")",
                       R"("error":"failed to get window screeen: gone")", "Going to panic!"}),
            1);
}

}  // namespace
}  // namespace services
