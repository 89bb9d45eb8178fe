// The engine's socket table: listening sockets and accepted connections,
// their queues, the poll over them and the dispatch of their events.
//
// Every descriptor is non-blocking, whatever the socket's blocking flag says:
// the flag is only recorded. A read takes what the kernel has; a line that
// is not complete stays in the line queue for the next readable event. A
// write queues what the output queue holds and, when asked to wait, what its
// backlog holds; the rest of the wait is bounded per socket. Output left
// queued is sent from socketProcess on writable events ("background flush").
#include "zlb/webserver/ws/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/scaled-clock.h"

socket_t** socketList = nullptr;
int socketMax = 0;
int socketHighestFd = -1;

namespace {

int opens = 0;

constexpr int ALLOC_FLAGS = SOCKET_BROADCAST | SOCKET_DATAGRAM | SOCKET_BLOCK | SOCKET_LISTENING;
constexpr int DRAIN_BYTES = 256;
constexpr int WAIT_SLICE_MS = 1000;

std::vector<pollfd> poll_fds;
std::vector<int> poll_sids;

// Ends the loop's wait early (socketWakeUp); open while the socket layer is.
std::atomic<int> wake_fd{-1};

void recompute_highest_fd() {
  socketHighestFd = -1;
  for (int i = 0; i < socketMax; ++i)
    if (socketList[i] != nullptr && socketList[i]->fd > socketHighestFd) socketHighestFd = socketList[i]->fd;
}

short poll_events(int interest) {
  short e = 0;
  if (interest & SOCKET_READABLE) e |= POLLIN;
  if (interest & SOCKET_WRITABLE) e |= POLLOUT;
  if (interest & SOCKET_EXCEPTION) e |= POLLPRI;
  return e;
}

// Poll readiness as socket events. A hang-up or an error shows as whatever
// the socket waits for, so that its owner meets the end or the error in its
// next read or send.
int socket_events(short revents, int interest) {
  int e = 0;
  if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) e |= SOCKET_READABLE;
  if (revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) e |= SOCKET_WRITABLE;
  if (revents & POLLPRI) e |= SOCKET_EXCEPTION;
  return e & interest;
}

// poll(2) for up to timeout_ms on the engine's clock: the host clock as it
// is, a scaled clock through its factor, a test clock through its sleep.
int wait_poll(pollfd* fds, int n, int timeout_ms) {
  if (timeout_ms <= 0) return ::poll(fds, static_cast<nfds_t>(n), 0);
  auto& clk = zt::platform::current_clock();
  if (!clk.simulated()) return ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
  if (auto* scaled = dynamic_cast<zt::platform::scaled_clock*>(&clk)) {
    const int real = static_cast<int>(std::ceil(timeout_ms / scaled->factor()));
    return ::poll(fds, static_cast<nfds_t>(n), std::max(real, 1));
  }
  int r = ::poll(fds, static_cast<nfds_t>(n), 0);
  if (r != 0) return r;
  clk.sleep(std::chrono::milliseconds(timeout_ms));
  return ::poll(fds, static_cast<nfds_t>(n), 0);
}

bool resting(const socket_t* sp, long now) { return (sp->flags & SOCKET_LISTENING) && sp->restUntilMs > now; }

// Adds writable events to the interest until the queued output is sent.
void arm_flush(socket_t* sp) {
  sp->flags |= SOCKET_FLUSHING;
  if (sp->savedInterest == -1) sp->savedInterest = sp->interest;
  sp->interest |= SOCKET_WRITABLE;
}

void end_flush(socket_t* sp) {
  if (sp->savedInterest != -1) {
    sp->interest = sp->savedInterest;
    sp->savedInterest = -1;
  }
  sp->flags &= ~SOCKET_FLUSHING;
}

void free_backlog(socket_t* sp) {
  for (socketBlock* b = sp->backlog; b != nullptr;) {
    socketBlock* next = b->next;
    bfree(b);
    b = next;
  }
  sp->backlog = sp->backlogTail = nullptr;
  sp->backlogBytes = 0;
}

// The end of a closing socket whose output is sent: released, or with
// SOCKET_LINGER left to drain its peer's input first.
void release(int sid, socket_t* sp) {
  if (!(sp->flags & SOCKET_LINGER) || (sp->flags & (SOCKET_EOF | SOCKET_CONNRESET)) || sp->fd < 0 ||
      ::shutdown(sp->fd, SHUT_WR) < 0) {
    socketFree(sid);
    return;
  }
  end_flush(sp);
  sp->flags = (sp->flags & ~SOCKET_LINGER) | SOCKET_CLOSING | SOCKET_LINGERING;
  sp->lingerSinceMs = emfNowMs();
  sp->lingerBytes = 0;
  sp->handler = nullptr;
  sp->handlerData = nullptr;
  sp->interest = SOCKET_READABLE;
  // What came already is dropped; what is on its way may well be there.
  ringqFlush(&sp->inBuf);
  ringqFlush(&sp->lineBuf);
  sp->events |= SOCKET_READABLE;
}

// Discards what the peer of a lingering socket sent; released at the
// peer's end, at an error or once the drain's bound is reached.
void drain(int sid, socket_t* sp) {
  char scrap[16384];
  for (;;) {
    const ssize_t r = ::recv(sp->fd, scrap, sizeof(scrap), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (r <= 0) break;
    sp->lingerBytes += static_cast<int>(r);
    if (sp->lingerBytes >= SOCKET_LINGER_BYTES) break;
  }
  socketFree(sid);
}

// Appends n bytes to the backlog in blocks of one allocator class.
bool add_backlog(socket_t* sp, const char* data, int n) {
  constexpr int BLOCK = 4096 - static_cast<int>(offsetof(socketBlock, data));
  while (n > 0) {
    socketBlock* b = sp->backlogTail;
    if (b == nullptr || b->length == BLOCK) {
      b = static_cast<socketBlock*>(balloc(static_cast<int>(offsetof(socketBlock, data)) + BLOCK));
      if (b == nullptr) return false;
      b->next = nullptr;
      b->length = 0;
      b->offset = 0;
      if (sp->backlogTail)
        sp->backlogTail->next = b;
      else
        sp->backlog = b;
      sp->backlogTail = b;
    }
    const int take = std::min(n, BLOCK - b->length);
    std::memcpy(b->data + b->length, data, static_cast<std::size_t>(take));
    b->length += take;
    sp->backlogBytes += take;
    data += take;
    n -= take;
  }
  return true;
}

// One receive: the count, 0 at the end of the input (a reset counts as the
// end), -1 with *errCode set otherwise. A failed connection is also at its
// end, so that its owner does not wait for more.
int get_input(socket_t* sp, char* buffer, int length, int* errCode) {
  if (sp->flags & SOCKET_EOF) return 0;
  for (;;) {
    ssize_t r;
    if (sp->flags & SOCKET_DATAGRAM) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      r = ::recvfrom(sp->fd, buffer, static_cast<std::size_t>(length), 0, reinterpret_cast<sockaddr*>(&from), &len);
    } else {
      r = ::recv(sp->fd, buffer, static_cast<std::size_t>(length), 0);
    }
    if (r >= 0) {
      if (r > 0) sp->lastIoMs = emfNowMs();
      return static_cast<int>(r);
    }
    if (errno == EINTR) continue;
    *errCode = errno;
    if (errno == ECONNRESET) {
      sp->flags |= SOCKET_CONNRESET;
      return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) sp->flags |= SOCKET_EOF;
    return -1;
  }
}

ssize_t send_run(socket_t* sp, const char* data, int n) {
  if (sp->flags & (SOCKET_DATAGRAM | SOCKET_BROADCAST)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(sp->port));
    if (sp->flags & SOCKET_BROADCAST)
      to.sin_addr.s_addr = INADDR_BROADCAST;
    else if (::inet_pton(AF_INET, sp->host, &to.sin_addr) != 1)
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(sp->fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                    sizeof(to));
  }
  return ::send(sp->fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
}

void accept_connection(int sid, socket_t* sp) {
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  const int fd = ::accept4(sp->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
    // Out of descriptors the pending connection keeps the listener readable:
    // without a rest every pass would try, and log, again.
    if (!sp->acceptFailing) qnv_log("webserver socketAccept: accept return -1");
    sp->acceptFailing = 1;
    sp->restUntilMs = emfNowMs() + SOCKET_ACCEPT_REST_MS;
    return;
  }
  sp->acceptFailing = 0;
  if (fd > socketHighestFd) socketHighestFd = fd;
  const int nsid = socketAlloc(sp->host, sp->port, sp->accept, sp->flags & ~SOCKET_LISTENING);
  if (nsid < 0) {
    ::close(fd);
    recompute_highest_fd();
    return;
  }
  socket_t* np = socketList[nsid];
  np->fd = fd;
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  if (sp->accept != nullptr && sp->accept(nsid, text, ntohs(peer.sin_port), sid) < 0) {
    socketFree(nsid);
    return;
  }
  // The request usually arrives with the connection: try it without a poll
  // (a read that finds nothing waits for the next readable event).
  if (socket_t* ap = socketPtr(nsid); ap == np) np->events |= np->interest & SOCKET_READABLE;
}

}  // namespace

int socketOpen() {
  if (opens++ == 0) {
    socketMax = 0;
    socketHighestFd = -1;
    wake_fd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  }
  return 0;
}

void socketClose() {
  if (opens <= 0 || --opens > 0) return;
  for (int i = socketMax - 1; i >= 0; --i)
    if (socketList != nullptr && i < socketMax && socketList[i] != nullptr) socketFree(i);
  const int fd = wake_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void socketWakeUp() {
  const int fd = wake_fd.load();
  const std::uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof(one));
}

int socketAlloc(const char* host, int port, socketAccept_t accept, int flags) {
  const int sid = hAllocEntry(reinterpret_cast<void***>(&socketList), &socketMax, sizeof(socket_t));
  if (sid < 0) return -1;
  socket_t* sp = socketList[sid];
  sp->sid = sid;
  sp->port = port;
  sp->accept = accept;
  sp->fd = -1;
  sp->savedInterest = -1;
  sp->flags = flags & ALLOC_FLAGS;
  sp->lastIoMs = emfNowMs();
  if (host != nullptr) {
    std::strncpy(sp->host, host, sizeof(sp->host) - 1);
    sp->host[sizeof(sp->host) - 1] = '\0';
  }
  if (ringqOpen(&sp->inBuf, 1024, 1024) < 0 || ringqOpen(&sp->outBuf, 1025, 1025) < 0 ||
      ringqOpen(&sp->lineBuf, 1024, -1) < 0) {
    socketFree(sid);
    return -1;
  }
  return sid;
}

void socketFree(int sid) {
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr) return;
  sp->interest = 0;
  sp->handler = nullptr;
  if (sp->fd >= 0) {
    // Non-blocking since it was made: the drain takes what is there.
    if (::shutdown(sp->fd, SHUT_WR) == 0) {
      char drain[DRAIN_BYTES];
      (void)!::recv(sp->fd, drain, sizeof(drain), 0);
    }
    ::close(sp->fd);
  }
  ringqClose(&sp->inBuf);
  ringqClose(&sp->outBuf);
  ringqClose(&sp->lineBuf);
  free_backlog(sp);
  bfree(sp);
  socketMax = hFree(reinterpret_cast<void***>(&socketList), sid);
  recompute_highest_fd();
}

int socketOpenConnection(const char* host, int port, socketAccept_t accept, int flags) {
  if (port < 0 || port >= 65536) return -1;
  const int sid = socketAlloc(host, port, accept, flags);
  if (sid < 0) return -1;
  socket_t* sp = socketList[sid];
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (host == nullptr || *host == '\0') {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
      if (found) ::freeaddrinfo(found);
      socketFree(sid);
      errno = ENXIO;
      return -1;
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  if (sp->flags & SOCKET_BROADCAST) sp->flags |= SOCKET_DATAGRAM;
  const bool datagram = sp->flags & SOCKET_DATAGRAM;
  sp->fd = ::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sp->fd < 0) {
    socketFree(sid);
    return -1;
  }
  if (sp->fd > socketHighestFd) socketHighestFd = sp->fd;
  const int on = 1;
  if ((sp->flags & SOCKET_BROADCAST) && ::setsockopt(sp->fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
    socketFree(sid);
    return -1;
  }
  ::setsockopt(sp->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(sp->fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
    const int e = errno;
    socketFree(sid);
    errno = e;
    return -1;
  }
  if (!datagram) {
    if (::listen(sp->fd, 128) < 0) {
      const int e = errno;
      socketFree(sid);
      errno = e;
      return -1;
    }
    sp->flags |= SOCKET_LISTENING;
  }
  sp->interest = SOCKET_READABLE;
  return sid;
}

void socketCloseConnection(int sid) {
  if (socketPtr(sid) != nullptr) socketFree(sid);
}

void socketCloseWhenFlushed(int sid) {
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr) return;
  sp->handler = nullptr;
  sp->handlerData = nullptr;
  if (socketFlush(sid) < 0) {
    socketFree(sid);
    return;
  }
  if (socketOutputPending(sid) == 0) {
    release(sid, sp);
    return;
  }
  sp->flags |= SOCKET_CLOSING | SOCKET_FLUSHING;
  sp->savedInterest = -1;
  sp->interest = SOCKET_WRITABLE;
}

socket_t* socketPtr(int sid) {
  if (sid < 0 || sid >= socketMax || socketList == nullptr || socketList[sid] == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  return socketList[sid];
}

int socketGetError() { return errno; }

int socketGetPort(int sid) {
  socket_t* sp = socketPtr(sid);
  return sp ? sp->port : -1;
}

int socketGetHandle(int sid) {
  socket_t* sp = socketPtr(sid);
  return sp ? sp->fd : -1;
}

int socketGetMode(int sid) {
  socket_t* sp = socketPtr(sid);
  return sp ? sp->flags : 0;
}

void socketSetMode(int sid, int flags) {
  if (socket_t* sp = socketPtr(sid)) sp->flags = flags;
}

int socketGetBlock(int sid) {
  socket_t* sp = socketPtr(sid);
  return sp ? (sp->flags & SOCKET_BLOCK ? 1 : 0) : 0;
}

int socketSetBlock(int sid, int on) {
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr) return 0;
  const int previous = sp->flags & SOCKET_BLOCK ? 1 : 0;
  // Recorded only: the descriptor stays non-blocking (see the top of the file).
  if (on)
    sp->flags |= SOCKET_BLOCK;
  else
    sp->flags &= ~SOCKET_BLOCK;
  return previous;
}

int socketEof(int sid) {
  socket_t* sp = socketPtr(sid);
  return sp ? (sp->flags & SOCKET_EOF ? 1 : 0) : -1;
}

void socketRegisterInterest(socket_t* sp, int mask) { sp->interest = mask; }

void socketCreateHandler(int sid, int mask, socketHandler_t handler, void* data) {
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr) return;
  sp->handler = handler;
  sp->handlerData = data;
  if (sp->savedInterest != -1) {
    // A background flush keeps its writable events until it ends.
    sp->savedInterest = mask;
    sp->interest = mask | SOCKET_WRITABLE;
  } else {
    sp->interest = mask;
  }
}

void socketDeleteHandler(int sid) {
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr) return;
  sp->handler = nullptr;
  sp->handlerData = nullptr;
  if (sp->savedInterest != -1) {
    sp->savedInterest = 0;
    sp->interest = SOCKET_WRITABLE;
  } else {
    sp->interest = 0;
  }
}

int socketSelect(int sid, int timeout_ms) {
  poll_fds.clear();
  poll_sids.clear();
  const int first = sid < 0 ? 0 : sid;
  const int last = sid < 0 ? socketMax : sid + 1;
  const long now = emfNowMs();
  for (int i = first; i < last; ++i) {
    socket_t* sp = socketPtr(i);
    if (sp == nullptr || sp->fd < 0 || sp->interest == 0) continue;
    if (sp->flags & SOCKET_LINGERING) {
      // The wait ends when the drain's time is up.
      const long left = std::max(0L, sp->lingerSinceMs + SOCKET_LINGER_MS - now);
      if (left < timeout_ms) timeout_ms = static_cast<int>(left);
    }
    if (resting(sp, now)) {
      // The wait ends when the rest does.
      const long rest = sp->restUntilMs - now;
      if (rest < timeout_ms) timeout_ms = static_cast<int>(rest);
      continue;
    }
    poll_fds.push_back(pollfd{sp->fd, poll_events(sp->interest), 0});
    poll_sids.push_back(i);
  }
  const int wake = sid < 0 ? wake_fd.load() : -1;
  if (sid < 0) {
    // Due timers run one per loop pass: the wait ends when the next is due.
    const int timer = emfSchedWait();
    if (timer >= 0 && timer < timeout_ms) timeout_ms = timer;
    if (wake >= 0) {
      poll_fds.push_back(pollfd{wake, POLLIN, 0});
      poll_sids.push_back(-1);
    }
  }
  int n = wait_poll(poll_fds.data(), static_cast<int>(poll_fds.size()), timeout_ms);
  if (n <= 0) return n < 0 && errno == EINTR ? 0 : n;
  for (std::size_t k = 0; k < poll_fds.size(); ++k) {
    if (poll_fds[k].revents == 0) continue;
    if (poll_sids[k] < 0) {
      std::uint64_t count;
      (void)!::read(wake, &count, sizeof(count));
      --n;
      continue;
    }
    socket_t* sp = socketPtr(poll_sids[k]);
    if (sp != nullptr && sp->fd == poll_fds[k].fd) sp->events |= socket_events(poll_fds[k].revents, sp->interest);
  }
  return n;
}

namespace {

// Ready without a poll: events already found, or input already queued
// (the kernel will not report bytes that sit in the input queue).
bool ready_now(socket_t* sp) {
  if ((sp->interest & SOCKET_READABLE) && ringqLen(&sp->inBuf) > 0 && !(sp->flags & SOCKET_LISTENING))
    sp->events |= SOCKET_READABLE;
  return (sp->events & sp->interest) != 0;
}

}  // namespace

int socketReady(int sid) {
  if (sid >= 0) {
    socket_t* sp = socketPtr(sid);
    if (sp == nullptr) return 0;
    if (ready_now(sp)) return 1;
    socketSelect(sid, 0);
    sp = socketPtr(sid);
    return sp != nullptr && (sp->events & (SOCKET_READABLE | SOCKET_WRITABLE | SOCKET_EXCEPTION)) ? 1 : 0;
  }
  const long now = emfNowMs();
  bool any = false;
  for (int i = 0; i < socketMax; ++i) {
    socket_t* sp = socketPtr(i);
    if (sp == nullptr) continue;
    // A closing socket has no owner left to notice a reset or an idle peer.
    if ((sp->flags & SOCKET_CLOSING) &&
        ((sp->flags & SOCKET_CONNRESET) || now - sp->lastIoMs >= SOCKET_IDLE_MS ||
         ((sp->flags & SOCKET_LINGERING) && now - sp->lingerSinceMs >= SOCKET_LINGER_MS))) {
      socketFree(i);
      continue;
    }
    if (ready_now(sp)) any = true;
  }
  // What the kernel has to report, the loop's socketSelect asks for next:
  // a wait that ends at once when something is there.
  return any ? 1 : 0;
}

void socketProcess(int sid) {
  const int first = sid < 0 ? 0 : sid;
  const int last = sid < 0 ? socketMax : sid + 1;
  for (int i = first; i < last && i < socketMax; ++i) {
    socket_t* sp = socketPtr(i);
    if (sp == nullptr) continue;
    ready_now(sp);
    const int events = sp->events & sp->interest;
    if (events == 0) continue;
    if (sp->flags & SOCKET_LINGERING) {
      sp->events = 0;
      if (events & SOCKET_READABLE) drain(i, sp);
      continue;
    }
    if (sp->flags & SOCKET_LISTENING) {
      sp->events = 0;
      if ((events & SOCKET_READABLE) && !resting(sp, emfNowMs())) accept_connection(i, sp);
      continue;
    }
    if ((events & SOCKET_WRITABLE) && (sp->flags & SOCKET_FLUSHING)) {
      if (socketOutputPending(i) == 0) {
        end_flush(sp);
      } else if (socketFlush(i) < 0) {
        // The peer is gone: what is queued can never be sent.
        ringqFlush(&sp->outBuf);
        free_backlog(sp);
        end_flush(sp);
        sp->flags |= SOCKET_EOF;
      }
      if ((sp->flags & SOCKET_CLOSING) && socketOutputPending(i) == 0) {
        release(i, sp);
        continue;
      }
    }
    // The events are taken before the handler runs: what it marks ready
    // itself (websSetRequestSocketHandler) is served on the next pass.
    const int handled = events & sp->interest;
    sp->events = 0;
    if (sp->handler != nullptr && handled != 0) {
      socketHandler_t handler = sp->handler;
      handler(i, handled, sp->handlerData);
    }
  }
}

int socketWaitForEvent(socket_t* sp, int mask, int* errCode) {
  int dummy = 0;
  if (errCode == nullptr) errCode = &dummy;
  const int budget = SOCKET_WAIT_BUDGET_MS - sp->waitedMs;
  if (budget <= 0 || sp->fd < 0) {
    errno = ENETDOWN;
    *errCode = 100;
    return -1;
  }
  pollfd p{sp->fd, poll_events(mask), 0};
  const long start = emfNowMs();
  const int r = wait_poll(&p, 1, std::min(WAIT_SLICE_MS, budget));
  sp->waitedMs += static_cast<int>(std::max(1L, emfNowMs() - start));
  if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) return -1;
  if (p.revents & (poll_events(mask) | POLLHUP)) return 1;
  errno = EAGAIN;
  *errCode = 11;
  return 0;
}

int socketRead(int sid, char* buffer, int length) {
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr) return -1;
  if (sp->flags & SOCKET_EOF) return 0;
  int got = 0;
  while (got < length) {
    if (ringqLen(&sp->inBuf) > 0) {
      got += ringqGetBlk(&sp->inBuf, buffer + got, length - got);
      continue;
    }
    ringqFlush(&sp->inBuf);
    int errCode = 0;
    const int r = get_input(sp, reinterpret_cast<char*>(sp->inBuf.writep), ringqPutBlkMax(&sp->inBuf), &errCode);
    if (r > 0) {
      ringqPutBlkAdj(&sp->inBuf, r);
      continue;
    }
    if (r == 0) {
      if (got == 0) sp->flags |= SOCKET_EOF;
      return got;
    }
    if (errCode == EAGAIN || errCode == EWOULDBLOCK) return got;
    return got > 0 ? got : -1;
  }
  return got;
}

int socketGets(int sid, char** line) {
  *line = nullptr;
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr) return -1;
  for (;;) {
    if (ringqLen(&sp->lineBuf) >= SOCKET_LINE_MAX) return -1;
    char c;
    const int r = socketRead(sid, &c, 1);
    if (r < 0) return -1;
    if (r == 0) {
      // A last line without its line feed counts once the peer has ended.
      if (ringqLen(&sp->lineBuf) == 0 || !(sp->flags & SOCKET_EOF)) return -1;
      break;
    }
    if (c == '\r') continue;
    if (c == '\n') break;
    ringqPutc(&sp->lineBuf, c);
  }
  const int len = ringqLen(&sp->lineBuf);
  if (len > 0) {
    char* text = static_cast<char*>(balloc(len + 1));
    if (text == nullptr) {
      ringqFlush(&sp->lineBuf);
      return -1;
    }
    ringqGetBlk(&sp->lineBuf, text, len);
    text[len] = '\0';
    *line = text;
  }
  ringqFlush(&sp->lineBuf);
  return len;
}

int socketWrite(int sid, const char* data, int length, int wait) {
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr || length < 0) return -1;
  int done = 0;
  // Behind a backlog nothing may overtake it in the output queue.
  if (sp->backlog == nullptr) {
    while (done < length) {
      done += ringqPutBlk(&sp->outBuf, data + done, length - done);
      if (done == length) break;
      if (socketFlush(sid) < 0) return -1;
      if (ringqPutBlkMax(&sp->outBuf) == 0) break;
    }
  }
  while (wait && done < length) {
    const int room = SOCKET_BACKLOG_MAX - socketOutputPending(sid);
    if (room > 0) {
      const int take = std::min(room, length - done);
      if (!add_backlog(sp, data + done, take)) return -1;
      done += take;
      continue;
    }
    if (socketFlush(sid) < 0) return -1;
    if (socketOutputPending(sid) < SOCKET_BACKLOG_MAX) continue;
    int errCode = 0;
    if (socketWaitForEvent(sp, SOCKET_WRITABLE, &errCode) < 0) return -1;
  }
  if (socketOutputPending(sid) > 0) arm_flush(sp);
  return done;
}

int socketWriteString(int sid, const char* s) {
  return socketWrite(sid, s, static_cast<int>(std::strlen(s)), 0);
}

int socketFlush(int sid) {
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr) return -1;
  sp->flags |= SOCKET_FLUSHING;
  for (;;) {
    const char* run;
    int n;
    socketBlock* block = nullptr;
    if (ringqLen(&sp->outBuf) > 0) {
      run = reinterpret_cast<const char*>(sp->outBuf.readp);
      n = ringqGetBlkMax(&sp->outBuf);
    } else if (sp->backlog != nullptr) {
      block = sp->backlog;
      run = block->data + block->offset;
      n = block->length - block->offset;
    } else {
      break;
    }
    const ssize_t r = send_run(sp, run, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (r <= 0) {
      // The rest goes out from socketProcess when the socket is writable.
      arm_flush(sp);
      return 0;
    }
    sp->lastIoMs = emfNowMs();
    if (block == nullptr) {
      ringqGetBlkAdj(&sp->outBuf, static_cast<int>(r));
    } else {
      block->offset += static_cast<int>(r);
      sp->backlogBytes -= static_cast<int>(r);
      if (block->offset == block->length) {
        sp->backlog = block->next;
        if (sp->backlog == nullptr) sp->backlogTail = nullptr;
        bfree(block);
      }
    }
  }
  ringqFlush(&sp->outBuf);
  end_flush(sp);
  return 0;
}

int socketSendAfterQueued(int sid, const char* data, int length) {
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr) return -1;
  const int head = ringqLen(&sp->outBuf);
  const bool one_run = sp->backlog == nullptr && ringqGetBlkMax(&sp->outBuf) == head &&
                       !(sp->flags & (SOCKET_DATAGRAM | SOCKET_BROADCAST));
  if (!one_run) {
    if (socketFlush(sid) < 0) return -1;
    if (socketOutputPending(sid) > 0) return 0;
  }
  const int queued = one_run ? head : 0;
  iovec parts[2] = {{sp->outBuf.readp, static_cast<std::size_t>(queued)},
                    {const_cast<char*>(data), static_cast<std::size_t>(length)}};
  msghdr message{};
  message.msg_iov = queued > 0 ? parts : parts + 1;
  message.msg_iovlen = queued > 0 ? 2 : 1;
  ssize_t r;
  do {
    r = ::sendmsg(sp->fd, &message, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (queued > 0) arm_flush(sp);
    return 0;
  }
  sp->lastIoMs = emfNowMs();
  if (r < queued) {
    ringqGetBlkAdj(&sp->outBuf, static_cast<int>(r));
    arm_flush(sp);
    return 0;
  }
  if (queued > 0) {
    ringqFlush(&sp->outBuf);
    end_flush(sp);
  }
  return static_cast<int>(r) - queued;
}

int socketCanWrite(int sid) {
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr) return -1;
  if (sp->backlog != nullptr) return 0;
  return sp->outBuf.buflen - ringqLen(&sp->outBuf) - 1;
}

void socketSetBufferSize(int sid, int in, int line, int out) {
  socket_t* sp = socketPtr(sid);
  if (sp == nullptr) return;
  if (in >= 0) {
    ringqClose(&sp->inBuf);
    ringqOpen(&sp->inBuf, in + 1, in + 1);
  }
  if (line >= 0) {
    ringqClose(&sp->lineBuf);
    ringqOpen(&sp->lineBuf, line + 1, line + 1);
  }
  if (out >= 0) {
    ringqClose(&sp->outBuf);
    ringqOpen(&sp->outBuf, out + 1, out + 1);
  }
}

int socketOutputPending(int sid) {
  socket_t* sp = socketPtr(sid);
  return sp ? ringqLen(&sp->outBuf) + sp->backlogBytes : 0;
}

int socketLineLength(int sid) {
  socket_t* sp = socketPtr(sid);
  return sp ? ringqLen(&sp->lineBuf) : 0;
}

void qnv_log(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
