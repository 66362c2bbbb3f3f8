// The page's built files (frontend/dist), compiled in at build time.
#pragma once

#include "internal/platform/webfiles.h"

namespace internal {

// Null when the build found no built page.
const platform::WebFiles* EmbeddedWebFiles();

}  // namespace internal
