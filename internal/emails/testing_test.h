// Shared fixtures of the emails tests: a call context whose log lines the
// test can read, and a throw-away directory.
#pragma once

#include "testing/support/logcapture.h"
#include "testing/support/tempdir.h"

namespace emails::testing {

using testsupport::LogCapture;
using testsupport::TempDir;

}  // namespace emails::testing
