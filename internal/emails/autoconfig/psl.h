// The public-suffix list, for finding the registrable domain of a host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

typedef struct psl_ctx_st psl_ctx_t;

namespace emails {

// Debian's copy of the list (package publicsuffix): always there, possibly
// older than the published one.
inline constexpr std::string_view kSystemPublicSuffixList = "/usr/share/publicsuffix/public_suffix_list.dafsa";
// Where the list is published.
inline constexpr std::string_view kPublicSuffixListURL = "https://publicsuffix.org/list/public_suffix_list.dat";

class PublicSuffixList {
 public:
  ~PublicSuffixList();
  PublicSuffixList(const PublicSuffixList&) = delete;
  PublicSuffixList& operator=(const PublicSuffixList&) = delete;

  // Reads a list in the published text form or libpsl's DAFSA form.
  static util::Result<std::shared_ptr<const PublicSuffixList>> Load(const std::string& path);
  // Debian's copy, read once and shared.
  static util::Result<std::shared_ptr<const PublicSuffixList>> System();

  // The registrable domain of host, lower-case ("mail.example.co.uk" gives
  // "example.co.uk"); nullopt for a public suffix itself or a malformed host.
  std::optional<std::string> RegistrableDomain(std::string_view host) const;

 private:
  explicit PublicSuffixList(psl_ctx_t* ctx) : ctx_(ctx) {}
  psl_ctx_t* ctx_;
};

// Whether text looks like a whole copy of the published list (both ends of
// its ICANN section present): a cut download must not become the cache.
bool IsWholePublicSuffixList(std::string_view text);

}  // namespace emails
