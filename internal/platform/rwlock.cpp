/*
 * Wraps a glibc pthread rwlock that is set to prefer writers, under the method names
 * std::unique_lock and std::shared_lock call. Check panics on any non-zero code from a blocking
 * call or an unlock. The try_ variants report a busy lock as false instead.
 */
#include "internal/platform/rwlock.h"

#include "core/panic.h"

namespace platform {

namespace {
void Check(int rc, const char* op) {
  if (rc != 0) util::Panicf("pthread_rwlock_{}: error {}", op, rc);
}
}  // namespace

WriterPreferringMutex::WriterPreferringMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "attr_init");
  // A _np call is specific to glibc. The non-recursive writer preference means a thread that takes
  // the read side again while a writer waits would deadlock.
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP), "attr_setkind");
  Check(pthread_rwlock_init(&rw_, &attr), "init");
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringMutex::~WriterPreferringMutex() { pthread_rwlock_destroy(&rw_); }

void WriterPreferringMutex::lock() { Check(pthread_rwlock_wrlock(&rw_), "wrlock"); }
bool WriterPreferringMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void WriterPreferringMutex::unlock() { Check(pthread_rwlock_unlock(&rw_), "unlock"); }

void WriterPreferringMutex::lock_shared() { Check(pthread_rwlock_rdlock(&rw_), "rdlock"); }
bool WriterPreferringMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void WriterPreferringMutex::unlock_shared() { Check(pthread_rwlock_unlock(&rw_), "unlock"); }

}  // namespace platform
