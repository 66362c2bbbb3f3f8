/*
 * Counts heap bytes through AddressSanitizer's malloc and free hooks. While armed, the hooks add
 * and subtract sizes in process-wide atomics and keep the highest running total. A HeapWatch
 * zeroes the counts and arms the hooks; its destructor disarms them. Without the sanitizer,
 * install returns false and both counts stay 0.
 */
#include "testing/support/heapwatch.h"

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define MORVANE_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_HEAP_HOOKS 1
#endif
#endif

#ifdef MORVANE_HEAP_HOOKS
// The sanitizers' allocator interface (no header ships with GCC).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace testsupport {

namespace {

std::atomic<bool> armed{false};
std::atomic<int64_t> held{0}, peak{0};

#ifdef MORVANE_HEAP_HOOKS
void onMalloc(const volatile void*, size_t size) {
  if (!armed.load(std::memory_order_relaxed)) return;
  // Peak is raised by compare-exchange, retried until it already holds a value at least as large,
  // so a concurrent allocation never lowers it.
  int64_t now = held.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
  int64_t top = peak.load(std::memory_order_relaxed);
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
}

void onFree(const volatile void* p) {
  if (!armed.load(std::memory_order_relaxed) || !p) return;
  // The free hook gets no size, so it asks the allocator for the block's size. Blocks allocated
  // before arming are subtracted too, which can take Held below zero.
  held.fetch_sub(int64_t(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

bool install() {
  // The function-local static installs the hooks once per process; later calls only report whether
  // that worked.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  return installed;
}
#else
bool install() { return false; }
#endif

}  // namespace

HeapWatch::HeapWatch() {
  held = 0;
  peak = 0;
  armed = install();
}

HeapWatch::~HeapWatch() { armed = false; }

bool HeapWatch::Available() { return install(); }

int64_t HeapWatch::Peak() const { return peak.load(); }

int64_t HeapWatch::Held() const { return held.load(); }

}  // namespace testsupport
