/*
 * Wraps a libpsl context for finding the registrable domain of a host name. Load reads a list file
 * and rejects one holding no rules; System loads once per process, trying kSystemPublicSuffixList
 * and then the text list beside it. The object owns ctx_ and frees it on destruction.
 */
#include "internal/emails/autoconfig/psl.h"

#include <libpsl.h>

#include "core/textutil.h"

namespace emails {

PublicSuffixList::~PublicSuffixList() { psl_free(ctx_); }

util::Result<std::shared_ptr<const PublicSuffixList>> PublicSuffixList::Load(const std::string& path) {
  psl_ctx_t* ctx = psl_load_file(path.c_str());
  if (!ctx) return util::Failf("cannot read the public-suffix list {}", path);
  // A file that loads but holds no rules is refused, and its context freed.
  if (psl_suffix_count(ctx) == 0) {
    psl_free(ctx);
    return util::Failf("the public-suffix list {} holds no rules", path);
  }
  return std::shared_ptr<const PublicSuffixList>(new PublicSuffixList(ctx));
}

util::Result<std::shared_ptr<const PublicSuffixList>> PublicSuffixList::System() {
  // A function-local static is initialised once, thread-safely; a failure is cached too, so later
  // calls return the same error without retrying.
  static const util::Result<std::shared_ptr<const PublicSuffixList>> list = [] {
    if (auto l = Load(std::string(kSystemPublicSuffixList))) return l;
    // The text form beside it, which the same package ships.
    return Load("/usr/share/publicsuffix/public_suffix_list.dat");
  }();
  return list;
}

std::optional<std::string> PublicSuffixList::RegistrableDomain(std::string_view host) const {
  std::string lower = textutil::ToLowerASCII(host);
  // An embedded NUL would cut the C string and check a different name, so it and the empty name
  // give no result.
  if (lower.empty() || lower.find('\0') != std::string::npos) return std::nullopt;
  const char* d = psl_registrable_domain(ctx_, lower.c_str());
  // Null when the name has no registrable domain, e.g. "com", which is itself a public suffix.
  if (!d) return std::nullopt;
  return std::string(d);
}

// True when both ICANN section markers appear anywhere in the text; their order is not checked.
bool IsWholePublicSuffixList(std::string_view text) {
  return text.find("// ===BEGIN ICANN DOMAINS===") != std::string_view::npos &&
         text.find("// ===END ICANN DOMAINS===") != std::string_view::npos;
}

}  // namespace emails
