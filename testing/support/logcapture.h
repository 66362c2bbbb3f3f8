// A logger whose JSON lines the test can read back.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ctx.h"
#include "core/log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  util::Logger Logger() const { return logger_; }
  // A call context that logs here.
  util::Ctx Ctx() const { return util::Ctx().WithLogger(logger_); }

  std::vector<std::string> Lines() const;
  // Lines holding every one of the fragments.
  int Count(std::initializer_list<std::string_view> parts) const;
  void Clear();

 private:
  util::Logger logger_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
