// The GRE keepalive: its raw socket, its timer, the packets it sends and the
// verdicts on what it reads.
#include "monitor/vpn/gre-keepalive.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "zlb/async/core.h"
#include "zlb/log/report.h"

namespace zt::qnv::Gre {

namespace {

// The socket of the unit.
class raw_socket : public KeepaliveIo {
 public:
  // Returns a bound, non-blocking descriptor, or -1 with the reason in error. Each failing step
  // after the socket call builds its message before the shared close below, so errno is still the
  // one that step set.
  int Open(const zlb::tcpip::address& local, const std::string& label, std::string& error) override {
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, GRE_PROTOCOL);
    if (fd < 0) {
      error = "GRE " + label + ": unable to open keepalive socket, " + std::strerror(errno);
      return -1;
    }
    const int on = 1;
    sockaddr_in sa{};
    // Binding to the tunnel's local address limits what the socket receives to datagrams sent to
    // that address; the address is held in host order, hence htonl.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(local.get_host_address()));
    // With IP_HDRINCL the sender supplies the IP header itself, so the bytes given to Send must
    // start with one.
    if (::setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) {
      error = "GRE " + label + ": unable to open keepalive socket, " + std::strerror(errno);
    } else if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      error = "GRE " + label + ": unable to set keepalive source address to " + local.get_address_str() + ", " +
              std::strerror(errno);
    } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      error = "GRE " + label + ": unable to open keepalive socket, " + std::strerror(errno);
    } else {
      return fd;
    }
    ::close(fd);
    return -1;
  }
  void Close(int fd) override { ::close(fd); }
  long Send(int fd, const std::uint8_t* bytes, std::size_t len, const zlb::tcpip::address& to) override {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(to.get_host_address()));
    return ::sendto(fd, bytes, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  long Receive(int fd, std::uint8_t* bytes, std::size_t len) override { return ::recv(fd, bytes, len, 0); }
};

std::uint32_t host32(const zlb::tcpip::address& a) { return static_cast<std::uint32_t>(a.get_host_address()); }

}  // namespace

// ------------------------------------------------------------ statistics

const char* const KeepaliveStatistics::NAMES[COUNT] = {"kaReplies",       "kaPacketsReceived",
                                                       "kaBadPacketsReceived", "kaSent",
                                                       "kaRepliesSent",   "kaInternalErrors"};

void KeepaliveStatistics::Increment(Index i) {
  zlb::os::mutex_guard g(lock_);
  counters_[i].Increment();
}

void KeepaliveStatistics::Clear() {
  zlb::os::mutex_guard g(lock_);
  for (auto& c : counters_) c.Clear();
}

std::uint32_t KeepaliveStatistics::Count(Index i) const {
  zlb::os::mutex_guard g(lock_);
  return counters_[i].Count();
}

std::string KeepaliveStatistics::ReportStr(Index i, bool html) const {
  zlb::os::mutex_guard g(lock_);
  return counters_[i].ReportStr(html);
}

// The match is exact and the position found serves as the Index, so NAMES must keep the order of
// the enum: "kaSent" gives 3. An unknown name gives -1, which must not be used to index the
// counters.
int KeepaliveStatistics::Find(const char* name) {
  for (int i = 0; i < COUNT; ++i)
    if (std::strcmp(name, NAMES[i]) == 0) return i;
  return -1;
}

// ------------------------------------------------------------- keepalive

Keepalive::Keepalive(const std::atomic<bool>& debug)
    : debug_(debug), raw_(std::make_unique<raw_socket>()), io_(raw_.get()) {}

// Closes through io_, so an object handed to SetIo must outlive this one or be replaced before.
Keepalive::~Keepalive() { close_socket(); }

// Null returns to the built-in raw socket. Switch only while no socket is open, because
// close_socket() hands the descriptor to whichever io_ is current.
void Keepalive::SetIo(KeepaliveIo* io) { io_ = io != nullptr ? io : raw_.get(); }

// Does nothing when a socket is open. A failure is printed and leaves socket_ at -1; timeout()
// tries again each period.
void Keepalive::open_socket() {
  if (socket_ >= 0) return;
  std::string error;
  socket_ = io_->Open(settings_.local, settings_.label, error);
  if (socket_ < 0) std::cout << error << std::endl;
}

void Keepalive::close_socket() {
  if (socket_ < 0) return;
  io_->Close(socket_);
  socket_ = -1;
}

// An idle of 10 gives a timeout of 10000; an idle of 0 switches the timer off.
void Keepalive::rearm() { set_timeout(settings_.idle > 0 ? settings_.idle * 1000 : 0); }

void Keepalive::Start(const TunnelSnapshot& settings) {
  zlb::async::core* c = get_core();
  std::unique_ptr<zlb::async::core::guard> parked;
  // The guard is held to the end of the method, so that the event loop does not run the callbacks
  // over half-replaced settings. Without a core there is no loop to hold off.
  if (c != nullptr) parked = std::make_unique<zlb::async::core::guard>(*c);
  set_timeout(0);
  close_socket();
  settings_ = settings;
  missed_ = 0;
  keepalive_due_ = false;
  reply_pending_ = false;
  if (!settings_.enabled) {
    link.InitialValue(false);
    return;
  }
  // With idle 0 no timer could ever judge the link, so it starts as up; otherwise it starts as
  // down until parse() accepts a packet.
  link.InitialValue(settings_.idle == 0);
  rearm();
  open_socket();
}

void Keepalive::Stop() {
  zlb::async::core* c = get_core();
  std::unique_ptr<zlb::async::core::guard> parked;
  if (c != nullptr) parked = std::make_unique<zlb::async::core::guard>(*c);
  set_timeout(0);
  close_socket();
  keepalive_due_ = false;
  reply_pending_ = false;
  link.Set(false);
}

bool Keepalive::get_event_set(int& fd, int& events) {
  if (socket_ < 0) return false;
  fd = socket_;
  events = zlb::async::readable_event;
  // Writability is asked for only while something waits to go out; a socket is nearly always
  // writable, and the loop would otherwise spin.
  if (reply_pending_ || keepalive_due_) events |= zlb::async::writable_event;
  return true;
}

// Runs after a whole idle period without an accepted packet, since readable() restarts the timer
// on each one. It only marks the keepalive as due; writable() sends it.
bool Keepalive::timeout() {
  open_socket();
  keepalive_due_ = true;
  rearm();
  // With retry 3, four silent periods raise missed_ from 0 to 4 and the fifth takes the link down.
  // Keepalives go on after that, so a returning peer is noticed.
  if (missed_ <= settings_.retry) {
    ++missed_;
  } else if (link.MonitorValue()) {
    std::cout << prefix() << "link is down" << std::endl;
    link.Set(false);
  }
  return true;
}

// True only when the whole packet went out. On a failure errored() may have closed or replaced the
// socket, so callers must check socket_ again before another send.
bool Keepalive::send(const std::uint8_t* bytes, std::size_t len) {
  const long n = io_->Send(socket_, bytes, len, settings_.remote);
  if (n == static_cast<long>(len)) return true;
  if (n >= 0) {
    if (debug())
      std::cout << prefix() << "message sent incorrect length, message size " << len << ", sent " << n << std::endl;
    statistics.Increment(KeepaliveStatistics::InternalErrors);
    errored();
    return false;
  }
  // Saved first, because the debug output may change errno.
  const int e = errno;
  if (debug()) std::cout << prefix() << "unable to send message, " << std::strerror(e) << std::endl;
  // A route that is not there yet, or a full queue: the next period tries again.
  if (e != EHOSTUNREACH && e != EAGAIN && e != EINVAL && e != ENETUNREACH) {
    statistics.Increment(KeepaliveStatistics::InternalErrors);
    errored();
  }
  return false;
}

bool Keepalive::writable() {
  if (reply_pending_) {
    // Cleared before the send: a reply that fails is dropped, not repeated.
    reply_pending_ = false;
    if (socket_ >= 0 && send(reply_, REPLY_SIZE)) statistics.Increment(KeepaliveStatistics::RepliesSent);
  }
  // Checked anew, as a failed reply may have left no socket; the keepalive then stays due until
  // one is open.
  if (keepalive_due_ && socket_ >= 0) {
    keepalive_due_ = false;
    if (!ZT_ASSERT(settings_.local.is_valid_and_nonzero() && settings_.remote.is_valid_and_nonzero())) {
      statistics.Increment(KeepaliveStatistics::InternalErrors);
      return true;
    }
    std::uint8_t packet[KEEPALIVE_SIZE];
    BuildKeepalive(host32(settings_.local), host32(settings_.remote), packet);
    if (send(packet, sizeof packet)) statistics.Increment(KeepaliveStatistics::Sent);
  }
  return true;
}

// True means the packet shows the peer to be alive, which makes readable() raise the link.
// Malformed packets are counted as bad, foreign ones not at all.
bool Keepalive::parse(const std::uint8_t* bytes, std::size_t len) {
  const ParseResult r = ParseDatagram(bytes, len, host32(settings_.local), host32(settings_.remote));
  switch (r.verdict) {
    case Verdict::TooShort:
      if (debug()) std::cout << prefix() << "received packet, bad length (too short)" << std::endl;
      statistics.Increment(KeepaliveStatistics::BadPacketsReceived);
      return false;
    case Verdict::BadLength:
      if (debug()) std::cout << prefix() << "received packet, bad IP length " << r.total_length << std::endl;
      statistics.Increment(KeepaliveStatistics::BadPacketsReceived);
      return false;
    case Verdict::BadHeader:
      if (debug()) std::cout << prefix() << "received packet, bad IP header length" << std::endl;
      statistics.Increment(KeepaliveStatistics::BadPacketsReceived);
      return false;
    case Verdict::BadProtocol: {
      if (debug()) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", r.protocol);
        std::cout << prefix() << "received packet, bad protocol " << r.protocol << " (0x" << hex << ")" << std::endl;
      }
      statistics.Increment(KeepaliveStatistics::BadPacketsReceived);
      return false;
    }
    case Verdict::Foreign:
      return false;
    case Verdict::Reply:
      statistics.Increment(KeepaliveStatistics::Replies);
      return true;
    case Verdict::PeerKeepalive:
      // Copied because r ends with this call. There is room for one reply, so a second keepalive
      // read before writable() runs replaces the first.
      std::memcpy(reply_, r.reply, REPLY_SIZE);
      reply_pending_ = true;
      [[fallthrough]];
    case Verdict::Traffic:
      statistics.Increment(KeepaliveStatistics::PacketsReceived);
      return true;
  }
  return false;
}

bool Keepalive::readable() {
  std::uint8_t buffer[RECEIVE_BUFFER];
  while (socket_ >= 0) {
    const long n = io_->Receive(socket_, buffer, sizeof buffer);
    if (n < 0) {
      // An empty queue is the normal end of the loop; any other error gets a fresh socket, read at
      // the next event.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        close_socket();
        open_socket();
      }
      break;
    }
    if (parse(buffer, static_cast<std::size_t>(n))) {
      link.Set(true);
      missed_ = 0;
      rearm();
    }
  }
  return true;
}

bool Keepalive::errored() {
  close_socket();
  if (settings_.enabled) {
    // The timer is armed even if reopening fails, so that timeout() can try again.
    open_socket();
    rearm();
  } else {
    set_timeout(0);
  }
  return true;
}

}  // namespace zt::qnv::Gre
