// Opening a link or a file in the user's default program.
#pragma once

#include <string_view>

#include "core/error.h"

namespace util {

// Hands the address, whole and as one argument, to the desktop's default
// handler (GIO; no shell is involved) and does not wait for it. Opened are
// http, https and mailto addresses and the absolute path of an existing
// regular file; anything else, an address starting with "-" or one holding a
// control character is refused. The error is a refusal or the failure to
// start the handler; what the handler does afterwards is not reported.
Status OpenInBrowser(std::string_view address);

// The check alone: what OpenInBrowser would hand over (a file path becomes a
// file: URI), or the refusal.
Result<std::string> BrowserTarget(std::string_view address);

}  // namespace util
