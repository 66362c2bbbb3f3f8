/*
 * Checks and normalises a host name before it goes into a URL or a DNS query. Non-ASCII input is
 * first converted to A-labels by libidn2, the result is lower-cased, and then its length, the
 * syntax of each label and the last label are checked.
 */
#include "internal/emails/autoconfig/autoconfig_domain.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/textutil.h"

namespace emails {

namespace {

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
  // Any byte at or above 0x80 sends the whole name through libidn2, which refuses input it cannot
  // convert, such as the invalid UTF-8 in the test cases.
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
  if (host.size() > 253) return invalid("longer than 253 characters");
  std::string_view rest = host;
  std::string_view label;
  // Splits the name on dots. A trailing dot leaves an empty last label, so "example.com." is
  // refused, and "." fails on its first label.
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

}  // namespace emails
