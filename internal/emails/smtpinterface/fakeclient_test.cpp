/*
 * Checks that Noop, SendMail and Close on the fake client all succeed. The message stream stays at
 * position zero, and Noop still succeeds after Close.
 */
#include "internal/emails/smtpinterface/fakeclient.h"

#include <sstream>

#include <gtest/gtest.h>

namespace smtpinterface {
namespace {

TEST(FakeSMTPClient, EverythingSucceedsAndTheMessageIsNotRead) {
  std::unique_ptr<SMTPClient> c = NewFakeSMTPClient();
  util::Ctx ctx;
  std::istringstream msg("Subject: hi\r\n\r\nbody\r\n");
  EXPECT_TRUE(c->Noop(ctx));
  EXPECT_TRUE(c->SendMail(ctx, "a@example.com", {"b@example.com"}, msg));
  EXPECT_EQ(msg.tellg(), 0);
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Noop(ctx));  // still answers after Close
}

}  // namespace
}  // namespace smtpinterface
