/*
 * Finds account server settings for a user name and mail domain by fetching autoconfiguration
 * documents over HTTP. GetAutoconfigSettingsForDomain checks the domain with normalizeHostName,
 * tries getAutconfigForDomain for it, and if that finds nothing, looks up the domain's MX hosts
 * and tries each of them in preference order. getAutconfigForDomain reduces a host to its
 * registrable domain and asks the provider database first, then the provider's own autoconfig
 * host, each through getAutoconfFromURL. Every return carries settings: the defaults until a
 * document replaces them, with Err set on each path where no document was found.
 */
#include "internal/emails/autoconfig/autoconfig.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"

namespace emails {

using namespace std::chrono_literals;

// Caps each request at 10 s to connect and 20 s overall, a body of 1 MiB (1 << 20 bytes) and three
// redirects.
util::HTTPClient AutoconfigHTTPClient() {
  return util::HTTPClient{
      .ConnectTimeout = 10s,
      .Timeout = 20s,
      .MaxBodyBytes = 1 << 20,
      .MaxRedirects = 3,
  };
}

// For user name "u" and domain "example.org" this gives IMAP on example.org:993 and SMTP on
// example.org:465, both over SSL and both logging in as "u".
types::AccountSettings defaultAutoconfSettings(std::string_view username, std::string_view domain) {
  types::AccountSettings s;
  s.Name = std::string(username);
  s.IMAPSettings = {.Username = std::string(username), .Host = std::string(domain), .Port = 993, .SSL = true};
  s.SMTPSettings = {.Username = std::string(username), .Host = std::string(domain), .Port = 465, .SSL = true};
  return s;
}

util::Result<types::AccountSettings> getAutoconfFromURL(const util::Ctx& ctx, const util::HTTPClient& client,
                                                        const std::string& url) {
  util::HTTPResult res = util::MakeHTTPRequest(ctx, client, {.URL = url});
  if (!res.Response) return util::Fail(res.Err);
  // The status is checked before res.Err, so a non-200 answer reports its code even when reading
  // its body also failed.
  if (res.Response->StatusCode != 200) {
    return util::Failf("invalid status code returned: {}", res.Response->StatusCode);
  }
  // A body cut short (or over the size cap) is no document.
  if (res.Err) return util::Fail(res.Err);
  auto doc = decodeAutoconf(res.Body);
  if (!doc) return util::Fail(doc.error());
  return parseAutoconf(*doc);
}

std::optional<types::AccountSettings> getAutconfigForDomain(const util::Ctx& ctx, const AutoconfigOptions& opts,
                                                            const PublicSuffixList& domains,
                                                            std::string_view username, std::string_view host) {
  // A host such as "imap.mail.example.com" gives "example.com"; a host that is itself a public
  // suffix gives nothing, and no request is made.
  auto registrable = domains.RegistrableDomain(host);
  if (!registrable) {
    ctx.Log()
        .Warn()
        .Err(util::Failf("{} has no registrable domain (it is a public suffix)", util::Quote(host)).error())
        .Msgf("Failed to find the registrable domain of {}", host);
    return std::nullopt;
  }

  // A failure here is only logged, so the provider's own autoconfig host is still tried next.
  std::string ispdb = fmt::format("{}/{}/v1.1/config.xml", opts.ProviderDatabaseURL, *registrable);
  if (auto s = getAutoconfFromURL(ctx, opts.HTTP, ispdb)) {
    ctx.Log().Debug().Msgf("Got autoconf from ISPB: {}", ispdb);
    return std::move(*s);
  } else {
    ctx.Log().Warn().Err(s.error()).Msgf("Failed to get autoconf from ISPB: {}", ispdb);
  }

  // The user name goes in as an encoded emailaddress query value, so its characters cannot change
  // the URL's host or path.
  std::string provider =
      fmt::format("https://autoconfig.{}/mail/config-v1.1.xml?{}", *registrable,
                  util::EncodeValues({{"emailaddress", {std::string(username)}}}));
  if (auto s = getAutoconfFromURL(ctx, opts.HTTP, provider)) {
    ctx.Log().Debug().Msgf("Got autoconf from provider: {}", provider);
    return std::move(*s);
  } else {
    ctx.Log().Warn().Err(s.error()).Msgf("Failed to get autoconf from provider: {}", provider);
  }
  return std::nullopt;
}

AutoconfigResult GetAutoconfigSettingsForDomain(const util::Ctx& ctx, std::string_view username,
                                                std::string_view domain, const AutoconfigOptions& opts) {
  AutoconfigResult out{.Settings = defaultAutoconfSettings(username, domain)};
  // Returns a copy of out, which still holds the defaults, with the cause wrapped in the
  // autoconfigure message.
  auto failed = [&](const util::Error& cause) {
    out.Err = util::Error::Wrapf(cause, "failed to autoconfigure username/domain: {}/{}", username, domain);
    return out;
  };

  // The domain becomes part of URLs and DNS queries: nothing is asked for a
  // name that is not a host name.
  auto host = normalizeHostName(domain);
  if (!host) return failed(host.error());
  if (!opts.Domains) return failed(util::Error("no public-suffix list to find registrable domains with"));
  const PublicSuffixList& domains = *opts.Domains;

  if (auto s = getAutconfigForDomain(ctx, opts, domains, username, *host)) {
    out.Settings = std::move(*s);
    return out;
  }

  // Without an injected resolver, each call builds a c-ares resolver with default options (3 s per
  // try, 2 tries).
  std::shared_ptr<MXResolver> resolver = opts.Resolver ? opts.Resolver : std::make_shared<AresMXResolver>();
  auto mx = resolver->LookupMX(ctx, *host);
  if (!mx) {
    out.Err = util::Error::Wrap(mx.error(), "failed to lookup MX record");
    return out;
  }
  // Sorted again because any MXResolver may be injected; the sort is stable, so records of equal
  // preference keep the resolver's order.
  std::ranges::stable_sort(*mx, {}, &MXRecord::Pref);
  for (const MXRecord& r : *mx) {
    if (ctx.Done()) return failed(ctx.Err());
    std::string_view name = r.Host;
    // An absolute MX name such as "mx.example.org." loses its final dot here; normalizeHostName
    // would refuse that dot as an empty last label.
    if (name.ends_with('.')) name.remove_suffix(1);
    auto mx_host = normalizeHostName(name);
    if (!mx_host) {
      ctx.Log().Warn().Err(mx_host.error()).Msg("Skipping an MX host that is no host name");
      continue;
    }
    // Each MX host is reduced to its registrable domain, so "aspmx.l.google.com" asks for
    // google.com's documents.
    if (auto s = getAutconfigForDomain(ctx, opts, domains, username, *mx_host)) {
      out.Settings = std::move(*s);
      return out;
    }
  }
  // No source had a document, so the defaults come back with an error that, unlike the MX failure,
  // wraps no cause.
  out.Err = util::Error::Format("failed to autoconfigure username/domain: {}/{}", username, domain);
  return out;
}

}  // namespace emails
