// Loopback peers for the tests: plain sockets and socat.
#include "zlb/tcpip/testing/peers.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Supplies both ends of loopback TCP connections, child programs driven through pipes, and a
// capture of standard output. A separate part moves the caller into network and mount namespaces
// of its own, where it can add devices and hide name-service files without touching the host. That
// move must come before sockets are opened or threads started that should share it, since a socket
// stays in the namespace it was created in and unshare acts on the calling thread. The last part
// reads /proc to tell when a thread of this process has blocked, so a test can time its next step
// by that.
extern char** environ;

namespace zlb::tcpip::testing {

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty text, not an error.
std::string file_text(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The host's name-service switch with host names from files only.
std::string files_only(const std::string& nsswitch) {
  std::istringstream in(nsswitch);
  std::string out;
  // Drops the existing hosts line and appends one of its own: "passwd: files\nhosts: dns\n"
  // becomes "passwd: files\nhosts: files\n". The other databases keep their settings.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("hosts:", 0) != 0) out += line + "\n";
  return out + "hosts: files\n";
}

// Covers target, when it exists, with a file holding text.
bool cover(const char* target, const std::string& text, const std::string& dir, int n) {
  // A missing target counts as success: there is nothing to hide, as on a host without nscd.
  if (::access(target, F_OK) != 0) return true;
  const std::string source = dir + "/" + std::to_string(n);
  {
    std::ofstream out(source);
    out << text;
    if (!out.flush()) return false;
  }
  // The bind mount holds on to the file itself, so its name can go at once, which leaves the
  // directory empty for the caller's rmdir.
  bool done = ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
  ::unlink(source.c_str());
  return done;
}

// Host names resolve only from the tests' own hosts file: in a mount
// namespace of the process's own, the host's name-service files are covered
// (the switch, the hosts file, nscd's socket), so no look-up asks the host's
// resolver, whatever it would answer.
bool enter_private_names() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Nothing mounted here reaches the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char dir[] = "/tmp/zt-names-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return false;
  bool ok = cover("/etc/nsswitch.conf", files_only(file_text("/etc/nsswitch.conf")), dir, 0) &&
            cover("/etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n", dir, 1) &&
            cover("/run/nscd/socket", "", dir, 2) && cover("/var/run/nscd/socket", "", dir, 3);
  ::rmdir(dir);
  return ok;
}

bool enter_private_loopback() {
  // A network namespace alone needs privilege. Without it, a user namespace made along with it
  // grants the capabilities that the interface and mount calls below rely on; the kernel refuses
  // that one to a process that already has several threads.
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A new network namespace starts with its loopback device down. The current flags are read first
  // so that adding IFF_UP leaves the others as they were; the socket serves only as a handle for
  // the ioctls.
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up && enter_private_names();
}

// Runs a program with its argument vector; true when it exits with 0.
bool run(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] has to be a full path, as in "/sbin/ip".
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A failed write is not reported; the caller notices only by the missing effect.
void write_setting(const std::string& path, const char* value) { std::ofstream(path) << value; }

// Whether the device has a link-local IPv6 address past duplicate detection.
bool has_link_local(const std::string& device) {
  std::ifstream in("/proc/self/net/if_inet6");
  std::string address, index, prefix, scope, flags, name;
  // Scope and flags are hexadecimal text. Scope 20 is link-local; flags 80 pass, while c0 still
  // contain the tentative bit 40 and do not.
  while (in >> address >> index >> prefix >> scope >> flags >> name) {
    constexpr unsigned long TENTATIVE = 0x40;
    if (name == device && scope == "20" && (std::stoul(flags, nullptr, 16) & TENTATIVE) == 0) return true;
  }
  return false;
}

}  // namespace

bool private_loopback() {
  // The static runs the set-up once, even with concurrent callers, and a failure is remembered as
  // well: later calls return false without another try.
  static const bool ok = enter_private_loopback();
  return ok;
}

bool only_ipv6_link_local(const char* device) {
  if (!private_loopback()) return false;
  // The other end of the veth pair is named after the device, so "zt0" gets "zt0p". Linux allows
  // 15 characters in an interface name, which leaves 14 for the device.
  const std::string peer = std::string(device) + "p";
  const std::string conf = std::string("/proc/sys/net/ipv6/conf/") + device;
  if (::access(conf.c_str(), F_OK) != 0 &&
      !run({"/sbin/ip", "link", "add", device, "type", "veth", "peer", "name", peer.c_str()}))
    return false;
  // Both ends must be up: a veth device has no carrier while its partner is down. A pair left by
  // an earlier call is used again.
  for (const std::string& d : {std::string(device), peer}) {
    const std::string c = "/proc/sys/net/ipv6/conf/" + d;
    write_setting(c + "/disable_ipv6", "0");
    // No duplicate detection: the address is usable once the link is.
    write_setting(c + "/accept_dad", "0");
    if (!run({"/sbin/ip", "link", "set", d.c_str(), "up"})) return false;
  }
  for (int i = 0; i < 10000; ++i) {
    if (has_link_local(device)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

unsigned short local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

plain_listener::plain_listener(int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("listener socket");
  // Inherited by accepted connections: a small window fills quickly.
  if (receive_buffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // Port 0 lets the kernel pick a free port, which local_port then reads back.
  sockaddr_in a = loopback(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
    throw std::runtime_error("listener bind");
  port_ = local_port(fd_);
}

plain_listener::~plain_listener() { ::close(fd_); }

// Gives -1 on a time-out or failure; otherwise the caller owns the descriptor and closes it.
int plain_listener::accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int plain_connect(unsigned short port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  // The deadline covers the whole call, so a peer that trickles bytes cannot extend it. End of
  // stream, an error and the time-out all return what has arrived so far.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, n);
  }
  return text;
}

child::child(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the program, while the copies made by dup2
  // on 0 and 1 stay open. Otherwise the program would hold its own input open and never see it
  // end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

child::~child() {
  close_input();
  // A zero wait collects a program that has already ended. One still running is killed and then
  // waited for, so that no zombie stays behind.
  if (pid_ > 0 && wait(std::chrono::milliseconds(0)) < 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (out_ >= 0) ::close(out_);
}

void child::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Returns the exit status, or 128 plus the signal number, so 137 after SIGKILL (9). A result of -1
// means still running at the time-out, or nothing left to collect.
int child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once collected, the process id may be given to another process; forgetting it keeps the
      // destructor from signalling a stranger.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

std::string first_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The system call the thread is asleep ('S') in; -1 when it is not asleep.
long asleep_in(pid_t thread) {
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  const std::string stat = first_line_of(task + "/stat");
  // The thread name stands in parentheses and may itself hold spaces or a ')', so only the last
  // one is a sure mark. In "12 (a) b) S 1" the state is two characters after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return -1;
  std::istringstream call(first_line_of(task + "/syscall"));
  long number = -1;
  // The file reads "running" instead of a number if the thread woke after the state was read;
  // extraction then fails and it counts as not asleep.
  if (!(call >> number)) return -1;
  return number;
}

// Asleep in one of the calls that wait for input.
bool waits_for_input(pid_t thread) {
  switch (asleep_in(thread)) {
    case SYS_read:
    case SYS_readv:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_poll:
    case SYS_ppoll:
    case SYS_select:
    case SYS_pselect6:
    case SYS_epoll_wait:
    case SYS_epoll_pwait:
      return true;
    default:
      return false;
  }
}

// Asleep in one of the calls that wait for room to write (the sockets'
// own writes wait for it in poll).
bool waits_for_output(pid_t thread) {
  switch (asleep_in(thread)) {
    case SYS_write:
    case SYS_writev:
    case SYS_sendto:
    case SYS_sendmsg:
    case SYS_poll:
    case SYS_ppoll:
      return true;
    default:
      return false;
  }
}

bool wait_until_thread(bool (*state)(pid_t), pid_t thread, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The state is tested before the time, so even a zero limit gets one look.
  while (!state(thread)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

stdout_pipe::stdout_pipe() {
  // Text buffered earlier must reach the real standard output before descriptor 1 is switched to
  // the pipe.
  std::cout.flush();
  if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
  saved_ = ::dup(1);
  ::dup2(fds_[1], 1);
}

stdout_pipe::~stdout_pipe() {
  // Flushed while descriptor 1 is still the pipe, so captured text does not spill onto the
  // restored output.
  std::cout.flush();
  ::dup2(saved_, 1);
  ::close(saved_);
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void stdout_pipe::read_some(int wait_ms) {
  pollfd p{fds_[0], POLLIN, 0};
  if (::poll(&p, 1, wait_ms) != 1) return;
  char buf[512];
  ssize_t n = ::read(fds_[0], buf, sizeof buf);
  if (n > 0) text_.append(buf, static_cast<std::size_t>(n));
}

// Returns everything captured so far, found or not, so the caller must check. Text from earlier
// calls is kept and can satisfy the search at once.
std::string stdout_pipe::wait_for(const std::string& wanted, std::chrono::milliseconds limit) {
  std::cout.flush();
  auto until = std::chrono::steady_clock::now() + limit;
  while (text_.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < until) read_some(50);
  return text_;
}

std::string stdout_pipe::text() {
  std::cout.flush();
  // Starting one above the size forces a first pass; reading stops once a pass adds nothing. With
  // 600 bytes waiting, the size goes 0, 512, 600, 600.
  for (std::size_t before = text_.size() + 1; before != text_.size();) {
    before = text_.size();
    read_some(0);
  }
  return text_;
}

// The kernel's thread id, which names the directories under /proc/self/task; a pthread_t would not
// do.
pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool wait_asleep(pid_t thread, std::chrono::milliseconds limit) {
  return wait_until_thread(waits_for_input, thread, limit);
}

bool wait_asleep_writing(pid_t thread, std::chrono::milliseconds limit) {
  return wait_until_thread(waits_for_output, thread, limit);
}

}  // namespace zlb::tcpip::testing
