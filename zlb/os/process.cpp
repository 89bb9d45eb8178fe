// Child processes through the system shell.
//
// The child is made with posix_spawn, never with a hand-written vfork: the
// child side (descriptors, signal dispositions and mask, process group) is
// done by the C library before it executes the shell.
//
// While a command runs, the signal dispositions are those of
// command-signals.h.
//
// The manager reaps the managed children. It never takes the child of an
// unmanaged run that is being waited for (those pids are listed under the
// spawn lock from the moment they exist), so that run learns its own exit
// status.
#include "zlb/os/process.h"

#include "zlb/os/command-signals.h"
#include "zlb/os/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

extern char** environ;

namespace zlb::os {

// Never destroyed: the manager's thread may use it while the program exits.
mutex& process_lock = *new mutex(false);
std::atomic<process_manager*> p{nullptr};

namespace {

// Guards the making of children and the reaping of ended ones, so that a
// child's pid is known (to its process, or as waited for) before the manager
// can take it. Taken after a process's own mutex, never with the process lock.
mutex& spawn_lock() {
  static auto* m = new mutex(false);
  return *m;
}

// Pids of unmanaged runs being waited for; guarded by the spawn lock.
std::vector<pid_t>& waited_pids() {
  static auto* pids = new std::vector<pid_t>;
  return *pids;
}

// Errors with which posix_spawn reports that the shell could not be
// executed (the child existed); anything else means no child was made.
bool exec_failure(int err) { return err != EAGAIN && err != ENOMEM && err != ENOSYS; }

// Takes an unmanaged child's pid off the list when its run is over.
class unlist_on_exit {
 public:
  explicit unlist_on_exit(pid_t pid) : pid_(pid) {}
  ~unlist_on_exit() { unlist_waited(pid_); }
  unlist_on_exit(const unlist_on_exit&) = delete;
  unlist_on_exit& operator=(const unlist_on_exit&) = delete;

 private:
  pid_t pid_;
};

}  // namespace

int spawn_shell(char const* command, char const* stdio_path, short extra_flags, pid_t& pid) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  if (int err = posix_spawn_file_actions_init(&files)) return err;
  if (int err = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&files);
    return err;
  }
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGCHLD);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags;
  int err = posix_spawn_file_actions_addopen(&files, 0, stdio_path, O_RDWR, 0);
  if (!err) err = posix_spawn_file_actions_adddup2(&files, 0, 1);
  if (!err) err = posix_spawn_file_actions_adddup2(&files, 0, 2);
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&files, 3);
  if (!err) err = posix_spawnattr_setflags(&attr, flags);
  if (!err) err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!err) err = posix_spawnattr_setsigmask(&attr, &none);
  if (!err && (extra_flags & POSIX_SPAWN_SETPGROUP)) err = posix_spawnattr_setpgroup(&attr, 0);
  if (!err) {
    char sh[] = "sh", c[] = "-c";
    char* argv[] = {sh, c, const_cast<char*>(command), nullptr};
    err = posix_spawn(&pid, "/bin/sh", &files, &attr, argv, environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return err;
}

int spawn_waited_shell(char const* command, char const* stdio_path, short extra_flags, pid_t& pid) {
  mutex_guard sl(spawn_lock());
  int err = spawn_shell(command, stdio_path, extra_flags, pid);
  if (err == 0) waited_pids().push_back(pid);
  return err;
}

void unlist_waited(pid_t pid) {
  {
    mutex_guard g(spawn_lock());
    auto& v = waited_pids();
    auto it = std::find(v.begin(), v.end(), pid);
    if (it != v.end()) v.erase(it);
  }
  if (auto* m = p.load()) m->event();
}

process::process(bool managed) : managed_(managed) {
  if (!managed_) return;
  mutex_guard g(process_lock);
  if (p.load() == nullptr) p.store(new process_manager);
  p.load()->add_process(*this);
}

process::~process() {
  if (!managed_) return;
  if (auto* m = p.load()) m->remove_process(*this);
}

bool process::start(char const* command, bool new_group) {
  mutex_guard g(lock_);
  if (state_.load() == 1) return false;
  command_signals during_command;

  pid_t pid = 0;
  int err;
  {
    mutex_guard sl(spawn_lock());
    err = spawn_shell(command, "/dev/null", new_group ? POSIX_SPAWN_SETPGROUP : 0, pid);
    if (err == 0) {
      last_pid_.store(pid);
      if (managed_) {
        pid_.store(pid);
        state_.store(1);
        return true;
      }
      waited_pids().push_back(pid);
    }
  }
  if (err != 0) {
    state_.store(0);
    if (!exec_failure(err)) return false;
    retval_.store(127);  // the shell could not be executed
    return true;
  }

  // Unmanaged: wait here for the end of the command.
  pid_.store(pid);
  state_.store(1);
  {
    unlist_on_exit listed(pid);
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      died(status);
    } else {
      // The end of the child could not be learnt: not a success.
      pid_.store(0);
      state_.store(0);
      retval_.store(-1);
    }
  }
  return true;
}

void process::stop(bool terminate) {
  mutex_guard g(lock_);
  int pid = pid_.load();
  if (state_.load() == 1 && pid > 0) kill(pid, terminate ? SIGTERM : SIGKILL);
}

void process::died(int status) {
  mutex_guard g(lock_);
  pid_.store(0);
  state_.store(0);
  retval_.store(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

process_manager::process_manager() {
  sem_init(&event_, 0, 0);
  thread_.insert("pmon", *this, &process_manager::monitor, 100, 4096, 0);
  install_sigchld_handler(child_handler);
}

void process_manager::add_process(process& proc) {
  mutex_guard g(process_lock);
  processes_.push_back(&proc);
}

void process_manager::remove_process(process& proc) {
  mutex_guard g(process_lock);
  auto it = std::find(processes_.begin(), processes_.end(), &proc);
  if (it != processes_.end()) processes_.erase(it);
}

void process_manager::event() { sem_post(&event_); }

void child_handler(int) {
  int saved = errno;
  if (auto* m = p.load()) m->event();
  errno = saved;
}

void process_manager::monitor() {
  try {
    for (;;) {
      // At most 10 s, in case a SIGCHLD went to a moment when the handler
      // was not installed (a command was running).
      timespec until{};
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_sec += 10;
      while (sem_clockwait(&event_, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
      }
      reap();
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being cancelled: the unwinding must go on
  } catch (...) {
    std::cout << "zlb::os::process_manager: UHE." << std::endl;
    std::cout << "zlb::os::process_manager:: finished." << std::endl;
  }
}

void process_manager::reap() {
  for (;;) {
    pid_t pid;
    int status = 0;
    {
      mutex_guard sl(spawn_lock());
      siginfo_t info{};
      // Look before taking: the first ended child might be an unmanaged run's.
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
      pid = info.si_pid;
      auto& waited = waited_pids();
      if (std::find(waited.begin(), waited.end(), pid) != waited.end()) return;  // its run takes it
      if (waitpid(pid, &status, WNOHANG) != pid) return;
    }
    mutex_guard g(process_lock);
    for (process* proc : processes_) {
      if (proc->get_pid() == pid) {
        proc->died(status);
        break;
      }
    }
  }
}

}  // namespace zlb::os
