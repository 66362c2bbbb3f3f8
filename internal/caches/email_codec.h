// The blob of a cached header record (folder_emails.data): every field of
// types::Email, FolderName included, after a format version byte.
#pragma once

#include <string>
#include <string_view>

#include "internal/types/email.h"
#include "core/error.h"

namespace caches {

std::string EncodeEmail(const types::Email& e);
util::Result<types::Email> DecodeEmail(std::string_view blob);

}  // namespace caches
