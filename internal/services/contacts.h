// The contacts service: the per-sender choice to always show remote images,
// the compose window's address search, and correspondents' avatars looked
// up on an avatar service and a site-icon service and cached for good.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ctx.h"
#include "core/error.h"
#include "core/log.h"
#include "internal/caches/caches.h"
#include "internal/types/address.h"
#include "internal/types/json.h"
#include "internal/util/http.h"

namespace services {

class Dispatcher;

// An avatar image: base64 (standard alphabet, no padding; null when there
// is none) with the content type the server sent.
struct AvatarResp {
  std::optional<std::string> Data{};
  std::string ContentType{};
};
constexpr auto JSONFields(std::type_identity<AvatarResp>) {
  using namespace types::jsonfield;
  return Fields_("AvatarResp", F("data", &AvatarResp::Data), F("contentType", &AvatarResp::ContentType));
}

struct ContactsServiceOptions {
  // Base addresses without a trailing "/"; tests point them at 127.0.0.1.
  std::string AvatarServiceURL{"https://www.gravatar.com"};
  std::string SiteIconServiceURL{"https://icons.duckduckgo.com"};
  // A look-up holds a binding call: bound it, and an avatar is small.
  util::HTTPClient Client{.ConnectTimeout = std::chrono::seconds(5),
                          .Timeout = std::chrono::seconds(10),
                          .MaxBodyBytes = 1 << 20};
};

class ContactsService {
 public:
  ContactsService(std::shared_ptr<caches::Caches> caches, const util::Logger& log,
                  ContactsServiceOptions opts = {});

  util::Status AddAlwaysShowImages(const util::Ctx& ctx, types::Address addr);
  util::Result<bool> ShouldSenderShowImages(const util::Ctx& ctx, types::Address addr);
  util::Result<std::vector<types::Address>> SearchContacts(const util::Ctx& ctx, std::string term);
  // Never fails: cache and network failures mean no avatar.
  std::optional<AvatarResp> GetAvatar(const util::Ctx& ctx, std::string email);

 private:
  enum class Fetched { Image, None, Unknown };
  struct Image {
    std::string Body, ContentType;
  };
  Fetched Fetch(const util::Ctx& ctx, const std::string& url, Image& out);

  std::shared_ptr<caches::Caches> caches_;
  util::Logger log_;
  ContactsServiceOptions opts_;
};

std::unique_ptr<ContactsService> NewContactsService(std::shared_ptr<caches::Caches> caches, const util::Logger& log,
                                                    ContactsServiceOptions opts = {});

// Binds the four methods the page calls.
void RegisterContactsService(Dispatcher& d, ContactsService& svc);

// A DNS host name: dot-separated labels of letters, digits and inner
// hyphens, 1 to 63 bytes each, 253 in all (one trailing dot allowed).
bool IsHostName(std::string_view s);

}  // namespace services
