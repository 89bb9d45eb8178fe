// Commands on a pseudo-terminal for a shell session.
//
// The child is made with posix_spawn: a new session whose controlling
// terminal is the pseudo-terminal's slave side (opened after setsid, as
// descriptors 0, 1 and 2), every other descriptor closed. The calling session
// thread then forwards keys and output in passes of at most 200 ms until the
// command ends; Ctrl-C becomes SIGINT to the command's process group.
#include "zlb/os/process-in-shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "zlb/command/shell.h"
#include "zlb/os/command-signals.h"
#include "zlb/os/spawn.h"
#include "zlb/os/time.h"

namespace zlb::os {

namespace {

constexpr int PASS_MS = 200;
constexpr int DRAIN_WAIT_MS = 100;
constexpr unsigned long STOP_WAIT_US = 1000000;
// Once the session has ended, a command that outlives this many SIGTERMs
// (one a second) is killed: the session's thread must not wait for ever.
constexpr int TERMS_BEFORE_KILL = 3;
constexpr int CTRL_C = 3;

// The pseudo-terminal pair; closes what is still open.
struct terminal_pair {
  int master = -1;
  int slave = -1;
  char slave_name[128] = {};
  ~terminal_pair() {
    close_master();
    if (slave >= 0) ::close(slave);
  }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
};

bool open_pair(terminal_pair& t) {
  t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t.master < 0) return false;
  if (grantpt(t.master) != 0 || unlockpt(t.master) != 0 ||
      ptsname_r(t.master, t.slave_name, sizeof t.slave_name) != 0)
    return false;
  t.slave = ::open(t.slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  return t.slave >= 0;
}

// 1 ended (reaped), 0 still running, -1 the query failed.
int ended(pid_t pid) {
  int status;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return 1;
  return r == 0 ? 0 : -1;
}

void copy_out(std::ostream& out, const char* data, ssize_t n) {
  out.write(data, n);
  out.flush();
}

}  // namespace

bool process_in_shell(std::ostream& out, zlb::command::shell& session, char const* command,
                      bool allow_interrupt) {
  terminal_pair t;
  if (!open_pair(t)) return false;

  pid_t pid = 0;
  bool interrupted = false;
  {
    command_signals during_command;
    if (spawn_waited_shell(command, t.slave_name, POSIX_SPAWN_SETSID, pid) != 0) return false;
    struct unlist {
      pid_t pid;
      ~unlist() { unlist_waited(pid); }
    } listed{pid};

    fcntl(t.master, F_SETFL, fcntl(t.master, F_GETFL) | O_NONBLOCK);
    bool stopped = false;  // ended by us rather than by itself
    bool reaped = false;
    int terms = 0;
    char buf[100];

    for (;;) {
      int state = ended(pid);
      if (state == 1) {
        reaped = true;
        break;
      }
      if (state < 0 || t.master < 0) {
        stopped = true;
        break;
      }
      if (session.terminated()) {
        kill(-pid, ++terms > TERMS_BEFORE_KILL ? SIGKILL : SIGTERM);
        delay(STOP_WAIT_US);
        continue;
      }
      interrupted = false;
      for (int key; (key = session.check_char()) != -1;) {
        if (allow_interrupt && key == CTRL_C) {
          kill(-pid, SIGINT);
          interrupted = true;
        } else {
          char c = static_cast<char>(key);
          ssize_t w;
          do {
            w = ::write(t.master, &c, 1);
          } while (w < 0 && errno == EINTR);
        }
      }
      pollfd p{t.master, POLLIN, 0};
      int r = ::poll(&p, 1, PASS_MS);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (r > 0 && (p.revents & (POLLERR | POLLNVAL)))) {
        t.close_master();
      } else if (r > 0) {
        ssize_t n = ::read(t.master, buf, sizeof buf);
        if (n <= 0)
          t.close_master();
        else
          copy_out(out, buf, n);
      }
    }

    if (stopped && !reaped) {
      kill(-pid, SIGTERM);
      delay(STOP_WAIT_US);
      if (ended(pid) == 0) {
        kill(-pid, SIGKILL);
        // SIGKILL cannot be refused: reap it now rather than leave a zombie.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }

    if (t.master >= 0) {
      int reads = (interrupted || stopped) ? 9 : 149;
      for (int i = 0; i < reads; ++i) {
        // What the command wrote last may still be on its way through the
        // terminal: give it a moment before taking "nothing" for the end.
        pollfd p{t.master, POLLIN, 0};
        if (::poll(&p, 1, DRAIN_WAIT_MS) <= 0) break;
        ssize_t n = ::read(t.master, buf, sizeof buf);
        if (n <= 0) break;
        copy_out(out, buf, n);
      }
      t.close_master();
    }
  }  // the signal dispositions are back from here on
  // Only when the command ended in the pass that forwarded the Ctrl-C.
  if (interrupted) out << "Terminated by user" << std::endl;
  return true;
}

}  // namespace zlb::os
