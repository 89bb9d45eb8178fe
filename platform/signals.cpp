// Signals to init and to all, sent only inside the unit's own namespaces.
#include "platform/signals.h"

#include "platform/host-record.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace zt::platform {

namespace {

// The inode of the kernel's initial PID namespace, fixed for every boot.
constexpr ino_t INITIAL_PID_NAMESPACE = 0xEFFFFFFCU;

int send(const char* whom, pid_t pid, int sig) {
  const char* name = sigabbrev_np(sig);
  host_record(std::string("signal ") + whom + " " + (name ? name : std::to_string(sig)));
  if (!unit_owns_processes()) return 0;
  return ::kill(pid, sig);
}

}  // namespace

bool unit_owns_processes() {
  const char* flag = std::getenv("ZT_UNIT_NAMESPACE");
  if (flag == nullptr || std::string(flag) != "1") return false;
  struct stat st;
  if (::stat("/proc/self/ns/pid", &st) != 0) return false;
  return st.st_ino != INITIAL_PID_NAMESPACE;
}

int signal_init(int sig) { return send("init", 1, sig); }
int signal_all(int sig) { return send("all", -1, sig); }

}  // namespace zt::platform
