// File-system steps that user data needs: directories only the user can
// enter, and whole-file writes that a crash never leaves half done.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace platform {

// Creates path and every missing parent with mode (before the umask);
// directories that exist are left as they are. An existing non-directory
// anywhere on the way is an error.
util::Status MkdirAll(const std::string& path, mode_t mode);

// Replaces path with data: written to a temporary file beside it, given
// mode, synced, renamed over path, and the directory synced. Readers (and a
// process killed at any point) see the old whole file or the new whole file.
util::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole content of path. A missing file is an error tagged Errno with
// ENOENT.
util::Result<std::string> ReadFile(const std::string& path);

}  // namespace platform
