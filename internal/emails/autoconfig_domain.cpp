/*
 * Checks and normalises host names for autoconfiguration, and wraps a libpsl context that answers
 * registrable-domain queries. Load tries the given file and falls back to System, which tries
 * libpsl's distribution file and then the Debian text list, once per process.
 */
#include "internal/emails/autoconfig_domain.h"

#include <idn2.h>
#include <libpsl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/textutil.h"

namespace emails {

std::shared_ptr<const PublicSuffixList> AutoconfigDomains;

namespace {

constexpr const char* kDebianList = "/usr/share/publicsuffix/public_suffix_list.dat";

// Only lower-case letters pass; normalizeHostName lowers the name before it applies this test.
bool LabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

util::Result<std::string> normalizeHostName(std::string_view name) {
  auto invalid = [&](std::string_view why) {
    return util::Failf("invalid host name {}: {}", util::Quote(name), why);
  };
  if (name.empty()) return invalid("empty");
  if (name.find('\0') != std::string_view::npos) return invalid("NUL byte");
  std::string host;
  // Any byte at or above 0x80 sends the name through libidn2 (NFC input, nontransitional) to get
  // A-labels; a pure ASCII name is copied as it is.
  if (std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    char* ascii = nullptr;
    int rc = idn2_to_ascii_8z(std::string(name).c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return invalid(idn2_strerror(rc));
    host = ascii;
    idn2_free(ascii);
  } else {
    host = name;
  }
  host = textutil::ToLowerASCII(host);
  // The limit is measured after conversion, so a short Unicode name can still fail here once it is
  // encoded.
  if (host.size() > 253) return invalid("longer than 253 characters");
  std::string_view rest = host;
  std::string_view label;
  // Walks the labels from left to right, and on exit label holds the last one. A trailing dot, as
  // in "example.com.", leaves an empty last label and fails.
  for (;;) {
    auto dot = rest.find('.');
    label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return invalid("a label is empty or longer than 63 characters");
    if (!std::ranges::all_of(label, LabelByte)) return invalid("a label holds a character other than a-z 0-9 - _");
    if (label.front() == '-' || label.back() == '-') return invalid("a label starts or ends with \"-\"");
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (std::ranges::all_of(label, [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid("the last label is a number");
  }
  return host;
}

PublicSuffixList::~PublicSuffixList() {
  psl_free(psl_);
}

util::Result<std::shared_ptr<const PublicSuffixList>> PublicSuffixList::LoadFile(const std::string& path) {
  psl_ctx_t* psl = psl_load_file(path.c_str());
  if (!psl) return util::Failf("failed to load public-suffix list {}", util::Quote(path));
  return std::shared_ptr<const PublicSuffixList>(new PublicSuffixList(psl));
}

util::Result<std::shared_ptr<const PublicSuffixList>> PublicSuffixList::System() {
  // A function-local static is built once, even under concurrent first calls, and a failure is
  // kept and returned on every later call too.
  static const util::Result<std::shared_ptr<const PublicSuffixList>> list = [] {
    // The compact form libpsl is built to read first, then the text list;
    // both come with the publicsuffix package.
    if (const char* dist = psl_dist_filename(); dist && *dist) {
      if (auto l = LoadFile(dist)) return l;
    }
    return LoadFile(kDebianList);
  }();
  return list;
}

util::Result<std::shared_ptr<const PublicSuffixList>> PublicSuffixList::Load(const std::string& path) {
  if (!path.empty()) {
    // A path that fails to load is not reported; the result of System takes its place.
    if (auto l = LoadFile(path)) return l;
  }
  return System();
}

util::Result<std::string> PublicSuffixList::RegistrableDomain(std::string_view host) const {
  std::string h(host);
  // The host is copied into h to get a NUL-terminated string for libpsl.
  const char* r = psl_registrable_domain(psl_, h.c_str());
  if (!r) return util::Failf("{} has no registrable domain (it is a public suffix)", util::Quote(host));
  return std::string(r);
}

}  // namespace emails
