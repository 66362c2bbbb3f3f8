// For tests and the fuzz target: what a browser would find in sanitised
// output that the policy does not allow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/emails/content/sanitize.h"

namespace emails {

// Parses html as the page will and lists every element or attribute outside
// the policy, every event-handler attribute, every URL attribute that
// SafeURL rejects and every link without rel="noopener noreferrer nofollow".
// The html, head and body elements that the parse itself implies are
// allowed.
std::vector<std::string> PolicyViolations(const HTMLPolicy& policy, std::string_view html);

}  // namespace emails
