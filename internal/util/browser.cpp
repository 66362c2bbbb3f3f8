/*
 * Decides whether an address may go to the desktop's default handler, and in what form, then
 * launches it through GIO. BrowserTarget refuses empty text, a leading "-", control characters and
 * any scheme but http, https or mailto, and turns the absolute path of an existing regular file
 * into a file: URI. OpenInBrowser runs that check first and launches only its result.
 */
#include "internal/util/browser.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace util {

namespace {

// Matches case-insensitively against a lowercase scheme followed by ':', so "HTTP:" matches "http"
// while "http" alone or "httpx:" does not.
bool HasScheme(std::string_view address, std::string_view scheme) {
  if (address.size() <= scheme.size() || address[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower((unsigned char)address[i]) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::string> BrowserTarget(std::string_view address) {
  if (address.empty()) return Failf("refusing to open an empty address");
  if (address.front() == '-') return Failf("refusing to open {}: it starts with \"-\"", Quote(address));
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) return Failf("refusing to open {}: it holds a control character", Quote(address));
  }
  if (HasScheme(address, "http") || HasScheme(address, "https")) {
    size_t colon = address.find(':');
    if (address.substr(colon + 1, 2) != "//" || address.size() == colon + 3) {
      return Failf("refusing to open {}: not a web address", Quote(address));
    }
    return std::string(address);
  }
  if (HasScheme(address, "mailto")) return std::string(address);
  if (address.front() == '/') {
    std::string path(address);
    struct stat st {};
    // stat follows symlinks, so a link to a regular file passes, while directories and devices
    // such as /dev/null are refused.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Failf("refusing to open {}: not an existing regular file", Quote(address));
    }
    GError* gerr = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &gerr);
    if (!uri) {
      Error e(gerr ? gerr->message : "invalid file name");
      if (gerr) g_error_free(gerr);
      return Fail(Error::Wrapf(e, "refusing to open {}", Quote(address)));
    }
    std::string out = uri;
    g_free(uri);
    return out;
  }
  return Failf("refusing to open {}: only http, https and mailto addresses and absolute file paths are opened",
               Quote(address));
}

Status OpenInBrowser(std::string_view address) {
  auto target = BrowserTarget(address);
  if (!target) return Fail(target.error());
  GError* gerr = nullptr;
  if (!g_app_info_launch_default_for_uri(target->c_str(), nullptr, &gerr)) {
    Error e = Error::Format("failed to open {}: {}", Quote(*target), gerr ? gerr->message : "unknown error");
    if (gerr) g_error_free(gerr);
    return Fail(e);
  }
  return {};
}

}  // namespace util
