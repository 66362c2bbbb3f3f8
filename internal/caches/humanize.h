// Byte sizes for people, in decimal units ("4.1 kB", "12 MB").
#pragma once

#include <cstdint>
#include <string>

namespace caches {

// Below 10 bytes "N B"; otherwise the size in the largest unit of 1000 that
// fits, rounded half up to one decimal, shown with that decimal only when
// it is below 10.
std::string HumanBytes(uint64_t size);

}  // namespace caches
