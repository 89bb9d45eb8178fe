// Outside commands run through the system shell ("/bin/sh" "-c"), their
// standard streams on /dev/null: either waited for (unmanaged) or left running
// for the process-wide manager "pmon" to reap (managed).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <vector>

#include <semaphore.h>

#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"

namespace zlb::os {

class process {
 public:
  // A managed process registers with the manager, which is created with the
  // first one.
  explicit process(bool managed);
  // Unregisters a managed process; a child still running is not signalled.
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // Runs the command. Unmanaged: returns once it has ended. Managed: returns
  // once it has started. False when already running or when no child can be
  // created; a shell that cannot be executed counts as a run with retval 127.
  // With new_group the child leads a process group of its own.
  bool start(char const* command, bool new_group);
  // SIGTERM (terminate) or SIGKILL to a running child.
  void stop(bool terminate);
  // Records the end of the child from its wait status.
  void died(int status);

  // 0 not running, 1 running (only a managed process is ever left running).
  int get_state() const { return state_.load(); }
  // The child's pid while running, 0 otherwise.
  int get_pid() const { return pid_.load(); }
  // The pid of the last child started, also after it ended: the leader of
  // its process group when it was started with new_group.
  int get_last_pid() const { return last_pid_.load(); }
  // The exit code (0..255) of the last run, -1 when it ended another way.
  int get_retval() const { return retval_.load(); }

 private:
  mutex lock_;  // held for a whole unmanaged run
  // Written under lock_; read without it (the manager matches pids without
  // waiting for a process that is busy starting).
  std::atomic<int> state_{0};
  std::atomic<int> pid_{0};
  std::atomic<int> last_pid_{0};
  std::atomic<int> retval_{0};
  const bool managed_;
};

// Reaps the managed children: the thread "pmon", woken by SIGCHLD.
class process_manager {
 public:
  process_manager();
  process_manager(const process_manager&) = delete;
  process_manager& operator=(const process_manager&) = delete;

  void add_process(process& p);
  void remove_process(process& p);
  // Wakes the thread to look for ended children. Safe in a signal handler.
  void event();
  // The thread body.
  void monitor();

 private:
  // Called with the process lock held.
  void reap();

  std::vector<process*> processes_;  // not owned, in registration order
  // A condition cannot be signalled from a signal handler; a semaphore can.
  sem_t event_;
  thread<process_manager> thread_;
};

// The SIGCHLD handler while a manager exists: wakes it.
void child_handler(int);

// Guards the creation of the manager and its list.
extern mutex& process_lock;
// The one manager, null until the first managed process; never destroyed.
extern std::atomic<process_manager*> p;

}  // namespace zlb::os
