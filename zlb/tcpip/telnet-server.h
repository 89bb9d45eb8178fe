// The telnet server of the command shell: a listening TCP server (port 23 of
// every local address unless told otherwise) that gives every client a
// telnet session of its own, and deletes sessions once they have ended.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "zlb/command/shell.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/tcp-server.h"
#include "zlb/tcpip/telnet-session.h"

namespace zlb::tcpip {

class telnet_server : public tcp_server {
 public:
  static constexpr unsigned short TELNET_PORT = 23;
  // Sessions served at once. Each one holds two threads (its own and its
  // shell's) for as long as its client stays, up to a minute and more before
  // a login; without a bound a flood of connections would exhaust the
  // unit's threads and memory. Sixteen is well above the few operators a
  // unit has at a time, and 32 threads of small stacks is little for the
  // unit. Clients beyond it are told so and closed.
  static constexpr int MAX_SESSIONS = 16;
  // Of those, at most half may be logging in at once, and at most this
  // many from one address, so that clients that never log in (a flood, a
  // guesser) leave room for operators. A session in its shell is never
  // closed to make room.
  static constexpr int MAX_LOGINS_PER_PEER = 4;
  // What a client beyond a bound is told.
  static constexpr char const* TOO_MANY = "Too many telnet sessions, try again later.\r\n";

  // Nothing listens until start.
  telnet_server(std::string const& name, std::string const& banner, zlb::command::shell& shell, int backlog,
                int priority, int stack, int pipe_size, int idle_limit, bool login, int max_sessions = MAX_SESSIONS);
  // Stops listening and ends every session.
  ~telnet_server() override;

  // Listens on the address (every local address when it holds none, port 23
  // when its port is 0); each accept wait lasts accept_timeout microseconds.
  // Socket failures throw zlb::tcpip::error.
  void start(address const& at, unsigned long accept_timeout);

  void accept(int fd, address& peer) override;
  void accept_again() override;
  void close_all() override;

  // Deletes the sessions whose thread has ended.
  void clean_up();
  // Closes and deletes every session.
  void end();

  // Sessions in the list now, ended ones not yet cleaned up included.
  int session_count();
  // The login time of later sessions, in seconds (tests shorten it).
  void set_login_seconds(int seconds) { login_seconds_ = seconds; }

 private:
  std::string const name_;
  std::string const banner_;
  zlb::command::shell& shell_;
  const int priority_;
  const int stack_;
  const int pipe_size_;
  const int idle_limit_;
  const bool login_;
  const int max_sessions_;
  const int max_logins_;
  std::atomic<int> login_seconds_{telnet_session::LOGIN_SECONDS};
  std::list<std::unique_ptr<telnet_session>> sessions_;
  zlb::os::mutex lock_;
};

}  // namespace zlb::tcpip
