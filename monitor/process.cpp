// The command runners and their one client of the process launcher.
//
// A runner hands its command line to the launcher and waits: 3 s for the
// acknowledgement (which does not wake it: it is seen when that wait ends),
// then for the result, in 1-s steps up to the time limit or without limit.
// Without a connection, without an acknowledgement, or with a command line
// too long for a request, the runner runs the command itself and waits for
// its end. The thread "proc" connects (every 2 s while it cannot), reads the
// 262-byte replies and applies them under the manager mutex.
//
// The launcher runs whatever it is sent, so only a launcher of the daemon's
// own user (or root) is spoken to: the socket lives in /tmp, where anyone
// could put one.
#include "monitor/process.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <iostream>

#include "monitor/shell-escape.h"
#include "platform/root.h"
#include "zlb/os/time.h"

namespace zt::qnv {

std::atomic<process_manager*> _process_manager{nullptr};

namespace {

constexpr unsigned long ACK_WAIT_US = 3000000;
constexpr unsigned long RESULT_STEP_US = 1000000;
constexpr unsigned long RECONNECT_US = 2000000;

zlb::os::mutex& creation_lock() {
  static auto* m = new zlb::os::mutex(false);  // never destroyed, like the manager
  return *m;
}

bool trusted_peer(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  return peer.uid == 0 || peer.uid == geteuid();
}

}  // namespace

process::process() {
  {
    zlb::os::mutex_guard g(creation_lock());
    if (_process_manager.load() == nullptr) _process_manager.store(new process_manager);
  }
  _process_manager.load()->register_process(*this);
}

process::~process() { _process_manager.load()->deregister_process(*this); }

bool process::start(char const* command, unsigned long time_limit, bool new_group) {
  if (command == nullptr || has_control_characters(command)) {
    // The line itself is not shown: it may carry a secret.
    std::cout << "zt::alvr::process: command line refused: control character in it" << std::endl;
    return false;
  }
  zlb::os::mutex_guard own(lock_);
  process_manager& m = *_process_manager.load();
  bool run_here = true;
  {
    zlb::os::mutex_guard g(m.mutex_);
    if (m.run(*this, command)) {
      run_here = false;
      unsigned long remaining = time_limit;
      while (busy_) {
        // The time limit counts in 1-s steps from the end of the 3-s wait in
        // which the acknowledgement came.
        bool acknowledged = pid_.load() != 0;
        unsigned long wait_us = !acknowledged ? ACK_WAIT_US : (time_limit != 0 ? RESULT_STEP_US : 0);
        if (reply_.wait(wait_us, &m.mutex_) || !busy_) continue;  // signalled: look at busy again
        if (pid_.load() == 0) {
          // No acknowledgement: take the request back and run it here.
          m.cancel(*this);
          run_here = true;
          break;
        }
        if (acknowledged && --remaining == 0) {
          m.cancel(*this);
          retval_.store(-1);
          break;
        }
      }
    }
    busy_ = false;
    request_id_ = 0;  // a late reply now belongs to nobody
  }
  // Run here without holding the manager: the launcher's other users and the
  // replies for them go on meanwhile.
  if (run_here) {
    local_.start(command, new_group);
    // The status of a line run here is the last return value as well.
    retval_.store(local_.get_retval());
  }
  started_pid_.store(run_here ? local_.get_last_pid() : pid_.load());
  return true;
}

process_manager::process_manager() : path_(zt::platform::unit_path("/tmp/proc-skt")) {
  thread_.insert("proc", *this, &process_manager::loop, 90, 8192, 0);
}

void process_manager::register_process(process& p) {
  zlb::os::mutex_guard g(mutex_);
  processes_.push_back(&p);
}

void process_manager::deregister_process(process& p) {
  zlb::os::mutex_guard g(mutex_);
  auto it = std::find(processes_.begin(), processes_.end(), &p);
  if (it != processes_.end()) processes_.erase(it);
}

bool process_manager::open_connection() {
  {
    zlb::os::mutex_guard g(mutex_);
    ++connects_;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !trusted_peer(fd)) {
    ::close(fd);
    return false;
  }
  // A launcher that stops reading must not hold the manager mutex for ever.
  timeval limit{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  zlb::os::mutex_guard g(mutex_);
  socket_ = fd;
  return true;
}

bool process_manager::run(process& p, char const* command) {
  ++starts_;
  if (socket_ < 0 || !launcher::start_request(next_id_, command, send_)) {
    ++directs_;
    return false;
  }
  p.request_id_ = next_id_;
  p.pid_.store(0);
  p.busy_ = true;
  send(send_);
  if (++next_id_ == 0) next_id_ = 1;
  return true;
}

void process_manager::cancel(process& p) {
  if (socket_ < 0) return;
  ++nacks_;
  send_ = launcher::cancel_request(p.request_id_);
  send(send_);
}

void process_manager::send(const launcher::message& m) {
  std::size_t sent = 0;
  while (sent < m.size()) {
    ssize_t n = ::send(socket_, m.data() + sent, m.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // A request lost whole is caught by the acknowledgement time-out; one cut
  // short would shift every later message, so the connection starts afresh.
  if (sent != 0 && sent != m.size()) ::shutdown(socket_, SHUT_RDWR);
}

void process_manager::apply(const launcher::reply& r) {
  if (r.id == 0) return;  // no request has id 0: idle runners hold it
  for (process* p : processes_) {
    if (p->request_id_ != r.id) continue;
    if (r.type == launcher::ACKNOWLEDGEMENT) {
      ++acks_;
      p->pid_.store(r.value);
    } else if (r.type == launcher::RESULT) {
      p->busy_ = false;
      if (r.value == 0) {
        p->retval_.store(r.retval);
        ++stops_;
      } else {
        p->retval_.store(r.value);
        ++errors_;
      }
      p->reply_.signal();
    }
  }
}

void process_manager::connection_lost() {
  zlb::os::mutex_guard g(mutex_);
  ::close(socket_);
  socket_ = -1;
  // A result can no longer come: a runner waiting for one (without limit,
  // perhaps) learns now that there is none. One still waiting for its
  // acknowledgement runs its command itself at the end of that wait.
  for (process* p : processes_) {
    if (p->busy_ && p->pid_.load() != 0) {
      p->busy_ = false;
      p->retval_.store(-1);
      p->reply_.signal();
    }
  }
}

void process_manager::loop() {
  try {
    for (;;) {
      int fd;
      {
        zlb::os::mutex_guard g(mutex_);
        fd = socket_;
      }
      if (fd < 0) {
        if (!open_connection()) zlb::os::delay(RECONNECT_US);
        continue;
      }
      // Only this thread reads, so the receive buffer needs no lock while
      // a reply comes in, possibly in pieces.
      std::size_t have = 0;
      while (have < receive_.size()) {
        ssize_t n = ::read(fd, receive_.data() + have, receive_.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      if (have < receive_.size()) {
        connection_lost();  // a partial reply goes with the connection
        continue;
      }
      zlb::os::mutex_guard g(mutex_);
      apply(launcher::parse_reply(receive_));
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being cancelled: the unwinding must go on
  } catch (...) {
    std::cout << "zt::alvr" << "::process_manager:: UHE!" << std::endl;
    std::cout << "zt::alvr" << "::process_manager:: done" << std::endl;
    zlb::os::mutex_guard g(mutex_);
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }
}

void process_manager::stats(std::ostream& out) {
  zlb::os::mutex_guard g(mutex_);
  out << "Connects : " << connects_ << "\n"
      << "Starts   : " << starts_ << "\n"
      << "Stops    : " << stops_ << "\n"
      << "Acks     : " << acks_ << "\n"
      << "Nacks    : " << nacks_ << "\n"
      << "Errors   : " << errors_ << "\n"
      << "Directs  : " << directs_ << "\n";
}

void process_stats(std::ostream& out) {
  if (auto* m = _process_manager.load()) m->stats(out);
}

}  // namespace zt::qnv
