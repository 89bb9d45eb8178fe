// A job run on a detached POSIX thread of its own, with no name, priority or
// watchdog watch: the owner may give the job up at any moment, running or
// not, and whichever of the owner and the thread lets go last destroys the
// thread object (and the job, when it owns it).
//
// The object is always made with new and destroyed only here: by the last
// ending thread once the owner has let go, or by AsyncDelete when no thread
// runs. Giving up never interrupts the work; it sets the exit request, which
// the work polls with ThreadMustExit, and a thread that has not begun its
// work yet skips it.
#pragma once

#include <pthread.h>

#include "zlb/log/report.h"
#include "zlb/os/mutex.h"

namespace zt::qnv::utils {

template <class T>
class Thread {
 public:
  using Main = void (T::*)(Thread<T>&);

  Thread(T* job, Main threadMain, bool ownsJob) : ownsJob_(ownsJob), job_(job), threadMain_(threadMain) {}
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts one thread that runs the work; false (after an assertion report)
  // without a job or work, or when the thread cannot be created.
  bool StartNewThread() {
    if (!ZT_ASSERT(job_ != nullptr && threadMain_ != nullptr)) return false;
    zlb::os::mutex_guard g(lock_);
    pthread_t id;
    if (!ZT_ASSERT(pthread_create(&id, nullptr, &Thread::StaticStartThreadMainDefault, this) == 0)) return false;
    // Counted before the new thread can take the lock to count itself out.
    ++running_;
    pthread_detach(id);
    return true;
  }

  bool ThreadMustExit() const {
    zlb::os::mutex_guard g(lock_);
    return mustExit_;
  }

  void RequestAllThreadsToExit() {
    zlb::os::mutex_guard g(lock_);
    mustExit_ = true;
  }

  // The owner lets go; it must not touch the object afterwards.
  void AsyncDelete() {
    RequestAllThreadsToExit();
    DetachCommon();
  }

  void DetachCommon() {
    bool destroy = false;
    {
      zlb::os::mutex_guard g(lock_);
      if (!ZT_ASSERT(!detached_)) return;
      detached_ = true;
      destroy = running_ == 0;
    }
    // Never while the lock is held: it goes with the object.
    if (destroy) delete this;
  }

  // Started threads that have not finished.
  int Running() const {
    zlb::os::mutex_guard g(lock_);
    return running_;
  }

  // The object's lock, which the job and its owner may use for what they
  // share; held only briefly.
  zlb::os::mutex& Lock() const { return lock_; }

 private:
  ~Thread() {
    ZT_ASSERT(detached_);
    if (ownsJob_) delete job_;
  }

  static void* StaticStartThreadMainDefault(void* object) {
    auto* self = static_cast<Thread*>(object);
    if (!ZT_ASSERT(self != nullptr && self->threadMain_ != nullptr)) return nullptr;
    StaticStartFunctionHelper(self, self->threadMain_);
    return nullptr;
  }

  static void StaticStartFunctionHelper(Thread* self, Main threadMain) {
    if (!self->ThreadMustExit()) (self->job_->*threadMain)(*self);
    bool destroy = false;
    {
      zlb::os::mutex_guard g(self->lock_);
      if (ZT_ASSERT(self->running_ > 0)) --self->running_;
      destroy = self->running_ == 0 && self->detached_;
    }
    if (destroy) delete self;
  }

  const bool ownsJob_;
  T* const job_;
  const Main threadMain_;
  mutable zlb::os::mutex lock_{false};
  int running_ = 0;
  bool mustExit_ = false;
  bool detached_ = false;
};

}  // namespace zt::qnv::utils
