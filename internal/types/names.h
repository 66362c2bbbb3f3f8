// The three name types: plain strings, named for what they hold.
#pragma once

#include <string>

namespace types {

// An account's configured name, unique within the settings.
using AccountName = std::string;
// A folder as the server names it, or the role alias of a special folder
// ("inbox", "sent", "drafts", "archive", "trash", "junk", "flagged", "important").
using FolderName = std::string;
// The name of an event sent to every window, such as "SettingsChangedEvent".
using EventName = std::string;

}  // namespace types
