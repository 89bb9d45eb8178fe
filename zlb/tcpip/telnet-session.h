// One telnet client of the command shell: its own thread negotiates the
// options, shows the banner, takes the login and then feeds the client's
// typing to a private copy of the daemon's shell, whose output goes back over
// the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "zlb/command/shell.h"
#include "zlb/command/terminal-in.h"
#include "zlb/os/thread.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/socket.h"
#include "zlb/tcpip/telnet-protocol.h"

namespace zlb::tcpip {

class telnet_session {
 public:
  // Seconds from the connection within which the login must be done,
  // however busy the client keeps it: a client can hold a place for no
  // longer than that without knowing a password.
  static constexpr int LOGIN_SECONDS = 60;

  // Takes over the accepted descriptor fd (closed again should this throw)
  // and starts the session's thread.
  telnet_session(std::string const& name, std::string const& banner, int fd, address const& peer,
                 zlb::command::shell& shell, int priority, int stack, int pipe_size, int idle_limit, bool login,
                 int login_seconds = LOGIN_SECONDS);
  // Closes the session first when that has not been done.
  virtual ~telnet_session();
  telnet_session(telnet_session const&) = delete;
  telnet_session& operator=(telnet_session const&) = delete;

  // Whether the session's thread has ended, normally or by an exception.
  bool is_closed() const;
  // Whether the client has not logged in yet (the shell has not started).
  bool logging_in() const { return logging_in_.load(); }
  address const& peer() const { return peer_; }
  // Closes the connection and waits for the session's thread to end.
  void close();

  // Takes one line out of the login input: the text before the first CR or
  // LF, whose end (CR, LF, CR LF or LF CR) goes with it. Leading NUL bytes
  // of the input and of the line are removed. False, and nothing changed,
  // while no line end has come.
  static bool read_line(std::string& input, std::string& line);

 private:
  enum login_states { negotiating, user_name, password, in_shell };

  void session_thread();
  // True when the session ends with "Finished", false when the client left.
  bool pipe_input();
  void send_config();
  // The banner, then the login prompt or the shell.
  void show_banner();
  // One batch of typing during the login; true when the session is to end.
  bool login(unsigned char const* data, int n);
  void start_shell(zlb::acl::context& ctx);
  // Text through the output stream, sent at once.
  void say(char const* text);
  void send_raw(std::string const& bytes);

  std::string const& banner_;
  address peer_;
  // Declared before everything that may throw while the session is built,
  // so that the descriptor is closed again then.
  socket socket_;
  zlb::command::shell shell_;
  zlb::command::terminal::in input_;
  telnet_protocol protocol_;
  std::unique_ptr<unsigned char[]> buffer_;
  const int size_;
  const int idle_limit_;
  int idle_countdown_;
  const bool login_required_;
  const int priority_;
  const int stack_;

  // The login, touched by the session's thread only.
  login_states state_ = negotiating;
  int tries_;
  int failures_ = 0;
  // When the login time is up (monotonic clock).
  std::chrono::nanoseconds login_deadline_;
  // Read by the server when it counts the logins under way.
  std::atomic<bool> logging_in_{true};
  bool cr_echoed_ = false;
  std::string login_input_;
  std::string user_;

  zlb::os::thread<telnet_session> thread_;
};

}  // namespace zlb::tcpip
