// Test support of the client's own tests, kept out of the library's public
// folder: a client dialled to the scripted peer (testpeer::Server) or logged
// in to the private Dovecot of scripts/testenv (dovecot_login.h, which the
// application's tests take alone), error texts for assertions, and the wire
// harness of imapwire.
// A test file takes them all with `using namespace testutil;`.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/imapclient/client.h"
#include "imap/internal/imapwire/wire_testutil.h"
#include "imap/testing/dovecot_login.h"
#include "testing/peer/peer.h"
#include "testing/peer/testenv.h"

namespace imapclient::testutil {

using imapwire::testutil::Input;
using imapwire::testutil::Output;
using testpeer::Script;
using testpeer::Server;

inline std::shared_ptr<Client> Dial(Server& s, Options o = {}) {
  auto c = DialInsecure(util::Ctx::Background(), s.Address(), std::move(o));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// A context that a helper thread cancels after d. Whether the wait under
// test has blocked by then or sees the context done at once, it must end
// the same way.
struct CancelLater {
  explicit CancelLater(util::Clock::duration d) {
    auto [c, cancel] = util::Ctx::Background().WithCancel();
    ctx = c;
    thread = std::thread([cancel, d] {
      std::this_thread::sleep_for(d);
      cancel();
    });
  }
  ~CancelLater() { thread.join(); }
  util::Ctx ctx;
  std::thread thread;
};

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
