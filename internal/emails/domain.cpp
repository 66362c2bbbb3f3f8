/*
 * Defines the shared public-suffix-list pointer, which is null until something sets it.
 */
#include "internal/emails/domain.h"

namespace emails {

std::shared_ptr<const platform::PublicSuffixList> DomainExtractor;

}  // namespace emails
