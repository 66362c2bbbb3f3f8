#include "internal/emails/imapinterface/clientwrapper.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/peer/peer.h"

namespace imapinterface {
namespace {

using namespace std::chrono_literals;
using testpeer::Script;
using testpeer::Server;

// A command issued through the wrapper ends its wait when the ctx of the
// issuing call is done: an account operation is cancellable down to the
// connection, which stays usable for the next one.
TEST(IMAPClientWrapper, CommandsWaitUnderTheIssuingContext) {
  // SELECT is answered only after the NOOP arrives: its wait can end only
  // by its context.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready
    C: T1 SELECT INBOX
    C: T2 NOOP
    S: T1 OK [READ-WRITE] done
    S: T2 OK
  )"));
  auto dialled = imapclient::DialInsecure(util::Ctx::Background(), s.Address());
  ASSERT_TRUE(dialled) << dialled.error().Message();
  IMAPClientWrapper client(*dialled);

  auto [ctx, cancel] = util::Ctx::Background().WithCancel();
  auto select = client.Select(ctx, "INBOX", std::nullopt);
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto selected = select->Wait();
  canceller.join();
  ASSERT_FALSE(selected);
  EXPECT_TRUE(selected.error().Has(util::Tag::Canceled)) << selected.error().Message();

  EXPECT_TRUE(client.Noop(util::Ctx::Background())->Wait());
  EXPECT_EQ(client.State(), imap::ConnState::Selected);
  EXPECT_TRUE(client.Close());
  EXPECT_THAT(s.Finish(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace imapinterface
