#include "imap/imapclient/mailbox_name.h"

#include <fmt/format.h>

namespace imapclient {

std::string MailboxNames::Name(const std::string& wire, std::string name, bool respelt) {
  std::lock_guard lock(mu_);
  if (auto it = nameOf_.find(wire); it != nameOf_.end()) return it->second;
  if (nameOf_.size() >= kMax) return name;
  if (wireOf_.contains(name)) {
    std::string base = std::move(name);
    for (size_t n = 2;; ++n) {
      name = fmt::format("{} ({})", base, n);
      if (!wireOf_.contains(name)) break;
    }
    respelt = true;
  }
  nameOf_.emplace(wire, name);
  wireOf_.emplace(name, wire);
  if (respelt) respelt_.emplace(name, wire);
  return name;
}

std::optional<std::string> MailboxNames::Wire(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = respelt_.find(name);
  if (it == respelt_.end()) return std::nullopt;
  return it->second;
}

}  // namespace imapclient
