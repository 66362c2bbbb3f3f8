// A mail address with its display name, as the records and the page hold it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/types/json.h"

namespace types {

// The standard mail-address value handed to message writers: a display
// name and an address, unchecked.
struct MailboxAddress {
  std::string Name{};
  std::string Address{};
  friend bool operator==(const MailboxAddress&, const MailboxAddress&) = default;
};

struct Address {
  std::string Name{};   // display name, may be empty
  std::string Email{};  // the address itself

  // Name and Email as they stand: no check, no parsing.
  MailboxAddress MailAddress() const { return {Name, Email}; }
  friend bool operator==(const Address&, const Address&) = default;
};
constexpr auto JSONFields(std::type_identity<Address>) {
  using namespace jsonfield;
  return Fields_("Address", F("name", &Address::Name), F("email", &Address::Email));
}

using Addresses = std::vector<Address>;

// Element by element, in the same order.
std::vector<MailboxAddress> MailAddresses(const Addresses& list);

}  // namespace types
