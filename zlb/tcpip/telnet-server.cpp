// The telnet server: sessions made on the listener thread, kept in a list
// under the server's lock, and deleted once their thread has ended (on the
// listener's idle waits) or when the server closes.
#include "zlb/tcpip/telnet-server.h"

#include <cxxabi.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <new>
#include <sstream>

namespace zlb::tcpip {

namespace {

// The listener's own stack; the thread layer adds its margin and minimum
// (which also covers the sanitizers' run-time).
constexpr int LISTENER_STACK = 2000;

void refuse(int fd) {
  // One try without waiting: a client that reads nothing must not hold the
  // listener.
  ::send(fd, telnet_server::TOO_MANY, std::strlen(telnet_server::TOO_MANY), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

}  // namespace

telnet_server::telnet_server(std::string const& name, std::string const& banner, zlb::command::shell& shell,
                             int backlog, int priority, int stack, int pipe_size, int idle_limit, bool login,
                             int max_sessions)
    : tcp_server(name, backlog),
      name_(name),
      banner_(banner),
      shell_(shell),
      priority_(priority),
      stack_(stack),
      pipe_size_(pipe_size),
      idle_limit_(idle_limit),
      login_(login),
      max_sessions_(max_sessions),
      max_logins_(max_sessions > 1 ? max_sessions / 2 : 1) {}

telnet_server::~telnet_server() {
  // The listener calls accept and accept_again, which use this object.
  stop_listener();
  end();
}

void telnet_server::start(address const& at, unsigned long accept_timeout) {
  address local = at;
  if (!local.is_valid_and_nonzero()) local.set_address(0);
  if (local.get_host_port() == 0) local.set_port(TELNET_PORT);
  open(priority_, LISTENER_STACK, local, true, true);
  set_timeout(accept_timeout);
}

void telnet_server::accept(int fd, address& peer) {
  zlb::os::mutex_guard g(lock_);
  // Ended sessions give their place back at once.
  clean_up();
  int logins = 0;
  int from_peer = 0;
  for (auto const& s : sessions_) {
    if (!s->logging_in()) continue;
    ++logins;
    if (s->peer().get_host_address() == peer.get_host_address()) ++from_peer;
  }
  if (static_cast<int>(sessions_.size()) >= max_sessions_ || logins >= max_logins_ ||
      from_peer >= MAX_LOGINS_PER_PEER) {
    refuse(fd);
    return;
  }
  std::string name = name_ + std::to_string(sessions_.size() + 1);
  // Once the session's constructor runs, the descriptor is the session's:
  // should it fail, it has closed the descriptor, and the listener must not
  // close it again. Only when no memory was had for the session is the
  // descriptor still ours.
  telnet_session* session = nullptr;
  try {
    session = new (std::nothrow) telnet_session(name, banner_, fd, peer, shell_, priority_, stack_, pipe_size_,
                                                idle_limit_, login_, login_seconds_.load());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (std::exception const& e) {
    std::ostringstream line;
    line << "zlb::tcpip::telnet_server: cannot start session " << name << ": " << e.what() << "\n";
    std::cout << line.str() << std::flush;
    return;
  } catch (...) {
    std::cout << "zlb::tcpip::telnet_server: cannot start session " + name + ".\n" << std::flush;
    return;
  }
  if (session == nullptr) throw std::bad_alloc();
  std::unique_ptr<telnet_session> owned(session);
  try {
    sessions_.push_back(std::move(owned));
  } catch (std::bad_alloc const&) {
    // owned has closed and deleted the session.
  }
}

void telnet_server::accept_again() { clean_up(); }

void telnet_server::close_all() { end(); }

void telnet_server::clean_up() {
  zlb::os::mutex_guard g(lock_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if ((*it)->is_closed()) {
      (*it)->close();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void telnet_server::end() {
  zlb::os::mutex_guard g(lock_);
  for (auto& s : sessions_) s->close();
  sessions_.clear();
}

int telnet_server::session_count() {
  zlb::os::mutex_guard g(lock_);
  return static_cast<int>(sessions_.size());
}

}  // namespace zlb::tcpip
