// The console session: terminal set-up, banner, login dialogue and the
// feeding of the shell copy's terminal input.
//
// The console's thread reads the terminal in waits of at most one second
// (on the platform clock, so tests can drive it), which also time the idle
// close. Before the shell starts only this thread writes to the output
// stream; while it runs only the shell's thread does, and this thread
// writes its closing lines once that thread has ended. The descriptor is
// marked closed first and closed only after the thread has ended, so the
// thread never reads a number that was meanwhile reused.
#include "zlb/command/console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <thread>

#include "platform/clock.h"
#include "zlb/acl/check-password.h"
#include "zlb/acl/users.h"
#include "zlb/os/time.h"

namespace zlb::command {

namespace {
using namespace std::chrono_literals;

constexpr int LOGIN_TRIES = 3;
// Each refused password makes the next try wait longer: 3 s, 6 s, 9 s.
constexpr unsigned long FAILURE_DELAY_US = 3000000;
// The login of a console that requires none.
constexpr unsigned OPEN_UID = 100;
// Longest user name or password taken; further typing on the line is
// dropped, so the login input stays small whatever arrives.
constexpr std::size_t LOGIN_LINE_MAX = 255;
constexpr unsigned char BACKSPACE = 8;
constexpr int HOST_WAIT_MS = 1000;
// How often a wait on a test's simulated clock looks at it again.
constexpr int SIMULATED_SLICE_MS = 5;
constexpr auto CLOSE_POLL = 10ms;

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// Overwrites a text that held a password before it is let go.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// Characters of the line not yet ended at the close of input.
std::size_t pending_length(std::string const& input) {
  std::size_t const end = input.find_last_of("\r\n");
  return end == std::string::npos ? input.size() : input.size() - end - 1;
}
}  // namespace

bool read_line(std::string& input, std::string& line) {
  if (input.find_first_of("\r\n") == std::string::npos) return false;
  input.erase(0, std::min(input.find_first_not_of('\0'), input.size()));
  std::size_t const end = input.find_first_of("\r\n");
  std::size_t used = 1;
  // CR LF and LF CR are one line end; CR CR or LF LF are two.
  if (end + 1 < input.size() && is_line_end(input[end + 1]) && input[end + 1] != input[end]) used = 2;
  line.assign(input, 0, end);
  input.erase(0, end + used);
  line.erase(0, std::min(line.find_first_not_of('\0'), line.size()));
  return true;
}

console::console(std::string const& name, std::string const& title, int fd, std::ostream& out, shell& sh,
                 int priority, int stack, int size, int idle, bool login)
    : name_(name),
      title_(title),
      shell_(sh),
      fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      out_(&out),
      idle_limit_(idle),
      input_(size, "vt100"),
      buffer_(new unsigned char[static_cast<std::size_t>(std::max(size, 1))]()),
      size_(std::max(size, 1)),
      login_required_(login),
      priority_(priority),
      stack_(stack) {
  int const f = fd_.load();
  if (f < 0 || ::tcgetattr(f, &saved_) != 0) {
    *out_ << name_ << ": cannot get terminal attributes." << std::endl;
    return;  // the console stays idle
  }
  saved_ok_ = true;
  termios raw;
  if (::tcgetattr(f, &raw) != 0) {
    *out_ << name_ << ": cannot get terminal attributes." << std::endl;
  } else {
    raw.c_iflag = IGNBRK;
    raw.c_oflag |= ONOCR;
    raw.c_cflag |= CLOCAL;
    raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | IEXTEN);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 10;
    if (::tcsetattr(f, TCSANOW, &raw) != 0) *out_ << name_ << ": cannot set terminal attributes." << std::endl;
  }
  try {
    thread_.insert(name_, *this, &console::session_thread, priority, stack, 0);
  } catch (...) {
    ::tcsetattr(f, TCSANOW, &saved_);
    ::close(fd_.exchange(-1));
    throw;
  }
}

console::~console() {
  close();
  // Normally ended by the thread itself; not when it left by an exception.
  shell_.terminate(input_);
}

bool console::is_closed() const {
  zlb::os::thread_states const s = thread_.state();
  return s == zlb::os::detached || s == zlb::os::uhexcept;
}

bool console::close_wait(unsigned long n) {
  unsigned long const period = n == 0 ? 500000UL : 1000000UL;
  unsigned int const count = n == 0 ? ~0U : static_cast<unsigned int>(std::min<unsigned long>(n, ~0U));
  bool const started = zlb::os::thread_started(thread_, period, count);
  return started && zlb::os::thread_erased(thread_, period, count);
}

void console::close() {
  int const fd = fd_.exchange(-1);
  if (fd >= 0 && saved_ok_) ::tcsetattr(fd, TCSANOW, &saved_);
  // The loops look at the descriptor at least once a second; the wait is a
  // plain poll of the thread's state, whatever clock a test runs.
  while (!zlb::os::thread_erased(thread_, 0, 0)) std::this_thread::sleep_for(CLOSE_POLL);
  if (fd >= 0) ::close(fd);
}

int console::read_terminal() {
  int const fd = fd_.load();
  if (fd < 0) {
    std::cout << "console: input stream has closed." << std::endl;
    return -1;
  }
  zt::platform::clock& clk = zt::platform::current_clock();
  auto const until = clk.monotonic() + 1s;
  for (;;) {
    pollfd p{fd, POLLIN | POLLRDNORM, 0};
    int const r = ::poll(&p, 1, clk.simulated() ? SIMULATED_SLICE_MS : HOST_WAIT_MS);
    if (r < 0) return errno == EINTR ? 0 : -errno;
    if (r == 0) {
      if (!clk.simulated() || clk.monotonic() >= until || closed()) return 0;
      continue;
    }
    // A hang-up, an error or an invalid descriptor without input to read.
    if ((p.revents & (POLLIN | POLLRDNORM)) == 0) return -EIO;
    ssize_t const n = ::read(fd, buffer_.get(), static_cast<std::size_t>(size_));
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -errno;
    // Readable but nothing to read: the end of the input.
    if (n == 0) return -EIO;
    return static_cast<int>(n);
  }
}

void console::session_thread() {
  int const fd = fd_.load();
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  shell_.redirect(*out_);
  std::ostream& out = *out_;
  out << std::endl
      << title_ << std::endl
      << "Korva command shell, Vortanel" << std::endl
      << std::endl
      << "  Press return to login." << std::endl
      << std::endl;
  out.flush();

  if (login()) {
    shell_.execute(input_, priority_, stack_);
    pipe_input();
  }
  // The shell's thread has ended before this one writes again.
  shell_.terminate(input_);
  out << "Finished" << std::endl;
  out.flush();
}

bool console::login() {
  enum { waiting_for_enter, user_name, password } state = waiting_for_enter;
  std::string input, name, line;
  int tries = LOGIN_TRIES;
  bool cr_echoed = false;
  // The last line ended with a lone CR at the end of the input: an LF
  // arriving first in the next read is the rest of that line end, not an
  // empty line of its own.
  bool lf_belongs = false;
  int failures = 0;
  std::ostream& out = *out_;
  bool result = false;

  while (!closed()) {
    int const n = read_terminal();
    if (n < 0) {
      // Retried, but not at once: a hung-up terminal stays readable.
      zt::platform::clock& clk = zt::platform::current_clock();
      auto const until = clk.monotonic() + 1s;
      while (!closed() && clk.monotonic() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(clk.simulated() ? SIMULATED_SLICE_MS : 100));
      continue;
    }
    if (n == 0) continue;

    // Only the user name is echoed: bytes after its line end are the password's.
    bool echoing = state == user_name;
    for (int i = 0; i < n; ++i) {
      char const c = static_cast<char>(buffer_[i]);
      bool const own_lf = lf_belongs && c == '\n';
      lf_belongs = false;
      if (own_lf) continue;
      if (static_cast<unsigned char>(c) == BACKSPACE) {
        if (!input.empty() && !is_line_end(input.back())) {
          input.back() = '\0';
          input.pop_back();
          if (echoing) out << "\b \b";
        }
        continue;
      }
      bool const printable = std::isprint(static_cast<unsigned char>(c)) != 0;
      if (!printable && !is_line_end(c)) continue;  // DEL and the other controls
      std::size_t const pending = pending_length(input);
      if (printable && pending >= LOGIN_LINE_MAX) continue;
      if (echoing) {
        if (c == '\r') {
          out << std::endl;
          cr_echoed = true;
          if (pending > 0) echoing = false;
        } else if (c == '\n') {
          if (!cr_echoed) out << std::endl;
          cr_echoed = false;
          if (pending > 0) echoing = false;
        } else {
          out << c;
          cr_echoed = false;
        }
      }
      input += c;
    }
    out.flush();

    for (;;) {
      char const last = input.empty() ? '\0' : input.back();
      if (!read_line(input, line)) break;
      // A CR that ended the input alone may have its LF in the next read.
      lf_belongs = input.empty() && last == '\r';
      if (state == waiting_for_enter) {
        if (!login_required_) {
          zlb::acl::context ctx;
          // Without a user 100 the context names nobody and grants nothing.
          zlb::acl::initialise_context(OPEN_UID, ctx);
          shell_.set_auth_context(ctx);
          out << std::endl;
          result = true;
          break;
        }
        out << std::endl << std::endl << "login: ";
        out.flush();
        state = user_name;
      } else if (state == user_name) {
        if (line.empty()) {
          if (--tries == 0) break;
          out << "login: ";
          out.flush();
        } else {
          name = line;
          out << "Password: ";
          out.flush();
          state = password;
        }
      } else {
        out << std::endl;
        std::string service = "console";
        std::string remote;
        zlb::acl::context ctx;
        zlb::acl::auth_responses const answer = zlb::acl::check_password(service, remote, name, line, ctx, true);
        wipe(line);
        if (answer == zlb::acl::auth_accepted) {
          out << std::endl;
          shell_.set_auth_context(ctx);
          result = true;
          break;
        }
        ++failures;
        zlb::os::delay(static_cast<unsigned long>(failures) * FAILURE_DELAY_US);
        out << "Login failed." << std::endl;
        --tries;
        int const fd = fd_.load();
        if (fd >= 0) ::tcflush(fd, TCIFLUSH);
        if (tries == 0) break;
        out << "login: ";
        out.flush();
        state = user_name;
      }
    }
    if (result || tries == 0) break;
  }
  wipe(input);
  wipe(line);
  std::fill(buffer_.get(), buffer_.get() + size_, 0);
  return result;
}

void console::pipe_input() {
  zt::platform::clock& clk = zt::platform::current_clock();
  idle_since_ = clk.monotonic();
  while (!closed()) {
    int const n = read_terminal();
    if (n > 0) {
      idle_since_ = clk.monotonic();
      input_.write(buffer_.get(), n);
      continue;
    }
    if (n < 0) return;
    if (idle_limit_ != 0 && clk.monotonic() - idle_since_ >= std::chrono::seconds(idle_limit_)) {
      shell_.terminate(input_);
      *out_ << std::endl << "Inactive session, closed." << std::endl;
      return;
    }
    if (input_.terminated()) return;  // the shell's session has ended (exit, Ctrl-D)
  }
}

}  // namespace zlb::command
