/*
 * Implements the contacts methods that the bridge binds. The always-show-images flag and the
 * contact search go straight to the contacts cache. GetAvatar first consults the avatar cache and
 * otherwise asks up to two remote services in turn: an avatar URL built from the MD5 hex of the
 * address, then a site-icon URL built from the domain when it passes IsHostName. Fetch sorts each
 * answer into image, definite none or unknown. Only a miss made of definite answers alone is
 * cached as "no avatar". The first image found is cached and returned as unpadded base64.
 */
#include "internal/services/contacts.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/base64.h"
#include "internal/services/dispatcher.h"
#include "internal/services/service.h"

namespace services {

namespace {

// Lowercase hex, two characters per byte, so the 16 MD5 bytes give 32 characters. The text is
// hashed exactly as given, so a change in case changes the hash.
std::string MD5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// "image/png; charset=x" -> true; only image media types go to the page.
bool IsImageType(std::string_view ct) {
  // Only ASCII is lower-cased, then leading blanks are skipped. So " Image/PNG" matches, while a
  // bare "image/" fails because a subtype byte must follow the slash.
  std::string lower;
  for (char c : ct) lower.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
  size_t start = lower.find_first_not_of(" \t");
  return start != std::string::npos && lower.compare(start, 6, "image/") == 0 && lower.size() > start + 6;
}

}  // namespace

bool IsHostName(std::string_view s) {
  // Only one trailing dot is stripped. "a.." becomes "a.", whose empty last label then fails.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    // After the last label, end equals size, so start becomes size+1 and the loop ends. Because
    // the loop runs while start <= size, the last label is checked too.
    start = end + 1;
  }
  return true;
}

ContactsService::ContactsService(std::shared_ptr<caches::Caches> caches, const util::Logger& log,
                                 ContactsServiceOptions opts)
    : caches_(std::move(caches)), log_(NewServiceLogger(log, kComponentContacts)), opts_(std::move(opts)) {}

std::unique_ptr<ContactsService> NewContactsService(std::shared_ptr<caches::Caches> caches, const util::Logger& log,
                                                    ContactsServiceOptions opts) {
  return std::make_unique<ContactsService>(std::move(caches), log, std::move(opts));
}

util::Status ContactsService::AddAlwaysShowImages(const util::Ctx& ctx, types::Address addr) {
  // The info line is written even when the cache write failed, and st goes back to the caller
  // unchanged.
  return RunMethod(ctx, log_.With("method", "AddAlwaysShowImages"), [&](const util::Ctx& mctx) {
    util::Status st = caches_->ContactsCache->SetAlwaysShowImages(mctx, addr, true);
    mctx.Log().Info().Json("address", types::ToJSON(addr)).Msg("Set always show images");
    return st;
  });
}

util::Result<bool> ContactsService::ShouldSenderShowImages(const util::Ctx& ctx, types::Address addr) {
  return RunMethod(ctx, log_.With("method", "ShouldSenderShowImages"), [&](const util::Ctx& mctx) {
    return caches_->ContactsCache->GetAlwaysShowImages(mctx, addr);
  });
}

util::Result<std::vector<types::Address>> ContactsService::SearchContacts(const util::Ctx& ctx, std::string term) {
  return RunMethod(ctx, log_.With("method", "SearchContacts").With("term", term),
                   [&](const util::Ctx& mctx) { return caches_->ContactsCache->Search(mctx, term); });
}

// Image: out holds it. None: the server answered that there is none (a 4xx
// other than time-out or rate limit, another 2xx/3xx, or something that is
// not an image). Unknown: no answer, a cut or oversize body, a 5xx: may
// differ next time, so it must not be cached as "no avatar".
ContactsService::Fetched ContactsService::Fetch(const util::Ctx& ctx, const std::string& url, Image& out) {
  util::HTTPResult res = util::MakeHTTPRequest(ctx, opts_.Client, {.URL = url});
  auto failed = [&](const util::Error& err, Fetched kind) {
    ctx.Log().Warn().Err(err).Str("url", url).Msg("Failed to load icon from url");
    return kind;
  };
  // A call that got no response at all is counted as unknown.
  if (!res.Response) return failed(res.Err, Fetched::Unknown);
  const int status = res.Response->StatusCode;
  if (res.Err) {
    // An error whose text is exactly the status rejection means the body arrived. Any other error
    // that still has a response means the read was cut, for example a body over MaxBodyBytes. So
    // 404 gives None, while 503, 408, 429 or a cut read give Unknown.
    bool readFailed = res.Err.Message() != fmt::format("invalid status code: {}", status);
    bool transient = readFailed || status >= 500 || status == 408 || status == 429;
    return failed(res.Err, transient ? Fetched::Unknown : Fetched::None);
  }
  std::string ct = res.Response->Get("Content-Type");
  // A success without an image type, such as a 204 with no Content-Type or a text/html page, is a
  // definite none.
  if (!IsImageType(ct)) return failed(util::Error::Format("not an image: content type {:?}", ct), Fetched::None);
  // out is filled only on the Image path. Callers read it only when Image is returned.
  out.Body = std::move(res.Body);
  out.ContentType = std::move(ct);
  ctx.Log().Debug().Str("url", url).Msg("Got avatar from url");
  return Fetched::Image;
}

std::optional<AvatarResp> ContactsService::GetAvatar(const util::Ctx& ctx, std::string email) {
  return RunMethod(ctx, log_.With("method", "GetAvatar").With("email", email),
                   [&](const util::Ctx& mctx) -> std::optional<AvatarResp> {
    // A cache read error is logged and treated like a miss, so the services are still asked.
    auto cached = caches_->AvatarCache->Get(mctx, email);
    if (!cached) {
      mctx.Log().Error().Err(cached.error()).Msg("Failed to check avatar cached");
    } else if (cached->Found) {
      // A cached "no avatar" answers with an empty response (null data, empty type), not nullopt,
      // and makes no request.
      if (!cached->Data) return AvatarResp{};
      mctx.Log().Debug().Int("size", int64_t(cached->Data->size())).Msg("Got avatar from cache");
      return AvatarResp{.Data = util::EncodeBase64(*cached->Data, false), .ContentType = cached->ContentType};
    }

    std::vector<std::string> urls{opts_.AvatarServiceURL + "/avatar/" + MD5Hex(email) + "?d=404"};
    bool unknown = false;
    // The domain is the text after the first '@'. An address without '@' gets only the avatar URL.
    // "x@" yields an empty domain, which IsHostName rejects.
    if (size_t at = email.find('@'); at != std::string::npos) {
      std::string domain = email.substr(at + 1);
      // The domain becomes part of a path: anything but a host name could
      // walk to another resource of the icon service.
      if (IsHostName(domain)) {
        urls.push_back(opts_.SiteIconServiceURL + "/ip3/" + domain + ".ico");
      } else {
        mctx.Log().Warn().Str("domain", domain).Msg("Not looking up a site icon for a domain that is no host name");
      }
    }

    // The avatar URL is tried first and the site icon second. The first image ends the loop, so
    // the icon service is asked only when the avatar service gives no image.
    for (const auto& url : urls) {
      Image img;
      Fetched f = Fetch(mctx, url, img);
      // One unknown answer is enough to keep the miss out of the cache, even if the other URL
      // answered definitely.
      if (f == Fetched::Unknown) unknown = true;
      if (f != Fetched::Image) continue;
      // A failed store is only logged. The image is still returned, and the next call fetches it
      // again.
      if (auto st = caches_->AvatarCache->Store(mctx, email, img.Body, img.ContentType); !st) {
        mctx.Log().Error().Err(st.error()).Msg("Failed to cache avatar");
      }
      return AvatarResp{.Data = util::EncodeBase64(img.Body, false), .ContentType = std::move(img.ContentType)};
    }
    // Storing a null body with an empty type sends later calls down the cached branch above, which
    // returns the empty response without network requests.
    if (!unknown) {
      if (auto st = caches_->AvatarCache->Store(mctx, email, std::nullopt, ""); !st) {
        mctx.Log().Error().Err(st.error()).Msg("Failed to cache avatar");
      }
    }
    return std::nullopt;
  });
}

void RegisterContactsService(Dispatcher& d, ContactsService& svc) {
  // Each bridge name has the "<Type>.<Method>" form used by the listed methods.
  d.Bind("ContactsService.AddAlwaysShowImages", &svc, &ContactsService::AddAlwaysShowImages);
  d.Bind("ContactsService.ShouldSenderShowImages", &svc, &ContactsService::ShouldSenderShowImages);
  d.Bind("ContactsService.SearchContacts", &svc, &ContactsService::SearchContacts);
  d.Bind("ContactsService.GetAvatar", &svc, &ContactsService::GetAvatar);
}

}  // namespace services
