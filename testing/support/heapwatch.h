// The most heap memory a stretch of code held at once, beyond what was held
// when the watch began: every allocation and free of the process counts,
// on any thread. It needs AddressSanitizer's allocator hooks (the test
// build); elsewhere Available() is false and the peak reads 0.
#pragma once

#include <cstdint>

namespace testsupport {

class HeapWatch {
 public:
  // Starts watching; one watch at a time.
  HeapWatch();
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  static bool Available();
  // Bytes, the most held at once since the watch began.
  int64_t Peak() const;
  // Bytes held now beyond what was held when the watch began.
  int64_t Held() const;
};

}  // namespace testsupport
