/*
 * Keeps a logger's JSON lines in memory. The output callback appends each line under mu_, and
 * Lines, Count and Clear use the same lock, so logging threads and the test may overlap.
 */
#include "testing/support/logcapture.h"

#include <memory>

namespace testsupport {

LogCapture::LogCapture()
    : logger_(std::make_shared<util::LogOutput>(
          [this](std::string_view l) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(l);
          },
          util::LogOutput::Format::Json)) {}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int LogCapture::Count(std::initializer_list<std::string_view> parts) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) {
    bool all = true;
    // A line counts only when it holds every fragment, so an empty list counts every line.
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace testsupport
