// Mutexes and a condition variable that clang's thread-safety analysis
// understands. All are safe for concurrent use, like the std types they wrap.
#ifndef AUTHSYNC_COMMON_MUTEX_H_
#define AUTHSYNC_COMMON_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/thread_annotations.h"

namespace authsync {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the calling thread holds this mutex.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A Mutex that can also be waited for with a time limit. Locking and
// unlocking cost what a Mutex's do.
class CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Takes the mutex when it can within `timeout`; returns whether it did.
  // Tries again every millisecond, timed on the steady clock: a deadline on
  // the system clock would wait longer by as much as the wall clock is set
  // back meanwhile, and the thread sanitizer does not understand the steady
  // clock's pthread_mutex_clocklock. Only readers that give up after a
  // while (the status endpoint's) wait this way.
  bool tryLockFor(std::chrono::nanoseconds timeout) TRY_ACQUIRE(true) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (mu_.try_lock()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Tells the analysis that the calling thread holds this mutex.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::timed_mutex mu_;
};

// Holds a Mutex or a TimedMutex for the life of the scope.
template <class Lockable>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Lockable* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~MutexLock() RELEASE() { mu_->unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Lockable* const mu_;
};

// A condition variable for a Mutex that the caller names at every wait and
// holds while it waits, as Abseil's CondVar::Wait(Mutex*) does, so that the
// analysis checks the caller's own mutex. Every wait on one CondVar uses the
// same mutex.
//
//   MutexLock lock(&mu_);
//   while (!ready_) ready_cv_.wait(&mu_);
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // REQUIRES: *mu held. Releases it while blocked.
  void wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // REQUIRES: *mu held. Returns false when the deadline passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const bool signalled =
        cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  // REQUIRES: *mu held. Waits until `ready()`, called with *mu held, is
  // true, or `stop` is requested; returns ready(). (The library's own wait
  // with a stop token: a stop wakes it without taking *mu.)
  template <class Ready>
  bool wait(Mutex* mu, std::stop_token stop, Ready ready) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const bool result = cv_.wait(lock, stop, std::move(ready));
    lock.release();
    return result;
  }
  void signal() { cv_.notify_one(); }
  void signalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_MUTEX_H_
