// The TCP poller and its connection attempts.
#include "monitor/network/tcp-poller.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "monitor/utils.h"
#include "zlb/log/report.h"

namespace zt::qnv::ConnectionTester {

namespace {
bool usable(const zlb::tcpip::address& a) { return a.is_valid_and_nonzero() && a.get_host_port() != 0; }
}  // namespace

TCPPollerCore::TCPPollerCore(const std::string& address) : remote_(address) {}

TCPPollerCore::~TCPPollerCore() { close_socket(); }

void TCPPollerCore::Start(zlb::async::core& loop) {
  reached_ = false;
  // The socket is opened and the connection begun before the loop serves
  // the attempt, so that no other thread closes a descriptor the loop
  // watches. An attempt without a usable address ends at once, unreached.
  if (usable(remote_)) {
    set_timeout(LIMIT_MS);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      descriptor_nonblocking(fd, true);
      socket_ = fd;
      attempt();
    }
  }
  loop.insert_client(*this);
}

void TCPPollerCore::Stop(zlb::async::core& loop) {
  set_timeout(0);
  loop.remove_client(*this);
  close_socket();
}

void TCPPollerCore::attempt() {
  int fd = socket_.load();
  if (fd < 0) return;
  int r = ::connect(fd, remote_.get_sockaddr(), remote_.get_sockaddr_len());
  int err = errno;
  if (r == 0 || err == ECONNREFUSED) {
    // Accepted or refused: either way the peer was reached.
    reached_ = true;
    close_socket();
    return;
  }
  if (err == EINPROGRESS || err == EALREADY || err == EINTR) return;
  errored();
}

bool TCPPollerCore::get_event_set(int& fd, int& events) {
  int s = socket_.load();
  if (s < 0) return false;
  fd = s;
  events = zlb::async::writable_event;
  return true;
}

bool TCPPollerCore::writable() {
  // A second connect tells how the pending one ended.
  attempt();
  return true;
}

bool TCPPollerCore::timeout() {
  set_timeout(0);
  errored();
  return true;
}

bool TCPPollerCore::readable() {
  // Never watched for reading.
  ZT_ASSERT(false);
  return true;
}

bool TCPPollerCore::errored() {
  close_socket();
  return true;
}

void TCPPollerCore::close_socket() {
  int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

TCPPoller::TCPPoller(const std::string& address) : address_(address) {}

TCPPoller::~TCPPoller() {
  // Stop removes the attempts; one left here is no longer served by a loop.
  zlb::os::mutex_guard g(lock_);
  for (TCPPollerCore* a : attempts_) delete a;
  attempts_.clear();
}

void TCPPoller::Start(zlb::async::core& loop) { loop_ = &loop; }

void TCPPoller::Stop(zlb::async::core& loop) {
  ZT_ASSERT(&loop == loop_.load());
  zlb::os::mutex_guard g(lock_);
  for (TCPPollerCore* a : attempts_) {
    a->Stop(loop);
    delete a;
  }
  attempts_.clear();
}

void TCPPoller::SendData() {
  zlb::async::core* loop = loop_.load();
  if (!ZT_ASSERT(loop != nullptr)) return;
  // The address is looked up outside the lock.
  auto* attempt = new TCPPollerCore(address_);
  zlb::os::mutex_guard g(lock_);
  attempt->Start(*loop);
  attempts_.push_back(attempt);
  stats_.Increment(STAT_POLLS_SENT);
}

bool TCPPoller::HasNewReply() {
  zlb::async::core* loop = loop_.load();
  bool answered = false;
  zlb::os::mutex_guard g(lock_);
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    TCPPollerCore* a = *it;
    if (!a->Finished()) {
      ++it;
      continue;
    }
    if (a->Reached()) {
      stats_.Increment(STAT_REPLIES_RECEIVED);
      answered = true;
    }
    if (loop != nullptr) a->Stop(*loop);
    delete a;
    it = attempts_.erase(it);
  }
  return answered;
}

std::string TCPPoller::Identity() const {
  zlb::tcpip::address a(address_);
  return "TCP to " + address_ + (usable(a) ? "" : " (invalid)");
}

int TCPPoller::Outstanding() {
  zlb::os::mutex_guard g(lock_);
  return static_cast<int>(attempts_.size());
}

}  // namespace zt::qnv::ConnectionTester
