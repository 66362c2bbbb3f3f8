// Host names for autoconfiguration: the checks a mail domain or MX name
// passes before it becomes part of a URL, and registrable domains from the
// public-suffix list (libpsl).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct psl_ctx_st;

namespace emails {

// The host name in the form it is sent in: ASCII, lower case, an
// internationalised name turned into its A-labels ("münchen.de" becomes
// "xn--mnchen-3ya.de"). Only letters, digits, "-" and "_" in labels of 1 to
// 63 characters, at most 253 in all, no label starting or ending with "-",
// and a last label that is not all digits (an address is no domain).
util::Result<std::string> normalizeHostName(std::string_view name);

// A loaded public-suffix list; read-only, shared between threads.
class PublicSuffixList {
 public:
  // The list in the file at path (the cached copy of the published list).
  static util::Result<std::shared_ptr<const PublicSuffixList>> LoadFile(const std::string& path);
  // Debian's list (the publicsuffix package), loaded once.
  static util::Result<std::shared_ptr<const PublicSuffixList>> System();
  // The file at path when it can be read, else Debian's list.
  static util::Result<std::shared_ptr<const PublicSuffixList>> Load(const std::string& path);

  ~PublicSuffixList();
  PublicSuffixList(const PublicSuffixList&) = delete;
  PublicSuffixList& operator=(const PublicSuffixList&) = delete;

  // The root label and the public suffix of a normalised host name, as one
  // name: "example.co.uk" for "imap.mail.example.co.uk". A host that is
  // itself a public suffix ("co.uk") has none and gives an error.
  util::Result<std::string> RegistrableDomain(std::string_view host) const;

 private:
  explicit PublicSuffixList(psl_ctx_st* psl) : psl_(psl) {}
  psl_ctx_st* psl_;
};

// The list autoconfiguration uses, set once by the settings service at
// start-up (from the cached copy of the published list). While unset,
// Debian's list serves. (Named apart from the settings' DomainExtractor of
// domain.h, another type over the same file.)
extern std::shared_ptr<const PublicSuffixList> AutoconfigDomains;

}  // namespace emails
