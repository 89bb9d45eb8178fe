// The ICMP echo poller and its identifiers.
//
// The owners' threads start a poll (SendData) and ask for replies
// (HasNewReply); the loop's thread sends, repeats and receives. Every change
// of the identifiers, the sequence, the send count, the write flag and the
// reply times happens under the poller's lock, so that a late reply to an
// earlier poll never meets a poll that has just begun. The loop's timer is
// set only with that lock released: from another thread, setting it waits
// for the loop, which may itself be waiting for the lock.
#include "monitor/network/icmp-poller.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "hardware/factory-config.h"
#include "monitor/utils.h"
#include "zlb/os/error.h"
#include "zlb/os/time.h"

namespace zt::qnv::ConnectionTester {

namespace {

constexpr std::size_t IP_HEADER_MIN = 20;
constexpr int ICMP_PROTOCOL = 1;
constexpr unsigned char ECHO_REPLY = 0;
constexpr unsigned char ECHO_REQUEST = 8;
// Datagrams taken in one turn of the loop: a flood of ICMP traffic to the
// unit must not keep the loop from its other clients.
constexpr int READS_PER_TURN = 100;

void say(const std::string& text) { std::cout << "ConnectionTester" << text << std::endl; }

}  // namespace

ICMPIdentifierGenerator::ICMPIdentifierGenerator(const unsigned char mac[6]) {
  for (int k = 0; k < 6; ++k)
    state_[k % 3] = static_cast<unsigned short>((state_[k % 3] << 8) | mac[k]);
}

unsigned short ICMPIdentifierGenerator::Next() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<unsigned short>(::nrand48(state_) & 0xFFFF);
}

unsigned short NextICMPIdentifier(FactoryConfig::Parser& factory) {
  static std::mutex creation;
  static ICMPIdentifierGenerator* generator = nullptr;  // for the life of the process
  {
    std::lock_guard<std::mutex> g(creation);
    if (generator == nullptr) {
      unsigned char mac[6];
      if (factory.ReadMacAddress(0, mac)) {
        generator = new ICMPIdentifierGenerator(mac);
      } else {
        say(": unable to generate a random ICMP identifier");
        generator = new ICMPIdentifierGenerator();
      }
    }
  }
  return generator->Next();
}

void BuildEchoRequest(unsigned short identifier, unsigned short sequence, unsigned char out[ECHO_REQUEST_SIZE]) {
  out[0] = ECHO_REQUEST;
  out[1] = 0;
  out[2] = out[3] = 0;
  out[4] = static_cast<unsigned char>(identifier >> 8);
  out[5] = static_cast<unsigned char>(identifier & 0xFF);
  out[6] = static_cast<unsigned char>(sequence >> 8);
  out[7] = static_cast<unsigned char>(sequence & 0xFF);
  // The sum is of little-endian words: stored the same way it verifies.
  unsigned short sum = CalculateCheck(out, ECHO_REQUEST_SIZE);
  out[2] = static_cast<unsigned char>(sum & 0xFF);
  out[3] = static_cast<unsigned char>(sum >> 8);
}

bool IsAwaitedEchoReply(const unsigned char* d, std::size_t length, unsigned long remote, unsigned short awaited) {
  if (d == nullptr || length < IP_HEADER_MIN) return false;
  if ((d[0] >> 4) != 4) return false;
  std::size_t header = static_cast<std::size_t>(d[0] & 0x0F) * 4;
  if (header < IP_HEADER_MIN) return false;
  std::size_t total = static_cast<std::size_t>(d[2]) << 8 | d[3];
  if (total != length) return false;
  if (d[9] != ICMP_PROTOCOL) return false;
  // Before any checksum: both sums stay inside the datagram.
  if (header + ECHO_REQUEST_SIZE > total) return false;
  if (CalculateCheck(d, static_cast<unsigned>(header)) != 0) return false;
  const unsigned char* icmp = d + header;
  if (icmp[0] != ECHO_REPLY) return false;
  if (CalculateCheck(icmp, ECHO_REQUEST_SIZE) != 0) return false;
  unsigned long source = static_cast<unsigned long>(d[12]) << 24 | static_cast<unsigned long>(d[13]) << 16 |
                         static_cast<unsigned long>(d[14]) << 8 | d[15];
  if (source != remote) return false;
  unsigned short identifier = static_cast<unsigned short>(icmp[4] << 8 | icmp[5]);
  return identifier == awaited;
}

ICMPPoller::ICMPPoller(unsigned short identifier, const std::string& address)
    : request_identifier_(identifier), awaited_identifier_(identifier), remote_text_(address) {}

ICMPPoller::~ICMPPoller() {
  zlb::os::mutex_guard g(lock_);
  close_socket();
}

void ICMPPoller::Start(zlb::async::core& loop) {
  set_timeout(0);
  reset_timeout_on_read(false);
  {
    zlb::os::mutex_guard g(lock_);
    remote_.invalidate();
  }
  loop.insert_client(*this);
}

void ICMPPoller::Stop(zlb::async::core& loop) {
  set_timeout(0);
  loop.remove_client(*this);
}

void ICMPPoller::SendData() {
  // Looked up before the lock: a name may take seconds to resolve, and the
  // loop's thread takes the lock.
  zlb::tcpip::address resolved(remote_text_);
  {
    zlb::os::mutex_guard g(lock_);
    if (socket_ < 0) open_socket();
    if (socket_ < 0) return;
    ++request_identifier_;
    awaited_identifier_ = request_identifier_;
    sequence_ = 0;
    sends_ = 0;
    remote_ = resolved;
  }
  // The send itself happens on the loop.
  set_timeout(1);
}

bool ICMPPoller::HasNewReply() {
  zlb::os::mutex_guard g(lock_);
  if (reply_time_ == reply_time_seen_) return false;
  reply_time_seen_ = reply_time_;
  return true;
}

std::string ICMPPoller::Identity() const {
  zlb::tcpip::address a(remote_text_);
  return "ICMP to " + remote_text_ + (a.is_valid_and_nonzero() ? "" : " (invalid)");
}

unsigned short ICMPPoller::RequestIdentifier() {
  zlb::os::mutex_guard g(lock_);
  return request_identifier_;
}

bool ICMPPoller::get_event_set(int& fd, int& events) {
  zlb::os::mutex_guard g(lock_);
  if (socket_ < 0) return false;
  fd = socket_;
  events = write_wanted_ ? (zlb::async::readable_event | zlb::async::writable_event) : zlb::async::readable_event;
  return true;
}

bool ICMPPoller::timeout() {
  {
    zlb::os::mutex_guard g(lock_);
    write_wanted_ = true;
  }
  set_timeout(0);
  return true;
}

bool ICMPPoller::writable() {
  int next_timeout = -1;  // -1: the timer stays as it is
  {
    zlb::os::mutex_guard g(lock_);
    if (socket_ < 0) return true;
    // The reply has come, or the address is unusable: nothing to send, and
    // the socket is no longer watched for writing.
    if (awaited_identifier_ != request_identifier_ || !remote_.is_valid_and_nonzero()) {
      write_wanted_ = false;
      return true;
    }
    ++sequence_;
    unsigned char request[ECHO_REQUEST_SIZE];
    BuildEchoRequest(request_identifier_, sequence_, request);
    ssize_t n = ::sendto(socket_, request, sizeof request, MSG_DONTWAIT, remote_.get_sockaddr(),
                         remote_.get_sockaddr_len());
    int err = errno;
    bool failed = false;
    if (n == static_cast<ssize_t>(ECHO_REQUEST_SIZE)) {
      write_wanted_ = false;
      if (sends_ == 0) stats_.Increment(STAT_POLLS_SENT);
      ++sends_;
      next_timeout = sends_ >= MAX_REQUESTS ? 0 : REPEAT_MS;
    } else if (n >= 0) {
      say(": ICMP message sent incorrect length, message size " + std::to_string(ECHO_REQUEST_SIZE) + ", sent " +
          std::to_string(n));
      failed = true;
    } else {
      say(": unable to send ICMP message, " + zlb::os::system_error_text(err));
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Tried again when the socket can take it.
      } else if (err == ENETUNREACH || err == EHOSTUNREACH || err == EINVAL) {
        write_wanted_ = false;
        next_timeout = UNREACHABLE_RETRY_MS;
      } else {
        failed = true;
      }
    }
    if (failed) {
      stats_.Increment(STAT_ERRORS);
      reset_socket();
      write_wanted_ = false;
      next_timeout = socket_ >= 0 ? REPEAT_MS : 0;
    }
  }
  if (next_timeout >= 0) set_timeout(next_timeout);
  return true;
}

bool ICMPPoller::readable() {
  for (int i = 0; i < READS_PER_TURN; ++i) {
    int fd;
    {
      zlb::os::mutex_guard g(lock_);
      fd = socket_;
    }
    if (fd < 0) return true;
    unsigned char datagram[MAX_DATAGRAM];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = ::recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &from_length);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return true;
      if (err == EINTR) continue;
      say(": ICMP recvfrom error " + zlb::os::system_error_text(err));
      stats_.Increment(STAT_ERRORS);
      errored();
      return true;
    }
    if (n == 0) {
      say(": ICMP recvfrom error EOF");
      stats_.Increment(STAT_ERRORS);
      errored();
      return true;
    }
    CheckPacket(datagram, static_cast<std::size_t>(n));
  }
  return true;
}

void ICMPPoller::CheckPacket(const unsigned char* datagram, std::size_t length) {
  {
    zlb::os::mutex_guard g(lock_);
    if (!IsAwaitedEchoReply(datagram, length, remote_.get_host_address(), awaited_identifier_)) return;
    // Copies of this reply no longer match, and the repeats stop.
    awaited_identifier_ = static_cast<unsigned short>(awaited_identifier_ - 1);
    stats_.Increment(STAT_REPLIES_RECEIVED);
    reply_time_ = zlb::os::uptime();
  }
  set_timeout(0);
}

bool ICMPPoller::errored() {
  zlb::os::mutex_guard g(lock_);
  reset_socket();
  return true;
}

void ICMPPoller::open_socket() {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, ICMP_PROTOCOL);
  if (fd < 0) {
    say(": unable to open ICMP socket, " + zlb::os::system_error_text(errno));
    socket_ = -1;
    return;
  }
  descriptor_nonblocking(fd, true);
  socket_ = fd;
  say(": ICMP resetting");
}

void ICMPPoller::close_socket() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void ICMPPoller::reset_socket() {
  close_socket();
  open_socket();
}

}  // namespace zt::qnv::ConnectionTester
