// A unit root per test and a datagram receiver under it.
#include "platform/testing/temp-root.h"

#include "platform/processes.h"
#include "platform/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zt::platform::testing {

namespace {

std::string proc_file(const std::string& pid, const char* name) {
  std::string out;
  int fd = ::open(("/proc/" + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char block[4096];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The pids of the live processes started under the root: those whose
// environment holds ZT_ROOT=root (every program the unit or its test starts
// inherits it) or whose command line names a file under it. The calling
// process is never one of them.
std::vector<int> processes_under(const std::string& root) {
  std::vector<int> out;
  const std::string entry = "ZT_ROOT=" + root;
  const std::string inside = root + "/";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const int self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const int pid = std::atoi(e->d_name);
    if (pid == self) continue;
    // Zombies and kernel threads have no command line.
    const std::string line = command_line_text(proc_file(e->d_name, "cmdline"));
    if (line.empty()) continue;
    if (line.find(inside) != std::string::npos || environment_holds(proc_file(e->d_name, "environ"), entry))
      out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Whether the process has ended: gone, or a zombie (which the host's first
// process may be slow to reap, or never reap).
bool ended(int pid) {
  const std::string stat = proc_file(std::to_string(pid), "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

}  // namespace

void end_processes_under(const std::string& root) {
  // A dying shell may still start a program: look again until none is left.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::vector<int> left = processes_under(root); !left.empty(); left = processes_under(root)) {
    for (int pid : left) ::kill(pid, SIGKILL);
    for (int pid : left)
      while (!ended(pid) && std::chrono::steady_clock::now() < until) ::poll(nullptr, 0, 1);
    if (std::chrono::steady_clock::now() > until) break;
  }
}

temp_root::temp_root() {
  if (const char* p = std::getenv("ZT_ROOT")) previous_ = p;
  std::string base = "/tmp";
  if (const char* t = std::getenv("ZT_TEST_TMP"); t && *t) {
    base = t;
    std::filesystem::create_directories(base);
  }
  std::string pattern = base + "/root-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("temp_root: mkdtemp failed");
  path_ = pattern;
  setenv("ZT_ROOT", path_.c_str(), 1);
}

temp_root::~temp_root() {
  end_processes_under(path_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (previous_)
    setenv("ZT_ROOT", previous_->c_str(), 1);
  else
    unsetenv("ZT_ROOT");
}

std::string temp_root::operator()(const std::string& unit_path) const {
  return path_ + (unit_path.empty() || unit_path[0] != '/' ? "/" : "") + unit_path;
}

void temp_root::write(const std::string& unit_path, const std::string& content) const {
  std::filesystem::path p((*this)(unit_path));
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string temp_root::read(const std::string& unit_path) const {
  std::ifstream in((*this)(unit_path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

datagram_sink::datagram_sink(const std::string& unit_path) : path_(zt::platform::unit_path(unit_path)) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  unlink(path_.c_str());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd_ < 0 || path_.size() >= sizeof(addr.sun_path))
    throw std::runtime_error("datagram_sink: bad socket or path " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error("datagram_sink: bind " + path_ + ": " + strerror(errno));
}

datagram_sink::~datagram_sink() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::optional<std::string> datagram_sink::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof(buf), 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace zt::platform::testing
