/*
 * Converts each address to its mailbox form, keeping order; reserve avoids regrowth.
 */
#include "internal/types/address.h"

namespace types {

std::vector<MailboxAddress> MailAddresses(const Addresses& list) {
  std::vector<MailboxAddress> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(a.MailAddress());
  return out;
}

}  // namespace types
