// DNS MX look-ups for autoconfiguration, behind an interface so that tests
// answer with names of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/error.h"

namespace emails {

struct MXRecord {
  std::string Host{};  // as the resolver gives it: with or without the trailing dot of an absolute name
  uint16_t Pref = 0;
};

class MXResolver {
 public:
  virtual ~MXResolver() = default;
  // The domain's MX records, lowest preference first. No records at all is
  // an error, as is a failed or cancelled look-up.
  virtual util::Result<std::vector<MXRecord>> LookupMX(const util::Ctx& ctx, const std::string& domain) = 0;
};

// The system's resolver configuration (resolv.conf) through c-ares. Every
// look-up has its own channel and ends within Timeout per try, or sooner
// when the context is done.
class AresMXResolver : public MXResolver {
 public:
  struct Options {
    std::string Servers{};  // "host:port,..." in place of resolv.conf's servers; empty: resolv.conf
    std::chrono::milliseconds Timeout{3000};
    int Tries = 2;
  };
  AresMXResolver() : AresMXResolver(Options{}) {}
  explicit AresMXResolver(Options opts) : opts_(std::move(opts)) {}

  util::Result<std::vector<MXRecord>> LookupMX(const util::Ctx& ctx, const std::string& domain) override;

 private:
  Options opts_;
};

}  // namespace emails
