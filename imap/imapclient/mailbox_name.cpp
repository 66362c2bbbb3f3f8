#include "imap/imapclient/mailbox_name.h"

#include <fmt/format.h>

namespace imapclient {

namespace {

// What one entry of the table costs besides its bytes (the map's node).
constexpr size_t kEntryOverhead = 96;

std::string Numbered(const std::string& reading, size_t n) {
  return n == 1 ? reading : fmt::format("{} ({})", reading, n);
}

}  // namespace

util::Status MailboxNames::chargeLocked(size_t bytes) {
  if (bytes_ + bytes > kMaxBytes) {
    return util::Failf("imapclient: the server's mailbox names take more than {} bytes", kMaxBytes);
  }
  bytes_ += bytes;
  return {};
}

util::Result<std::string> MailboxNames::placeLocked(const std::string& wire, const std::string& reading) {
  for (size_t n = 1; n <= kMaxSpellings; ++n) {
    std::string name = Numbered(reading, n);
    if (wireOf_.contains(name)) continue;
    if (auto st = chargeLocked(name.size() + wire.size() + kEntryOverhead); !st) return util::Fail(st.error());
    wireOf_.emplace(name, wire);
    return name;
  }
  return util::Failf("imapclient: more than {} mailboxes read as {}", kMaxSpellings, util::Quote(reading));
}

util::Result<std::string> MailboxNames::Name(const std::string& wire, const std::string& reading, bool natural) {
  std::lock_guard lock(mu_);
  if (natural) {
    auto it = wireOf_.find(reading);
    if (it == wireOf_.end()) {
      if (auto st = chargeLocked(reading.size() + kEntryOverhead); !st) return util::Fail(st.error());
      wireOf_.emplace(reading, std::string());
      return reading;
    }
    if (it->second.empty()) return reading;
    // Another spelling held the text until this one came: the text is
    // this one's, the other moves on to a numbered name.
    std::string other = std::move(it->second);
    it->second.clear();
    bytes_ -= other.size();
    if (auto moved = placeLocked(other, reading); !moved) return util::Fail(moved.error());
    return reading;
  }
  // Already named: somewhere in the text's series, which has no gaps.
  for (size_t n = 1; n <= kMaxSpellings; ++n) {
    auto it = wireOf_.find(Numbered(reading, n));
    if (it == wireOf_.end()) break;
    if (it->second == wire) return it->first;
  }
  return placeLocked(wire, reading);
}

std::optional<std::string> MailboxNames::Wire(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = wireOf_.find(name);
  if (it == wireOf_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace imapclient
