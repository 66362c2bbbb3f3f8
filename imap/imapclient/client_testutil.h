// Scripted-peer helpers for the command tests: a client dialled to a
// testpeer::Server, and error texts for assertions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imap/imapclient/client.h"
#include "testing/peer/peer.h"

namespace imapclient::testutil {

inline std::shared_ptr<Client> Dial(testpeer::Server& s, Options o = {}) {
  auto c = DialInsecure(util::Ctx::Background(), s.Address(), std::move(o));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

inline std::string Msg(const util::Status& st) { return st ? std::string("ok") : st.error().Message(); }
inline std::string Msg(const util::Error& err) { return err ? err.Message() : std::string("ok"); }

// Records what reaches the unilateral handlers (on the reader thread).
struct Unilateral {
  std::mutex mu;
  std::vector<UnilateralDataMailbox> mailbox;
  std::vector<uint32_t> expunge;

  Options Install(Options o = {}) {
    o.UnilateralDataHandler.Mailbox = [this](const UnilateralDataMailbox& m) {
      std::lock_guard lock(mu);
      mailbox.push_back(m);
    };
    o.UnilateralDataHandler.Expunge = [this](uint32_t n) {
      std::lock_guard lock(mu);
      expunge.push_back(n);
    };
    return o;
  }
};

}  // namespace imapclient::testutil
