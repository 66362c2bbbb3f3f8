// The registrable-domain extractor that autoconfiguration asks for the
// domain of an address.
#pragma once

#include <memory>

#include "internal/platform/psl.h"

namespace emails {

// Set once by the settings service at start-up, before any page call; null
// when no public-suffix list could be read at all.
extern std::shared_ptr<const platform::PublicSuffixList> DomainExtractor;

}  // namespace emails
