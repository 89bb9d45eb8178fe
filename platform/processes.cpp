// The unit's processes from the host's "/proc": all of them in the unit's own
// PID namespace, else those that run with the unit's root.
#include "platform/processes.h"

#include "platform/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace zt::platform {

namespace {

// Command lines and environments are read whole up to this size; a longer
// one (far past what the unit's programs use) is taken as it was cut.
constexpr std::size_t MAX_PROC_FILE = 1 << 20;

// A file of /proc (whose size the kernel does not report), read to its end.
// False when it cannot be opened: the process is gone or not ours to read.
bool read_proc_file(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char block[4096];
  while (out.size() < MAX_PROC_FILE) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Which processes of /proc are the unit's.
class unit_membership {
 public:
  unit_membership() {
    std::string r = root();
    if (r == "/") {
      all_ = true;  // the unit itself
      return;
    }
    entry_ = "ZT_ROOT=" + r;
    // A PID namespace made for the unit starts its first process with the
    // unit's root; the host's first process has none.
    all_ = started_with_root("1");
  }
  bool of_unit(const char* pid) { return all_ || started_with_root(pid); }

 private:
  bool started_with_root(const char* pid) {
    std::string environment;
    return read_proc_file(std::string("/proc/") + pid + "/environ", environment) &&
           environment_holds(environment, entry_);
  }

  bool all_ = false;
  std::string entry_;
};

// Calls visit(pid, command line) for each process of /proc with a command
// line, until it returns true; the pid it stopped at, 0 at the end, -1 when
// /proc cannot be read. Membership is asked only for lines visit wants.
template <typename Want, typename Visit>
int scan(Want&& want, Visit&& visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  unit_membership unit;
  std::string line;
  int stopped = 0;
  while (dirent* entry = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    if (!read_proc_file(std::string("/proc/") + entry->d_name + "/cmdline", line) || line.empty()) continue;
    line = command_line_text(line);
    if (!want(line) || !unit.of_unit(entry->d_name)) continue;
    int pid = std::atoi(entry->d_name);
    if (visit(pid, line)) {
      stopped = pid;
      break;
    }
  }
  ::closedir(proc);
  return stopped;
}

}  // namespace

std::string command_line_text(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string text(raw);
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

bool environment_holds(std::string_view environment, std::string_view entry) {
  std::size_t pos = 0;
  while (pos < environment.size()) {
    std::size_t end = environment.find('\0', pos);
    if (end == std::string_view::npos) end = environment.size();
    if (environment.substr(pos, end - pos) == entry) return true;
    pos = end + 1;
  }
  return false;
}

bool leading_words_match(std::string_view command_line, std::string_view command) {
  if (command.empty() || command_line.substr(0, command.size()) != command) return false;
  return command_line.size() == command.size() || command_line[command.size()] == ' ' || command.back() == ' ';
}

bool list_unit_processes(std::vector<unit_process>& out) {
  out.clear();
  return scan([](const std::string&) { return true; },
              [&out](int pid, const std::string& line) {
                out.push_back(unit_process{pid, line});
                return false;
              }) == 0;
}

int find_unit_process(std::string_view command) {
  if (command.empty()) return 0;
  return scan([command](const std::string& line) { return leading_words_match(line, command); },
              [](int, const std::string&) { return true; });
}

bool wait_for_process_end(int pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  // A pid descriptor becomes readable when the process ends, whoever its
  // parent is.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    ended = n > 0;
    break;
  }
  ::close(fd);
  return ended;
}

}  // namespace zt::platform
