// A telnet session's thread: option offer, banner, login and the feeding of
// the shell copy.
//
// The thread reads the connection in waits of one second, which drive both
// time-outs: the login's (a deadline from the connection, whatever the
// client sends meanwhile) and the idle close (waits without input before
// and after the login, reset by every batch of input). The login dialogue is written by
// this thread alone; once the shell runs, its own thread writes to the same
// output stream and this thread only flushes it before each read, and writes
// the closing lines.
#include "zlb/tcpip/telnet-session.h"

#include <cxxabi.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "zlb/acl/check-password.h"
#include "zlb/acl/users.h"
#include "zlb/os/pipe-simplex.h"
#include "zlb/os/time.h"

namespace zlb::tcpip {

namespace {

constexpr unsigned long RECEIVE_WAIT_US = 1000000;
constexpr unsigned long CLOSE_POLL_US = 250000;
constexpr int LOGIN_TRIES = 3;
// Each refused password makes the next try wait longer: 3 s, 6 s, 9 s.
constexpr unsigned long FAILURE_DELAY_US = 3000000;
// The login of a session that requires none.
constexpr unsigned GUEST_UID = 100;
// Longest user name or password taken; typing beyond it is dropped, so the
// login input stays small whatever a client sends.
constexpr std::size_t LOGIN_LINE_MAX = 255;
constexpr char const* SHELL_LINE = "Korva command shell, Vortanel";
constexpr char const* THREAD_ERROR = "telnet thread error: error code is 'UHE'\n\r";

// Overwrites a text that held a password before it is let go.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

}  // namespace

telnet_session::telnet_session(std::string const& name, std::string const& banner, int fd, address const& peer,
                               zlb::command::shell& shell, int priority, int stack, int pipe_size, int idle_limit,
                               bool login, int login_seconds)
    : banner_(banner),
      peer_(peer),
      socket_(name, fd, stream),
      shell_(shell),
      input_(pipe_size, "vt100"),
      buffer_(new unsigned char[static_cast<std::size_t>(pipe_size)]()),
      size_(pipe_size),
      idle_limit_(idle_limit),
      idle_countdown_(idle_limit),
      login_required_(login),
      priority_(priority),
      stack_(stack),
      tries_(LOGIN_TRIES),
      login_deadline_(zt::platform::current_clock().monotonic() + std::chrono::seconds(login_seconds)) {
  thread_.insert(name, *this, &telnet_session::session_thread, priority, stack, 0);
}

telnet_session::~telnet_session() { close(); }

bool telnet_session::is_closed() const {
  zlb::os::thread_states s = thread_.state();
  return s == zlb::os::detached || s == zlb::os::uhexcept;
}

void telnet_session::close() {
  // The pending read fails within its slice; a write into a full shell
  // input is woken by the end of that input.
  socket_.close();
  input_.terminate();
  zlb::os::thread_erased(thread_, CLOSE_POLL_US, UINT_MAX);
}

bool telnet_session::read_line(std::string& input, std::string& line) {
  std::size_t lead = input.find_first_not_of('\0');
  if (lead == std::string::npos) lead = input.size();
  std::size_t end = input.find_first_of("\r\n", lead);
  if (end == std::string::npos) return false;
  line.assign(input, lead, end - lead);
  std::size_t next = end + 1;
  if (next < input.size() && is_line_end(input[next]) && input[next] != input[end]) ++next;
  input.erase(0, next);
  line.erase(0, std::min(line.find_first_not_of('\0'), line.size()));
  return true;
}

void telnet_session::session_thread() {
  try {
    socket_.set_recv_timeout(RECEIVE_WAIT_US);
    // What the shell writes is telnet data: a 0xFF in it goes as IAC IAC.
    socket_.set_telnet_data(true);
    shell_.redirect(socket_.output);
    if (pipe_input()) say("Finished\n");
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    try {
      socket_.write(THREAD_ERROR);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The connection has gone as well.
    }
  }
  // Also after an exception: the shell's thread uses this session's input
  // and stream, and must have ended before the session may be deleted.
  shell_.terminate(input_);
  socket_.close();
}

void telnet_session::say(char const* text) { socket_.output << text << std::flush; }

void telnet_session::send_raw(std::string const& bytes) {
  if (!bytes.empty()) socket_.write(bytes.data(), static_cast<int>(bytes.size()));
}

void telnet_session::send_config() {
  socket_.write(telnet_protocol::offer, static_cast<int>(sizeof telnet_protocol::offer));
}

void telnet_session::show_banner() {
  socket_.output << "Connected from " << peer_.get_addr_port_str() << ".\n\n"
                 << banner_ << "\n"
                 << SHELL_LINE << "\n\n"
                 << std::flush;
  if (login_required_) {
    say("login: ");
    state_ = user_name;
    return;
  }
  zlb::acl::context ctx;
  // Without that user the context names nobody and opens no access list.
  zlb::acl::initialise_context(GUEST_UID, ctx);
  start_shell(ctx);
}

void telnet_session::start_shell(zlb::acl::context& ctx) {
  // The login's place is free before the shell shows its prompt: a client
  // that has seen the prompt finds the place free for the next one.
  logging_in_ = false;
  shell_.set_auth_context(ctx);
  shell_.execute(input_, priority_, stack_);
  state_ = in_shell;
}

bool telnet_session::pipe_input() {
  send_config();
  std::string replies;
  for (;;) {
    // The shell has ended (exit, Ctrl-D): whatever the client still sends
    // would never be read.
    if (state_ == in_shell && input_.terminated()) return true;
    if (state_ != in_shell && zt::platform::current_clock().monotonic() >= login_deadline_) return true;
    socket_.output.rdbuf()->pubsync();

    int n;
    try {
      n = socket_.read(buffer_.get(), size_);
    } catch (error const&) {
      return false;  // closed by close() meanwhile
    }
    if (n == 0) return false;
    if (n < 0) {
      if (errno != EAGAIN) return false;
      if (state_ == user_name || state_ == password) continue;
      // A client that does not negotiate still gets its login prompt.
      if (state_ == negotiating) {
        show_banner();
        continue;
      }
      if (idle_limit_ != 0 && --idle_countdown_ <= 0) {
        say("\nInactive session, closed.\n");
        return true;
      }
      continue;
    }

    idle_countdown_ = idle_limit_;
    replies.clear();
    int kept = protocol_.filter(buffer_.get(), n, replies);
    send_raw(replies);
    if (state_ == negotiating) {
      // Only part of a command so far: wait for the rest.
      if (!protocol_.answered() && kept == 0) continue;
      // The client has answered, or is typing already; its typing then
      // belongs to the login.
      show_banner();
    }
    if (kept == 0) continue;

    if (state_ == in_shell) {
      try {
        input_.write(buffer_.get(), kept);
      } catch (zlb::os::pipe::errors) {
        return true;  // the shell ended while its input was full
      }
      continue;
    }
    if (login(buffer_.get(), kept)) return true;
  }
}

bool telnet_session::login(unsigned char const* data, int n) {
  // Only the user name is echoed, up to the line end that completes it;
  // bytes behind it in the batch belong to the password.
  bool echoing = state_ == user_name;
  std::string echo;
  for (int i = 0; i < n; ++i) {
    char c = static_cast<char>(data[i] == 127 ? 8 : data[i]);
    if (c == '\b') {
      if (echoing) cr_echoed_ = false;
      if (!login_input_.empty() && !is_line_end(login_input_.back())) {
        login_input_.pop_back();
        if (echoing) echo += "\b \b";
      }
      continue;
    }
    bool printable = c >= 32 && c <= 126;
    if (!printable && !is_line_end(c)) {
      if (echoing) cr_echoed_ = false;
      continue;
    }
    if (printable) {
      std::size_t start = login_input_.find_last_of("\r\n");
      std::size_t length = start == std::string::npos ? login_input_.size() : login_input_.size() - start - 1;
      if (length >= LOGIN_LINE_MAX) continue;
    }
    if (echoing) {
      if (c == '\r') {
        echo += "\r\n";
        cr_echoed_ = true;
        echoing = false;
      } else if (c == '\n') {
        if (!cr_echoed_) echo += "\r\n";
        cr_echoed_ = false;
        echoing = false;
      } else {
        echo += c;
        cr_echoed_ = false;
      }
    }
    login_input_ += c;
  }
  send_raw(echo);

  for (;;) {
    if (state_ == user_name) {
      std::string name;
      if (!read_line(login_input_, name)) return false;
      if (name.empty()) {
        if (--tries_ <= 0) return true;
        say("login: ");
        continue;
      }
      user_ = name;
      say("Password: ");
      state_ = password;
    }

    std::string secret;
    if (!read_line(login_input_, secret)) return false;
    say("\n");
    std::string service = "Telnet";
    std::string remote = peer_.get_address_str();
    zlb::acl::context ctx;
    zlb::acl::auth_responses answer = zlb::acl::check_password(service, remote, user_, secret, ctx, true);
    wipe(secret);
    if (answer == zlb::acl::auth_accepted) {
      say("\n");
      // What came behind the password is not for the shell.
      wipe(login_input_);
      start_shell(ctx);
      return false;
    }
    ++failures_;
    zlb::os::delay(static_cast<unsigned long>(failures_) * FAILURE_DELAY_US);
    say("Login failed.\n");
    if (--tries_ <= 0) return true;
    say("login: ");
    state_ = user_name;
  }
}

}  // namespace zlb::tcpip
