// Named threads and the process-wide thread registry. A thread<T> runs one
// member function of an object in a detached system thread with a name, a
// priority (library scale 0..255, recorded only unless real-time threading
// is on) and a stack size; observers (thread_handle) find a registered
// thread by its identity and are told when it ends.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <string>
#include <vector>

#include "zlb/os/error.h"
#include "zlb/os/mutex.h"

namespace zlb::os {

enum thread_states : int {
  dormant = 0,   // constructed, never started
  ready = 1,     // system thread created, its function not yet begun
  active = 2,    // running its member function
  detached = 3,  // ended normally or by erase
  uhexcept = 4,  // ended because an exception escaped its member function
};

// The state's name padded to eight characters; "bad state" for others.
const char* thread_state_name(int state);

// The identity a record has while no system thread belongs to it.
constexpr unsigned long no_thread = static_cast<unsigned long>(-1);

class thread_handle;

// The record of one thread: state, parameters and system identity.
class thread_os_iface {
 public:
  thread_os_iface();
  thread_os_iface(const std::string& name, int priority, int stack, unsigned int flags);
  // Tells and forgets the attached handles, then ends a running thread.
  virtual ~thread_os_iface();
  thread_os_iface(const thread_os_iface&) = delete;
  thread_os_iface& operator=(const thread_os_iface&) = delete;

  // Runs in the new system thread.
  virtual void dispatch() = 0;

  // Starts (or restarts) the thread with these parameters; throws
  // zlb::os::error when it cannot.
  void insert(const std::string& name, int priority, int stack, unsigned int flags);
  // Starts (or restarts) the thread with the stored parameters.
  void insert();
  // Ends a ready or active thread with state s (detached or uhexcept).
  // Called by the thread itself it does not return; called by another
  // thread it requests cancellation, which takes effect at the thread's
  // next cancellation point. Otherwise nothing changes.
  void erase(thread_states s);
  void erase() { erase(detached); }

  // Applies p to the running thread under the real-time policy and returns
  // the previous priority; a record without a system thread only keeps it.
  int set_priority(int p);

  void signal_restarting();
  void signal_erasing();
  // Attach or detach a handle; the caller holds thread_registry_lock().
  void insert(thread_handle& h);
  void remove(thread_handle& h);

  thread_states state() const { return state_.load(); }
  std::string name() const;
  int priority() const { return priority_.load(); }
  int requested_priority() const { return requested_priority_.load(); }
  int stack() const { return stack_.load(); }
  unsigned int flags() const { return flags_; }
  unsigned long id() const { return id_.load(); }

 protected:
  // First step of dispatch: ready becomes active. False when the record
  // was erased before its thread got this far; dispatch then returns.
  bool begin_dispatch();

 private:
  friend void* thread_entry(void* record);
  friend void thread_remove(thread_os_iface& t);
  friend class thread_handle;

  void trace_erasing(thread_states s) const;

  // Serialises insert, erase and set_priority of this record.
  mutable mutex guard_;
  std::atomic<thread_states> state_{dormant};
  std::string name_;  // written under guard_ while no thread runs
  std::atomic<int> priority_{0};
  std::atomic<int> requested_priority_{0};
  std::atomic<int> stack_{0};
  unsigned int flags_ = 0;
  std::atomic<unsigned long> id_{no_thread};
  std::vector<thread_handle*> handles_;  // guarded by the registry lock
};

// A thread running `function` on `object`. Neither is owned: the owner keeps
// the object, and this record, alive while the thread runs.
template <class T>
class thread : public thread_os_iface {
 public:
  thread() = default;

  void insert(const std::string& name, T& object, void (T::*function)(), int priority, int stack,
              unsigned int flags) {
    // A thread that is starting or running keeps its function; the base
    // then refuses the insert.
    thread_states s = state();
    if (s != ready && s != active) {
      object_ = &object;
      function_ = function;
    }
    thread_os_iface::insert(name, priority, stack, flags);
  }
  using thread_os_iface::insert;

  // The null-reference check is off here: the cancellation unwind has no
  // C++ object, so its catch clause binds a reference to nothing.
  __attribute__((no_sanitize("null"))) void dispatch() override {
    if (!begin_dispatch()) return;
    bool escaped = false;
    if (object_ != nullptr && function_ != nullptr) {
      try {
        (object_->*function_)();
      } catch (abi::__forced_unwind&) {
        // Cancellation unwinds the thread; it must go on unwinding.
        throw;
      } catch (...) {
        escaped = true;
      }
    }
    erase(escaped ? uhexcept : detached);
  }

 private:
  T* object_ = nullptr;
  void (T::*function_)() = nullptr;
};

// An observer of one registered thread.
class thread_handle {
 public:
  // Connects to the calling thread.
  thread_handle();
  // Connects to the registered thread with this identity, if there is one.
  explicit thread_handle(unsigned long id);
  explicit thread_handle(thread_os_iface& t);
  // Connects to the same thread as `other`, which must be connected.
  thread_handle(thread_handle& other);
  thread_handle& operator=(const thread_handle&) = delete;
  virtual ~thread_handle();

  // Told, with the registry lock held, when the thread restarts or ends.
  virtual void restarting() {}
  virtual void erasing() {}

  void connect(unsigned long id);
  void disconnect();
  // Forgets the record without detaching from it.
  void flush() { record_.store(nullptr); }
  // Throws thread_handle_error ("thread_handle::connected", "NOT CONNECTED")
  // when not connected.
  void connected() const;
  bool is_connected() const { return record_.load() != nullptr; }
  thread_os_iface* operator->() const;

 private:
  friend class thread_os_iface;
  friend void thread_remove(thread_os_iface& t);

  std::atomic<thread_os_iface*> record_{nullptr};
};

class thread_handle_error {
 public:
  thread_handle_error(std::string where, std::string what, unsigned long id)
      : where_(std::move(where)), what_(std::move(what)), id_(id) {}
  const std::string& where() const { return where_; }
  const std::string& what() const { return what_; }
  // The thread that raised it.
  unsigned long id() const { return id_; }

 private:
  std::string where_;
  std::string what_;
  unsigned long id_;
};

// Threads created so far.
extern std::atomic<unsigned int> thread_created;
// Bytes of stack granted to all threads ever created.
unsigned long thread_stack_total();
// The least stack any thread is given. The requested sizes were chosen for a
// 32-bit unit; 64-bit frames, exception unwinding and the C++ streams need
// several times more, and the sanitizers' run-time more again.
extern const unsigned long thread_stack_minimum;
// The stack a thread asking for `stack` bytes is given: 2048 bytes more,
// at least thread_stack_minimum.
unsigned long thread_stack_granted(int stack);

// The registry lock, guarding the registry and every record's handles.
mutex& thread_registry_lock();
void thread_insert(thread_os_iface& t);
void thread_remove(thread_os_iface& t);
// Whether the record is in the registry now.
bool thread_registered(const thread_os_iface& t);

// Poll every period_us, at most count times, while the thread has not yet
// started (started) or not yet ended (erased); period 0 only tests.
bool thread_started(thread_os_iface& t, unsigned long period_us, unsigned int count);
bool thread_erased(thread_os_iface& t, unsigned long period_us, unsigned int count);

unsigned long thread_self();
// The identity as eight or more lower-case hexadecimal digits.
std::string thread_id_text(unsigned long id);
// Applies p to the calling thread under the real-time policy; returns 0.
int thread_adjust_self_priority(int p);

// Real-time scheduling of new threads; off unless switched on.
void enable_realtime_threading();
void disable_realtime_threading();
void print_backtrace();

// Library priority (0..255) to the system's real-time scale (0..36), and back.
int standard_to_posix(int p);
int posix_to_standard(int q);

}  // namespace zlb::os
