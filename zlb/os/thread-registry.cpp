// The thread registry, the records' handle lists, the handles themselves,
// and polling a record's state.
#include <algorithm>

#include "zlb/os/thread.h"
#include "zlb/os/time.h"

namespace zlb::os {

namespace {

// Built on first use and never destroyed: detached threads may still end,
// and leave the registry, while the process exits.
std::vector<thread_os_iface*>& registry() {
  static auto* list = new std::vector<thread_os_iface*>;
  return *list;
}

}  // namespace

// Guards the registry, each record's handle list and the links between records and handles. A
// handle may call disconnect() from inside erasing(), which takes this lock again on the same
// thread, so the code relies on the holder being able to re-enter it. Where both are held, a
// record's guard is taken before this lock.
mutex& thread_registry_lock() {
  static auto* lock = new mutex(false);
  return *lock;
}

const char* thread_state_name(int state) {
  switch (state) {
    case dormant:
      return " dormant";
    case ready:
      return "   ready";
    case active:
      return "  active";
    case detached:
      return "detached";
    case uhexcept:
      return "uhexcept";
    default:
      return "bad state";
  }
}

thread_os_iface::thread_os_iface() = default;

thread_os_iface::thread_os_iface(const std::string& name, int priority, int stack, unsigned int flags)
    : name_(name), priority_(priority), requested_priority_(priority), stack_(stack), flags_(flags) {}

thread_os_iface::~thread_os_iface() {
  {
    // This lock is released before erase() runs, because erase() takes the guard first and this
    // lock second. Swapping the list out means a handle that disconnects when told does not alter
    // the list being walked.
    mutex_guard g(thread_registry_lock());
    std::vector<thread_handle*> told;
    told.swap(handles_);
    for (thread_handle* h : told) {
      h->erasing();
      // Cleared after the call, so erasing() can still reach the record through its handle.
      h->record_.store(nullptr);
    }
  }
  erase();
  // Whatever happened to it, no registry entry outlives the record.
  thread_remove(*this);
}

std::string thread_os_iface::name() const {
  mutex_guard g(guard_);
  return name_;
}

void thread_os_iface::signal_restarting() {
  mutex_guard g(thread_registry_lock());
  // A copy, since a handle may detach itself when told.
  std::vector<thread_handle*> handles = handles_;
  for (thread_handle* h : handles) h->restarting();
}

void thread_os_iface::signal_erasing() {
  mutex_guard g(thread_registry_lock());
  std::vector<thread_handle*> handles = handles_;
  for (thread_handle* h : handles) h->erasing();
}

// The caller holds the registry lock. connect() has already disconnected the handle, so it is not
// listed twice.
void thread_os_iface::insert(thread_handle& h) {
  handles_.push_back(&h);
  h.record_.store(this);
}

void thread_os_iface::remove(thread_handle& h) {
  handles_.erase(std::remove(handles_.begin(), handles_.end(), &h), handles_.end());
  h.record_.store(nullptr);
}

void thread_insert(thread_os_iface& t) {
  mutex_guard g(thread_registry_lock());
  auto& list = registry();
  // The record is listed before its system thread is created, so the new thread can find itself by
  // identity.
  if (std::find(list.begin(), list.end(), &t) == list.end()) list.push_back(&t);
}

// Drops the handles without telling them; erase() calls signal_erasing() first for that. Removing
// an unlisted record does nothing, so the destructor can call this after erase().
void thread_remove(thread_os_iface& t) {
  mutex_guard g(thread_registry_lock());
  for (thread_handle* h : t.handles_) h->record_.store(nullptr);
  t.handles_.clear();
  auto& list = registry();
  list.erase(std::remove(list.begin(), list.end(), &t), list.end());
}

bool thread_registered(const thread_os_iface& t) {
  mutex_guard g(thread_registry_lock());
  auto& list = registry();
  return std::find(list.begin(), list.end(), &t) != list.end();
}

// A zero period or count gives a single look without waiting. The end states count as started,
// since a short thread may pass through active between two polls.
bool thread_started(thread_os_iface& t, unsigned long period_us, unsigned int count) {
  for (unsigned int polls = 0; period_us != 0 && polls < count; ++polls) {
    thread_states s = t.state();
    if (s != dormant && s != ready) break;
    delay(period_us);
  }
  thread_states s = t.state();
  return s == active || s == detached || s == uhexcept;
}

bool thread_erased(thread_os_iface& t, unsigned long period_us, unsigned int count) {
  for (unsigned int polls = 0; period_us != 0 && polls < count; ++polls) {
    thread_states s = t.state();
    if (s != ready && s != active) break;
    delay(period_us);
  }
  // Read afresh, so a change during the last delay still counts. A dormant record counts as
  // erased, also when it never ran.
  thread_states s = t.state();
  return s == dormant || s == detached || s == uhexcept;
}

thread_handle::thread_handle() { connect(thread_self()); }

thread_handle::thread_handle(unsigned long id) { connect(id); }

thread_handle::thread_handle(thread_os_iface& t) { connect(t.id()); }

thread_handle::thread_handle(thread_handle& other) {
  other.connected();
  connect(other->id());
}

thread_handle::~thread_handle() { disconnect(); }

void thread_handle::connect(unsigned long id) {
  disconnect();
  // No thread has the identity of a record without one.
  if (id == no_thread) return;
  mutex_guard g(thread_registry_lock());
  // Entries stay valid during the search because a record's destructor needs this lock to take
  // itself out. With no match the handle stays unconnected.
  for (thread_os_iface* t : registry()) {
    if (t->id() == id) {
      t->insert(*this);
      return;
    }
  }
}

void thread_handle::disconnect() {
  if (record_.load() == nullptr) return;
  mutex_guard g(thread_registry_lock());
  // Read again under the lock: the record may have let go meanwhile.
  if (thread_os_iface* t = record_.load()) t->remove(*this);
}

void thread_handle::connected() const {
  if (record_.load() == nullptr) throw thread_handle_error("thread_handle::connected", "NOT CONNECTED", thread_self());
}

thread_os_iface* thread_handle::operator->() const {
  connected();
  return record_.load();
}

}  // namespace zlb::os
