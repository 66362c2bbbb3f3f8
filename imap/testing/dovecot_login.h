// A client logged in to the private Dovecot of scripts/testenv, error
// texts for assertions, and what another client reads or changes in a
// mailbox: what the application's tests against real servers need of the
// client's test support. It reaches only the library's public
// headers, so those tests stay outside the library's internals.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "imap/imapclient/client.h"
#include "imap/imapclient/expunge.h"
#include "imap/imapclient/fetch.h"
#include "imap/imapclient/select.h"
#include "imap/imapclient/store.h"
#include "testing/peer/testenv.h"

namespace imapclient::testutil {

inline std::string Msg(const util::Status& st) { return st ? std::string("ok") : st.error().Message(); }
inline std::string Msg(const util::Error& err) { return err ? err.Message() : std::string("ok"); }

// A client on the plain port named by port_key (of the fixture "dovecot"),
// logged in as user; null, with the failure recorded, when that fails.
inline std::shared_ptr<Client> LoginDovecot(const testpeer::TestEnv& env, const std::string& user,
                                            const char* port_key = "DOVECOT_IMAP_PORT", Options o = {}) {
  auto c = DialInsecure(util::Ctx::Background(), "127.0.0.1:" + env.Get(port_key), std::move(o));
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return nullptr;
  auto st = (*c)->Login(user, env.Get("DOVECOT_PASSWORD"))->Wait(util::Ctx());
  EXPECT_EQ(Msg(st), "ok");
  return st ? *c : nullptr;
}

// The Message-IDs of the mailbox's messages by UID (examined: nothing
// changes).
inline std::map<imap::UID, std::string> MessageIDsIn(Client& c, const std::string& mailbox) {
  std::map<imap::UID, std::string> out;
  auto sel = c.Select(mailbox, imap::SelectOptions{.ReadOnly = true})->Wait(util::Ctx());
  EXPECT_FALSE(sel.err) << sel.err.Message();
  if (!sel.err && sel.value.NumMessages > 0) {
    imap::FetchOptions o;
    o.UID = true;
    o.Envelope = true;
    imap::UIDSet all;
    all.AddRange(1, 0);  // 1:*
    auto msgs = c.Fetch(all, o)->Collect(util::Ctx());
    EXPECT_FALSE(msgs.err) << msgs.err.Message();
    for (const auto& m : msgs.value) out[m.UID] = m.Envelope ? m.Envelope->MessageID : "";
  }
  (void)c.Unselect()->Wait(util::Ctx());
  return out;
}

// Removes every message of the mailbox.
inline void ExpungeAll(Client& c, const std::string& mailbox) {
  auto sel = c.Select(mailbox, std::nullopt)->Wait(util::Ctx());
  ASSERT_FALSE(sel.err) << sel.err.Message();
  if (sel.value.NumMessages > 0) {
    imap::UIDSet all;
    all.AddRange(1, 0);
    auto st = c.Store(all, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {std::string(imap::FlagDeleted)}})
                  ->Collect(util::Ctx());
    EXPECT_FALSE(st.err) << st.err.Message();
    auto ex = c.Expunge()->Collect(util::Ctx());
    EXPECT_FALSE(ex.err) << ex.err.Message();
  }
  (void)c.Unselect()->Wait(util::Ctx());
}

}  // namespace imapclient::testutil
