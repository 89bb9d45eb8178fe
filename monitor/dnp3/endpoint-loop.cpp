// The endpoint's network side: restart from the settings, the poll loop of
// the thread "dnp3 ", the TCP server, the two UDP modes and the dial-out to
// the masters that take unsolicited responses.
//
// A session is free (no socket), dialling (socket and pending channel, TCP
// dial-out only) or connected (datalink open in the stack). In UDP mode a
// session in use points at the UDP socket; a reserved one stays with its
// unsolicited master until the next restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/dnp3/endpoint.h"
#include "monitor/network/interface-manager.h"
#include "platform/clock.h"

namespace zt::qnv::dnp3 {

namespace {

constexpr const char* ALERT = "zt::alvr";
constexpr unsigned long DIAL_LIMIT_S = 60;

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(zt::platform::current_clock().monotonic()).count();
}

bool is_open(zlb::tcpip::socket* s) { return s != nullptr && s->get_fd() >= 0; }

}  // namespace

// The unit of last_activity, which orders the UDP sessions by age and limits the time of a
// dial-out.
unsigned long endpoint::uptime_s() const { return static_cast<unsigned long>(monotonic_ms() / 1000); }

// Exceptions from the stack stop here. Further up they would leave loop_pass() and end the
// endpoint's thread because of one bad request.
void endpoint::receive(int datalink, zlb::dnp3::Bytes& bytes, std::string& id) {
  try {
    outstation_.receive(datalink, bytes, id);
  } catch (int) {
    // A malformed request: dropped, the session goes on.
  } catch (std::exception const&) {
  }
}

// Without the master limit the bytes go to the stack as they came. With it they are first
// assembled into frames, since the link address to check is known only from a whole frame. A part
// of a frame stays in assembly_ until the next call for the same datalink.
void endpoint::serve(int datalink, unsigned long host, zlb::dnp3::Bytes& bytes, std::string& id) {
  if (!settings_.limit_master) {
    receive(datalink, bytes, id);
    return;
  }
  zlb::dnp3::Lpdu& frame = assembly_[static_cast<std::size_t>(datalink)];
  while (!bytes.empty()) {
    // False means no whole frame yet; the loop goes on until the bytes are used up.
    if (!frame.buildFromBytes(bytes)) continue;
    // The bytes and the source are taken out before the reset, which readies the assembler for the
    // next frame in the same data.
    zlb::dnp3::Bytes whole = frame.getBytes();
    const std::uint16_t source = frame.getSrc();
    frame.reset();
    if (master_frame(host, source)) receive(datalink, whole, id);
  }
}

// Callers pass end_datalink as false for a session that is still dialling: the stack was never
// told of a connection, so there is none to end.
void endpoint::drop_session(int i, bool end_datalink) {
  session& s = sessions_[static_cast<std::size_t>(i)];
  assembly_[static_cast<std::size_t>(i)].reset();
  // In UDP mode the sessions share socket 1, so dropping one of them must leave it open for the
  // others.
  if (s.socket != nullptr && s.socket != sockets_[1].get()) s.socket->close();
  s.socket = nullptr;
  s.queue.clear();
  s.pending_channel = -1;
  if (end_datalink) outstation_.end_connection(i);
}

// The check by IP alone, for the moment when no frame has been read: accepting a TCP connection or
// giving a new UDP sender a session.
bool endpoint::master_ip(unsigned long host) const {
  for (auto const& m : settings_.masters) {
    zlb::tcpip::address a = m->address();
    if (a.is_valid() && a.get_host_address() == host) return true;
  }
  return false;
}

// Address and link address must belong to the same master: the IP of one with the link address of
// another is refused.
bool endpoint::master_frame(unsigned long host, std::uint16_t source) const {
  for (auto const& m : settings_.masters) {
    zlb::tcpip::address a = m->address();
    if (a.is_valid() && a.get_host_address() == host && m->link_address.load() == source) return true;
  }
  return false;
}

void endpoint::restart() {
  // The loop takes the mutex again as soon as a pass ends; a caller from
  // another thread says it waits, so that the loop stands aside for it.
  waiting_.fetch_add(1);
  zlb::os::mutex_guard g(mutex_);
  waiting_.fetch_sub(1);
  // Cleared first, so that if this returns early, not started or switched off, the loop idles
  // instead of polling closed sockets.
  ready_.store(false);
  if (sockets_.empty()) return;  // not started
  for (auto& s : sockets_) s->close();
  requests_.clear();
  for (auto& f : assembly_) f.reset();
  const int m = mode();
  if (m == endpoint_data::mode_off) return;
  // The mutex stays held during this second, so the loop and connect_handler() stand still until
  // the restart is through.
  zt::platform::current_clock().sleep(std::chrono::seconds(1));
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    // The socket pointer marks a session in use, so the stack is told before the pointer is
    // cleared below.
    if (sessions_[i].socket != nullptr) outstation_.end_connection(static_cast<int>(i));
    session& s = sessions_[i];
    s.socket = nullptr;
    s.address = zlb::tcpip::address(0UL, 0);
    s.queue.clear();
    s.pending_channel = -1;
    s.last_activity = 0;
    s.reserved = false;
  }
  interface::LoopbackIpCheck(arena_, "DNP3: ", false, settings_.use_loopback, bind_address_);
  zlb::tcpip::address local(bind_address_.is_valid() ? bind_address_.get_host_address() : 0UL,
                            static_cast<unsigned short>(settings_.port.load()));
  try {
    if (m == endpoint_data::mode_tcp || m == endpoint_data::mode_tcp_dial) {
      sockets_[0]->open(zlb::tcpip::ipv4, zlb::tcpip::stream);
      sockets_[0]->set_option(zlb::tcpip::reuse_address, true);
      sockets_[0]->bind(local);
      sockets_[0]->listen(5);
    }
    // Opened in the TCP modes too, where it takes the datagrams for the broadcast datalink.
    sockets_[1]->open(zlb::tcpip::ipv4, zlb::tcpip::datagram);
    sockets_[1]->set_option(zlb::tcpip::reuse_address, true);
    sockets_[1]->bind(local);
    // Has to follow the clearing of the sessions above, because in UDP mode it reserves some of
    // them for masters.
    configure_channels();
    outstation_.set_unsolicited_default_state(settings_.unsol_default);
  } catch (zlb::tcpip::error const& e) {
    std::cout << ALERT << "::dnp3: exception: " << e << std::endl;
  }
  last_tick_ms_ = monotonic_ms();
  // Also reached after a socket error caught above; the loop passes over sockets that have no
  // descriptor.
  ready_.store(true);
}

// Sets up the stack's channels and datalinks from the settings. Times are kept in seconds and
// handed over in milliseconds, so a keepalive of 30 becomes 30000.
void endpoint::configure_channels() {
  zlb::tcpip::address local(0UL, static_cast<unsigned short>(settings_.port.load()));
  for (int i = 0; i < SESSIONS; ++i)
    outstation_.setup_channel(i, 10, settings_.confirm_timeout * 1000, settings_.confirm_resends);
  for (int j = 0; j <= BROADCAST_DATALINK; ++j)
    outstation_.setup_datalink(j, settings_.local_address, settings_.default_master, 10, settings_.keepalive * 1000,
                               j == BROADCAST_DATALINK);
  // k is the master's position in unsolicited_masters(), and so its channel number.
  // check_connect() uses the same list to turn a channel back into an address, so both must keep
  // this order.
  int k = 0;
  for (master* m : settings_.unsolicited_masters()) {
    zlb::tcpip::address a = m->address();
    // UDP has no connection to wait for, so session k is tied to the master at once. For TCP the
    // channel gets no datalink (-1) until a connection is made.
    if (mode() == endpoint_data::mode_udp) {
      session& s = sessions_[static_cast<std::size_t>(k)];
      s.socket = sockets_[1].get();
      s.address = a;
      s.reserved = true;
      std::string id = zlb::dnp3::generate_udp_id(a.get_host_address(), a.get_host_port());
      outstation_.set_persistent_channel(k, k, id, m->link_address);
    } else {
      std::string id = zlb::dnp3::generate_tcp_id(a.get_host_address());
      outstation_.set_persistent_channel(k, -1, id, m->link_address);
    }
    ++k;
  }
}

bool endpoint::permit_handler(zlb::dnp3::association const& peer, zlb::dnp3::application::function_codes) {
  // Output commands and time writes only from a configured master, known by
  // its IP (and port for UDP, where port 0 stands for any) and its link
  // address.
  for (auto const& m : settings_.masters) {
    if (!m->configured()) continue;
    zlb::tcpip::address a = m->address();
    // The link address must match in every case; the tests below only settle where the request
    // came from.
    if (peer.address != m->link_address.load()) continue;
    if (peer.id == zlb::dnp3::generate_tcp_id(a.get_host_address())) return true;
    // A master with a port must match it exactly; otherwise the search goes on with the next
    // master.
    if (a.get_host_port() != 0) {
      if (peer.id == zlb::dnp3::generate_udp_id(a.get_host_address(), a.get_host_port())) return true;
      continue;
    }
    // "U:<address>:" and any port.
    const std::string any = zlb::dnp3::generate_udp_id(a.get_host_address(), 0);
    // Cutting off the final "0" leaves the text up to the last colon. The size test then asks for
    // at least one character of a port after it.
    const std::string prefix = any.substr(0, any.size() - 1);
    if (peer.id.size() > prefix.size() && peer.id.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Runs passes until one returns false, on a stop or a failed poll, or an exception ends the loop.
// The closing message appears only when no stop was asked for.
void endpoint::thread_loop() {
  int pass = 0;
  try {
    while (loop_pass(pass)) {
    }
  } catch (zlb::tcpip::error const& e) {
    std::cout << ALERT << "::dnp3: exception " << e << std::endl;
  } catch (std::exception const&) {
    std::cout << ALERT << "::dnp3: UHE" << std::endl;
  }
  if (!stopping_.load()) std::cout << ALERT << "::dnp3: finished" << std::endl;
}

void endpoint::tick() {
  last_tick_ms_ = monotonic_ms();
  outstation_.tick();
  // The check below closes TCP sessions whose datalink the stack no longer holds good; UDP
  // sessions have no connection to close.
  if (mode() == endpoint_data::mode_udp) return;
  for (int i = 0; i < SESSIONS; ++i)
    if (sessions_[static_cast<std::size_t>(i)].socket != nullptr && !outstation_.check_datalink(i))
      drop_session(i, true);
}

// Before the thread runs, the caller does the restart itself. Afterwards it only sets a flag for
// loop_pass(), so the caller does not sit through the restart's wait.
void endpoint::request_restart() {
  if (!threaded_.load()) {
    restart();
    return;
  }
  restart_requested_.store(true);
}

bool endpoint::loop_pass(int& pass) {
  if (stopping_.load()) return false;
  // The flag is cleared before the restart, so a request that arrives during it leads to another
  // one.
  if (restart_requested_.exchange(false)) {
    restart();
    return true;
  }
  if (!ready_.load()) {
    // 5 s, in steps short enough for the owner's end (or a restart asked
    // for) to be seen.
    for (int i = 0; i < 50 && !stopping_.load() && !ready_.load() && !restart_requested_.load(); ++i)
      zt::platform::current_clock().sleep(std::chrono::milliseconds(100));
    return true;
  }
  // The mutex is held through the poll below and taken again right after, so without this pause a
  // waiting restart() might hardly ever get it.
  while (waiting_.load() > 0 && !stopping_.load())
    zt::platform::current_clock().sleep(std::chrono::milliseconds(10));
  zlb::os::mutex_guard g(mutex_);
  // Looked at again under the mutex: a restart may have switched the endpoint off while this
  // thread waited for it. check_connect() can restart as well, hence the same test after it.
  if (!ready_.load()) return true;
  check_connect(pass++);
  if (!ready_.load()) return true;

  std::vector<pollfd> fds;
  // Closed sockets are left out of fds, so this keeps the socket index that belongs to each entry.
  std::vector<int> which;
  for (int i = 0; i < SOCKETS; ++i) {
    int fd = sockets_[static_cast<std::size_t>(i)]->get_fd();
    if (fd < 0) continue;
    short events = POLLIN;
    // Writability is asked for only with frames queued or a connect pending. An idle socket is
    // nearly always writable and would make every poll return at once.
    for (auto& s : sessions_)
      if (s.socket == sockets_[static_cast<std::size_t>(i)].get() && (!s.queue.empty() || s.pending_channel >= 0))
        events |= POLLOUT;
    fds.push_back({fd, events, 0});
    which.push_back(i);
  }
  int n = ::poll(fds.data(), fds.size(), POLL_MS);
  if (n < 0) {
    if (errno == EINTR) return true;
    return false;
  }
  // The second condition keeps the stack's timers going under steady traffic, when the poll never
  // runs into its timeout.
  if (n == 0 || monotonic_ms() - last_tick_ms_ > POLL_MS) tick();
  if (n == 0) return true;

  for (std::size_t e = 0; e < fds.size(); ++e) {
    const short r = fds[e].revents;
    if (r == 0) continue;
    const int sock = which[e];
    zlb::tcpip::socket& s = *sockets_[static_cast<std::size_t>(sock)];
    if (s.get_fd() != fds[e].fd) continue;  // closed earlier in this pass
    const bool failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if (sock == 0) {
      // A closed listener has no descriptor and drops out of later polls until a restart opens it
      // again.
      if (failed) {
        std::cout << ALERT << "::dnp3: tcp listen error." << std::endl;
        s.close();
      } else if (r & POLLIN) {
        new_tcp_connection(sock);
      }
      continue;
    }
    if (sock == 1) {
      if (failed) {
        std::cout << ALERT << "::dnp3: udp socket error." << std::endl;
        s.close();
      } else if (r & POLLIN) {
        if (mode() == endpoint_data::mode_udp)
          udp_data_received(sock);
        else
          udp_broadcast_data_received(sock);
      }
      continue;
    }
    // From index 2 on the sockets belong to TCP sessions; one that no session points at is a
    // leftover and is closed.
    int owner = -1;
    for (int i = 0; i < SESSIONS; ++i)
      if (sessions_[static_cast<std::size_t>(i)].socket == &s) owner = i;
    if (owner < 0) {
      s.close();
      continue;
    }
    session& ss = sessions_[static_cast<std::size_t>(owner)];
    // With data still to read, the failure waits: the branch at the end reads first, and the
    // session is dropped once nothing is left.
    if (failed && !(r & POLLIN)) {
      const bool dialling = ss.pending_channel >= 0;
      drop_session(owner, !dialling);
      continue;
    }
    if (r & POLLOUT) {
      // For a pending connect, writable means that it has finished, well or badly;
      // connect_post_handler() finds out which.
      if (ss.pending_channel >= 0) {
        connect_post_handler(owner);
        continue;
      }
      if (!tcp_transmit_handler(owner)) {
        drop_session(owner, true);
        continue;
      }
    }
    if (r & POLLIN) tcp_data_received(sock, owner);
    else if (failed) drop_session(owner, true);
  }
  return true;
}

void endpoint::new_tcp_connection(int sock) {
  zlb::tcpip::address peer;
  int fd = sockets_[static_cast<std::size_t>(sock)]->accept(peer);
  if (fd < 0) return;
  // Refused before a session is taken, so strangers cannot use up the sessions.
  if (settings_.limit_master && !master_ip(peer.get_host_address())) {
    ::close(fd);
    return;
  }
  for (int i = 0; i < SESSIONS; ++i) {
    session& s = sessions_[static_cast<std::size_t>(i)];
    if (s.socket != nullptr) continue;
    // Sockets 0 and 1 are the listener and the UDP socket, so session i owns socket i + 2.
    zlb::tcpip::socket& own = *sockets_[static_cast<std::size_t>(i + 2)];
    own.close();
    own.attach(fd, zlb::tcpip::stream, false, 0);
    own.set_nonblocking(true);
    s.socket = &own;
    s.address = peer;
    s.queue.clear();
    assembly_[static_cast<std::size_t>(i)].reset();
    // The -1 says that the peer called in; a dial-out passes its channel here instead.
    outstation_.new_connection(i, true, -1);
    return;
  }
  ::close(fd);
}

void endpoint::tcp_data_received(int, int i) {
  session& s = sessions_[static_cast<std::size_t>(i)];
  int n = s.socket->read(rx_, BUFFER_SIZE);
  if (n > 0) {
    zlb::dnp3::Bytes bytes(rx_, rx_ + n);
    std::string id = zlb::dnp3::generate_tcp_id(s.address.get_host_address());
    serve(i, s.address.get_host_address(), bytes, id);
    return;
  }
  // Nothing to read just now is no reason to drop the session; a read of 0, the peer's close, or
  // another error is.
  if (n < 0 && errno == EAGAIN) return;
  drop_session(i, true);
}

void endpoint::udp_data_received(int sock) {
  zlb::tcpip::socket& u = *sockets_[static_cast<std::size_t>(sock)];
  zlb::tcpip::address from;
  int n = u.read(rx_, BUFFER_SIZE, from);
  if (n < 1) {
    std::cout << ALERT << "::dnp3: udp socket read error: " << n << std::endl;
    u.close();
    return;
  }
  std::string id = zlb::dnp3::generate_udp_id(from.get_host_address(), from.get_host_port());
  bool matched = false;
  // A sender is known by both address and port, so the same host on a new port counts as a new
  // peer.
  for (int i = 0; i < SESSIONS; ++i) {
    session& s = sessions_[static_cast<std::size_t>(i)];
    if (s.socket == nullptr || s.address.get_host_address() != from.get_host_address() ||
        s.address.get_host_port() != from.get_host_port())
      continue;
    matched = true;
    s.last_activity = uptime_s();
    zlb::dnp3::Bytes bytes(rx_, rx_ + n);
    serve(i, from.get_host_address(), bytes, id);
  }
  if (matched) return;
  if (settings_.limit_master && !master_ip(from.get_host_address())) return;
  // The unreserved session idle the longest is taken over. With last activities of 40, 15 and 90
  // the second is chosen, and one unused since the restart has 0 and goes first. If all are
  // reserved, the datagram is dropped.
  int chosen = -1;
  for (int i = 0; i < SESSIONS; ++i) {
    session& s = sessions_[static_cast<std::size_t>(i)];
    if (s.reserved) continue;
    if (chosen < 0 || s.last_activity < sessions_[static_cast<std::size_t>(chosen)].last_activity) chosen = i;
  }
  if (chosen < 0) return;
  session& s = sessions_[static_cast<std::size_t>(chosen)];
  outstation_.new_connection(chosen, false, -1);
  s.socket = &u;
  s.address = from;
  s.last_activity = uptime_s();
  assembly_[static_cast<std::size_t>(chosen)].reset();
  zlb::dnp3::Bytes bytes(rx_, rx_ + n);
  serve(chosen, from.get_host_address(), bytes, id);
}

void endpoint::udp_broadcast_data_received(int sock) {
  zlb::tcpip::socket& u = *sockets_[static_cast<std::size_t>(sock)];
  zlb::tcpip::address from;
  int n = u.read(rx_, BUFFER_SIZE, from);
  if (n < 1) {
    std::cout << ALERT << "::dnp3: udp socket read error: " << n << std::endl;
    u.close();
    return;
  }
  zlb::dnp3::Bytes bytes(rx_, rx_ + n);
  // The TCP form of the id, without the port, which permit_handler() compares with each master's
  // address.
  std::string id = zlb::dnp3::generate_tcp_id(from.get_host_address());
  serve(BROADCAST_DATALINK, from.get_host_address(), bytes, id);
}

// Called by the stack to send a frame. UDP frames go out at once; TCP frames are queued and sent
// by tcp_transmit_handler() when poll finds the socket writable. A datalink beyond the sessions
// has no socket to answer on.
void endpoint::transmit_handler(int datalink, zlb::dnp3::Lpdu const& frame) {
  if (datalink < 0 || datalink >= SESSIONS) return;
  session& s = sessions_[static_cast<std::size_t>(datalink)];
  if (!is_open(s.socket)) return;
  zlb::dnp3::Bytes bytes = frame.getBytes();
  if (mode() == endpoint_data::mode_udp) {
    std::size_t n = std::min<std::size_t>(bytes.size(), BUFFER_SIZE);
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(n), tx_);
    s.socket->write(tx_, static_cast<int>(n), s.address);
    return;
  }
  if (s.queue.size() < QUEUE_LIMIT) {
    s.queue.push_back(std::move(bytes));
    return;
  }
  // A peer that reads nothing: the session goes rather than the memory.
  drop_session(datalink, true);
}

// Sends at most one frame each time the socket is writable. False tells the caller to drop the
// session.
bool endpoint::tcp_transmit_handler(int i) {
  session& s = sessions_[static_cast<std::size_t>(i)];
  if (!is_open(s.socket) || s.queue.empty()) return true;
  zlb::dnp3::Bytes frame = std::move(s.queue.front());
  s.queue.pop_front();
  std::size_t n = std::min<std::size_t>(frame.size(), BUFFER_SIZE);
  std::copy(frame.begin(), frame.begin() + static_cast<long>(n), tx_);
  // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends the
  // whole process.
  ssize_t written = ::send(s.socket->get_fd(), tx_, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (written < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Back to the front, not the end, so that the order of the byte stream is kept.
      s.queue.push_front(std::move(frame));
      return true;
    }
    return false;
  }
  // The unsent rest goes first next time: of 200 bytes with 150 written, the last 50 are put back.
  if (static_cast<std::size_t>(written) < frame.size()) {
    frame.erase(frame.begin(), frame.begin() + written);
    s.queue.push_front(std::move(frame));
  }
  return true;
}

// Only notes the request; check_connect() does the dialling on a later pass of the loop. Outside
// the dial-out mode requests are ignored.
void endpoint::connect_handler(int channel, bool cancel) {
  zlb::os::mutex_guard g(mutex_);
  if (mode() != endpoint_data::mode_tcp_dial) return;
  requests_.push_back({channel, cancel});
}

void endpoint::check_connect(int pass) {
  // loop_pass() already holds this mutex, and restart() below locks it once more, so it has to be
  // a recursive one.
  zlb::os::mutex_guard g(mutex_);
  // Every 50th pass, beginning with the first, gives up dial-outs older than DIAL_LIMIT_S and
  // looks whether the address to bind to has changed, which calls for a restart.
  if (pass % 50 == 0) {
    const unsigned long now = uptime_s();
    for (auto& s : sessions_)
      if (s.pending_channel >= 0 && now - s.last_activity > DIAL_LIMIT_S) {
        if (s.socket) s.socket->close();
        s.pending_channel = -1;
        s.socket = nullptr;
      }
    if (interface::LoopbackIpCheck(arena_, "DNP3: ", true, settings_.use_loopback, bind_address_)) {
      restart();
      return;
    }
  }
  while (!requests_.empty()) {
    connect_control r = requests_.front();
    if (r.cancel) {
      // Only a connect still pending is cancelled; an established session has pending_channel -1
      // and stays.
      for (auto& s : sessions_)
        if (s.pending_channel == r.channel) {
          if (s.socket) s.socket->close();
          s.socket = nullptr;
          s.pending_channel = -1;
        }
      requests_.pop_front();
      continue;
    }
    bool already = false;
    // A channel that is already dialling is not dialled a second time.
    for (auto& s : sessions_) already = already || s.pending_channel == r.channel;
    if (already) {
      requests_.pop_front();
      continue;
    }
    int free = -1;
    for (int i = 0; i < SESSIONS && free < 0; ++i)
      if (sessions_[static_cast<std::size_t>(i)].socket == nullptr) free = i;
    // The request stays at the front, so those behind it wait too and the order is kept.
    if (free < 0) return;  // waits for a later pass
    requests_.pop_front();
    session& s = sessions_[static_cast<std::size_t>(free)];
    zlb::tcpip::socket& own = *sockets_[static_cast<std::size_t>(free + 2)];
    own.close();
    s.socket = &own;
    s.pending_channel = r.channel;
    // Here this is the start of the dial, from which the time limit above is counted.
    s.last_activity = uptime_s();
    s.queue.clear();
    assembly_[static_cast<std::size_t>(free)].reset();
    auto masters = settings_.unsolicited_masters();
    if (r.channel >= 0 && r.channel < static_cast<int>(masters.size()))
      s.address = masters[static_cast<std::size_t>(r.channel)]->address();
    int result = -1;
    int error = 0;
    try {
      own.open(zlb::tcpip::ipv4, zlb::tcpip::stream);
      own.set_nonblocking(true);
      if (bind_address_.is_valid()) own.bind(zlb::tcpip::address(bind_address_.get_host_address(), 0));
      result = ::connect(own.get_fd(), s.address.get_sockaddr(), sizeof(sockaddr_in));
      // EINPROGRESS is the usual result on a non-blocking socket: the session stays pending, and
      // the loop finishes it when the socket becomes writable. Any other error frees the session
      // at once.
      error = result == 0 ? 0 : errno;
    } catch (zlb::tcpip::error const&) {
      error = -1;
    }
    if (result == 0) {
      // The channel is handed to the stack before pending_channel is cleared, which turns the
      // session from dialling into connected.
      outstation_.new_connection(free, true, r.channel);
      s.pending_channel = -1;
    } else if (error != EINPROGRESS) {
      own.close();
      s.pending_channel = -1;
      s.socket = nullptr;
    }
  }
}

void endpoint::connect_post_handler(int i) {
  session& s = sessions_[static_cast<std::size_t>(i)];
  int error = 0;
  socklen_t len = sizeof error;
  // SO_ERROR holds the outcome of the finished connect; 0 means that it succeeded.
  if (::getsockopt(s.socket->get_fd(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
    outstation_.new_connection(i, true, s.pending_channel);
    s.pending_channel = -1;
    return;
  }
  // No end_connection() here, since the stack was never told of this connection.
  s.pending_channel = -1;
  s.socket->close();
  s.socket = nullptr;
}

}  // namespace zt::qnv::dnp3
