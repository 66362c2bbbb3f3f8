// Shared fixtures of the emails tests: a call context whose log lines the
// test can read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/ctx.h"
#include "internal/util/log.h"

namespace emails::testing {

class LogCapture {
 public:
  LogCapture() {
    logger_ = util::Logger(std::make_shared<util::LogOutput>(
        [this](std::string_view l) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(l);
        },
        util::LogOutput::Format::Json));
  }
  util::Ctx Ctx() const { return util::Ctx().WithLogger(logger_); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding every one of the fragments.
  int Count(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  util::Logger logger_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace emails::testing

#include <cstdlib>
#include <filesystem>

namespace emails::testing {

// A throw-away directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "emails-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace emails::testing
