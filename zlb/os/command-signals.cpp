// Saving and restoring the dispositions around outside commands.
#include "zlb/os/command-signals.h"

#include <signal.h>

#include "zlb/os/mutex.h"
#include "zlb/os/process.h"

namespace zlb::os {

namespace {

struct saved_signals {
  mutex lock{false};
  int users = 0;
  struct sigaction quit {}, intr{}, chld{};
};

// Never destroyed: a command may still run while the program exits.
saved_signals& saved() {
  static auto* s = new saved_signals;
  return *s;
}

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

command_signals::command_signals() {
  auto& s = saved();
  mutex_guard g(s.lock);
  if (s.users++ == 0) {
    sigaction(SIGQUIT, nullptr, &s.quit);
    sigaction(SIGINT, nullptr, &s.intr);
    sigaction(SIGCHLD, nullptr, &s.chld);
    set_handler(SIGQUIT, SIG_IGN);
    set_handler(SIGINT, SIG_IGN);
    set_handler(SIGCHLD, SIG_DFL);
  }
}

command_signals::~command_signals() {
  auto& s = saved();
  mutex_guard g(s.lock);
  if (--s.users == 0) {
    sigaction(SIGQUIT, &s.quit, nullptr);
    sigaction(SIGINT, &s.intr, nullptr);
    sigaction(SIGCHLD, &s.chld, nullptr);
    // A managed child that ended while SIGCHLD was at its default went
    // unnoticed: have the manager look.
    if (auto* m = p.load()) m->event();
  }
}

void install_sigchld_handler(void (*handler)(int)) {
  auto& s = saved();
  mutex_guard g(s.lock);
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  if (s.users > 0)
    s.chld = sa;
  else
    sigaction(SIGCHLD, &sa, nullptr);
}

}  // namespace zlb::os
