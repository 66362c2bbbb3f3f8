// Server settings for a new account from its address's domain: the
// provider database, then the provider's own autoconfiguration host, each
// for the domain's registrable domain, then the same for the registrable
// domains of the domain's MX hosts; fixed defaults and an error when none
// has a document.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ctx.h"
#include "core/error.h"
#include "internal/emails/autoconfig/autoconfig_domain.h"
#include "internal/emails/autoconfig/autoconfig_mx.h"
#include "internal/emails/autoconfig/autoconfig_xml.h"
#include "internal/emails/autoconfig/psl.h"
#include "internal/types/settings.h"
#include "internal/util/http.h"

namespace emails {

// The maker's provider database: GET <base>/<registrable domain>/v1.1/config.xml.
inline constexpr std::string_view kProviderDatabaseURL = "https://autoconfig.daskor.com";

// Limits of every autoconfiguration request: documents are a few kilobytes
// and a server that does not answer promptly is skipped.
util::HTTPClient AutoconfigHTTPClient();

struct AutoconfigOptions {
  // The public-suffix list, chosen by the caller (the cached copy, or
  // Debian's); without one no domain can be configured.
  std::shared_ptr<const PublicSuffixList> Domains{};
  // null: the system's resolver through c-ares.
  std::shared_ptr<MXResolver> Resolver{};
  util::HTTPClient HTTP = AutoconfigHTTPClient();
  std::string ProviderDatabaseURL{kProviderDatabaseURL};
};

// The settings together with the reason they are only the defaults.
struct AutoconfigResult {
  types::AccountSettings Settings{};
  util::Error Err{};  // empty when Settings come from a found document
};

// The defaults for user name U and domain D: account name U, IMAP on D
// port 993 and SMTP on D port 465, both over TLS with user name U.
types::AccountSettings defaultAutoconfSettings(std::string_view username, std::string_view domain);

// The settings of the first document found for domain, or the defaults and
// "failed to lookup MX record: <cause>" when the domain has none and its MX
// look-up fails, or "failed to autoconfigure username/domain: U/D" when no
// source has one. A domain that is no valid host name is asked nothing.
AutoconfigResult GetAutoconfigSettingsForDomain(const util::Ctx& ctx, std::string_view username,
                                                std::string_view domain, const AutoconfigOptions& opts = {});

// The provider database, then the provider's own host, for the registrable
// domain of host; every failure is logged and gives nothing.
std::optional<types::AccountSettings> getAutconfigForDomain(const util::Ctx& ctx, const AutoconfigOptions& opts,
                                                            const PublicSuffixList& domains,
                                                            std::string_view username, std::string_view host);

// One document: an https GET answered 200 whose body parses. Errors:
// the transport's, "invalid status code returned: <n>", the body's read
// error (a body over the size cap included) and the parse error.
util::Result<types::AccountSettings> getAutoconfFromURL(const util::Ctx& ctx, const util::HTTPClient& client,
                                                        const std::string& url);

}  // namespace emails
