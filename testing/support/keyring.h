// Points libsecret at the private Secret Service of the "keyring" fixture
// (scripts/testenv/keyring). Call before the first credential-store call of
// the process: GLib keeps the session bus it first connects to.
#pragma once

#include <cstdlib>

#include "testing/peer/testenv.h"

namespace testsupport {

inline void UseTestKeyring() {
  auto env = testpeer::TestEnv::Load("keyring");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", env.Get("KEYRING_DBUS_ADDRESS").c_str(), 1);
}

}  // namespace testsupport
