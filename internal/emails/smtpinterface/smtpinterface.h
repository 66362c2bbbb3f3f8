// The narrow SMTP client interface between sending and whatever answers
// SMTP: the platform's SMTP client for real servers, or the fake client of
// the fake-mail mode.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/error.h"

namespace smtpinterface {

// The three operations, in this order.
class SMTPClient {
 public:
  virtual ~SMTPClient() = default;
  virtual util::Status Close() = 0;
  virtual util::Status Noop(const util::Ctx& ctx) = 0;
  // Submits the message, read to its end, from the sender to the recipients.
  virtual util::Status SendMail(const util::Ctx& ctx, const std::string& from, const std::vector<std::string>& to,
                                std::istream& message) = 0;
};

}  // namespace smtpinterface
