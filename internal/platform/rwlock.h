// A reader/writer lock that lets a waiting writer in before new readers.
// std::shared_mutex (glibc's default rwlock) prefers readers: with readers
// that overlap without pause, a writer waits for ever. Not recursive: a
// thread must not take the read side twice.
#pragma once

#include <pthread.h>

namespace platform {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex();
  ~WriterPreferringMutex();
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace platform
