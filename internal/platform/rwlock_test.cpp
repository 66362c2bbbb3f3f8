/*
 * Four readers take the shared side in 200-microsecond stretches that overlap. After 20 reads, the
 * main thread takes the write side 50 times. It can finish only if a waiting writer goes ahead of
 * new readers.
 */
#include "internal/platform/rwlock.h"

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Readers that always overlap: a writer still gets its turn.
TEST(WriterPreferringMutex, WriterIsNotStarvedByOverlappingReaders) {
  WriterPreferringMutex mu;
  std::atomic<bool> stop = false;
  std::atomic<int> reads = 0;
  int value = 0;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock r(mu);
        reads++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  while (reads < 20) std::this_thread::yield();
  for (int i = 0; i < 50; i++) {
    std::unique_lock w(mu);
    value++;
  }
  stop = true;
  // Clearing the jthreads joins them, which ends once each reader sees stop.
  readers.clear();
  EXPECT_EQ(value, 50);
}

}  // namespace
}  // namespace platform
