// The engine and its clients in a test.
#include "zlb/webserver/ws/testing/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "zlb/tcpip/testing/peers.h"
#include "zlb/webserver/ws/handler.h"

namespace zlb::ws::testing {

// Opens the web engine inside the test's process and connects non-blocking clients to it over
// loopback. The engine advances only when pass is called, so run and pump alternate between moving
// a client's bytes and running a pass. A client needs the engine's port, so the engine is built
// first.
engine::engine(const std::string& web_root, bool default_handler) {
  // In a namespace of its own the engine takes the port the unit uses.
  const int port = zlb::tcpip::testing::private_loopback() ? 80 : 0;
  bopen(nullptr, 10240, B_USE_MALLOC);
  socketOpen();
  websSetDefaultDir(web_root.c_str());
  websSetIpaddr("0.0.0.0");
  websSetHost("unit-test-host");
  websSetDefaultPage("index.htm");
  if (websOpenServer(nullptr, port, 0) < 0) throw std::runtime_error("the engine listens nowhere");
  // With port 0 requested, only the listening socket knows which port was bound, so it is read
  // back from there.
  for (int i = 0; i < socketMax; ++i)
    if (socket_t* sp = socketPtr(i); sp != nullptr && (sp->flags & SOCKET_LISTENING))
      port_ = zlb::tcpip::testing::local_port(sp->fd);
  if (default_handler) websUrlHandlerDefine("", nullptr, nullptr, websDefaultHandler, WEBS_HANDLER_LAST);
}

engine::~engine() {
  // The server goes before the sockets it uses, and the allocator last, because symSubClose still
  // frees table entries through it.
  websCloseServer();
  websDefaultClose();
  socketClose();
  symSubClose();
  bclose();
}

void engine::pass(int wait_ms) {
  // Sockets that are already ready skip the poll, so wait_ms is not spent. Scheduled work runs in
  // each pass, even without socket activity.
  if (socketReady(-1) || socketSelect(-1, wait_ms) > 0) socketProcess(-1);
  emfSchedProcess();
}

client::client(const engine& e, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is chosen at connect, where a pair the engine still holds in
  // TIME_WAIT can be told apart (thousands of connections a second).
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
  // The zeroed port stays 0, so bind fixes only the source address.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0)
    throw std::runtime_error(std::string("no client socket: ") + std::strerror(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(e.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection into the listener's backlog. A
  // signal (the fuzzer's timer) may cut the wait short; the connection then
  // goes on by itself.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    // After EINTR the connection is still in progress: poll waits until it settles, and SO_ERROR
    // then gives the outcome, 0 for success.
    int err = errno;
    if (err == EINTR) {
      pollfd p{fd_, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof(err);
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    }
    if (err != 0) throw std::runtime_error(std::string("no connection: ") + std::strerror(err));
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

client::~client() {
  if (fd_ >= 0) ::close(fd_);
}

void client::send(const std::string& bytes) { out_ += bytes; }

void client::finish() { finish_ = true; }

// Sends until the socket takes no more, then reads until nothing is waiting. EAGAIN and EINTR
// leave the connection open for the next call.
void client::move_bytes() {
  while (!out_.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a signal that would
    // end the test process.
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && error_ == 0) error_ = errno;
    if (n <= 0) break;
    out_.erase(0, static_cast<std::size_t>(n));
  }
  // Shutting down earlier would cut off bytes still queued; finished_ keeps it to one shutdown.
  if (out_.empty() && finish_ && !finished_) {
    ::shutdown(fd_, SHUT_WR);
    finished_ = true;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && error_ == 0) error_ = errno;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
    break;
  }
}

bool client::run(engine& e, int max_passes, int wait_ms) {
  for (int i = 0; i < max_passes && !closed_; ++i) {
    move_bytes();
    if (closed_) break;
    e.pass(wait_ms);
  }
  // Collects what the last pass sent, which may include the close itself.
  move_bytes();
  return closed_;
}

// Unlike run, it completes all its passes even when the connection has closed.
void client::pump(engine& e, int passes, int wait_ms) {
  for (int i = 0; i < passes; ++i) {
    move_bytes();
    e.pass(wait_ms);
  }
  move_bytes();
}

std::string exchange(engine& e, const std::string& request, const char* from, bool half_close) {
  client c(e, from);
  c.send(request);
  if (half_close) c.finish();
  if (!c.run(e)) throw std::runtime_error("the engine did not close the connection");
  return c.received();
}

}  // namespace zlb::ws::testing
