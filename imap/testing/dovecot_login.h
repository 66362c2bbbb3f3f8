// A client logged in to the private Dovecot of scripts/testenv, and error
// texts for assertions: what the application's tests against real servers
// need of the client's test support. It reaches only the library's public
// headers, so those tests stay outside the library's internals.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "imap/imapclient/client.h"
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

}  // namespace imapclient::testutil
