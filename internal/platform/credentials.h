// The operating system's credential store: secret texts kept under a
// service name and a user name.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ctx.h"
#include "core/error.h"

namespace platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or nullopt when there is no such entry.
  virtual util::Result<std::optional<std::string>> Get(const util::Ctx& ctx, std::string_view service,
                                                       std::string_view user) = 0;
  // Creates the entry or replaces its secret.
  virtual util::Status Set(const util::Ctx& ctx, std::string_view service, std::string_view user,
                           std::string_view secret) = 0;
  // Removes the entry; an entry that does not exist is no error.
  virtual util::Status Delete(const util::Ctx& ctx, std::string_view service, std::string_view user) = 0;
};

// The freedesktop Secret Service on the session bus (gnome-keyring, KeePassXC,
// ...) through libsecret, in its default collection. Entries carry the
// attributes "service" and "username". A store that is absent, locked (its
// unlock prompt cannot be shown or is dismissed) or that does not answer
// within timeout is an error; the call context cuts the wait short too.
std::shared_ptr<CredentialStore> NewSecretServiceStore(std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace platform
