// The fake SMTP client of the fake-mail mode: every operation succeeds at
// once and nothing is sent.
#pragma once

#include <memory>

#include "internal/emails/smtpinterface/smtpinterface.h"
#include "core/log.h"

namespace smtpinterface {

class FakeSMTPClient : public SMTPClient {
 public:
  FakeSMTPClient();
  util::Status Close() override { return {}; }
  util::Status Noop(const util::Ctx&) override { return {}; }
  // The message is not read.
  util::Status SendMail(const util::Ctx&, const std::string&, const std::vector<std::string>&,
                        std::istream&) override {
    return {};
  }

 private:
  util::Logger log_;
};

std::unique_ptr<FakeSMTPClient> NewFakeSMTPClient();

}  // namespace smtpinterface
