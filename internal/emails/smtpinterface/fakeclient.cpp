/*
 * Builds the fake client with a logger tagged by component; NewFakeSMTPClient returns it owned by
 * the caller.
 */
#include "internal/emails/smtpinterface/fakeclient.h"

namespace smtpinterface {

FakeSMTPClient::FakeSMTPClient() : log_(util::DefaultLogger().With("component", "FakeSMTPClient")) {}

std::unique_ptr<FakeSMTPClient> NewFakeSMTPClient() { return std::make_unique<FakeSMTPClient>(); }

}  // namespace smtpinterface
