/*
 * Scales a byte count by powers of 1000, up to EB at most, and rounds half up to one decimal.
 */
#include "internal/caches/humanize.h"

#include <cmath>

#include <fmt/format.h>

namespace caches {

std::string HumanBytes(uint64_t size) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (size < 10) return fmt::format("{} B", size);
  int e = 0;
  double div = 1;
  while (e + 1 < int(std::size(kUnits)) && double(size) >= div * 1000) {
    div *= 1000;
    e++;
  }
  // 4096 gives 40.96 + 0.5 = 41.46, floor 41, so "4.1 kB"; 9950 gives exactly 10.0, which is
  // printed as "10 kB".
  double val = std::floor(double(size) / div * 10 + 0.5) / 10;
  if (val < 10) return fmt::format("{:.1f} {}", val, kUnits[e]);
  return fmt::format("{:.0f} {}", val, kUnits[e]);
}

}  // namespace caches
