// The pass-through client: bytes between two descriptors, with push-back,
// the diagnostic-mode command and the modem lines copied across.
#include "monitor/cellular/wls-3g-passthrough.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include "hardware/modem.h"
#include "hardware/serial-port.h"
#include "monitor/arena.h"
#include "monitor/utils.h"
#include "zlb/log/report.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/error.h"
#include "zlb/tcpip/interfaces.h"

namespace zt::qnv::wls_3g {

namespace {

// Carries bytes between two paired clients on one event loop, each reading into its own buffer and
// writing out what its partner's buffer holds. A full buffer stops asking for reads, so a slow
// side pushes back on the sender instead of losing bytes. A failed or closed descriptor just
// leaves a client dead, and the owner finds that out through dead(). The diagnostic server builds
// on this: it accepts a network connection, pairs it with the module's port, and uses a periodic
// check to end dead pairs and reopen its listener.
constexpr int LINE_PERIOD_MS = 100;

// Only the loop's own thread, or one holding the loop parked, touches a client.
struct loop_hold {
  // A client not yet inserted has a null loop, and then nothing is held. Holds nest:
  // server::stop() takes one and the clients' stop() takes it again.
  explicit loop_hold(zlb::async::core* c) {
    if (c != nullptr) g.emplace(*c);
  }
  std::optional<zlb::async::core::guard> g;
};

}  // namespace

passthrough_client::passthrough_client(arena* a) : arena_(a) {}

passthrough_client::~passthrough_client() {
  // With the loop parked: the partner, which the loop may still run, never
  // looks at this client again, and this one leaves the loop whole.
  loop_hold h(loop_);
  // The partner may have been paired with another client since, so its link is cleared only if it
  // still points here.
  if (partner_ != nullptr && partner_->partner_ == this) partner_->partner_ = nullptr;
  if (loop_ != nullptr) loop_->remove_client(*this);
  if (fd_ >= 0) ::close(fd_);
}

void passthrough_client::insert(zlb::async::core& loop) {
  if (loop_ == &loop) return;
  if (loop_ != nullptr) loop_->remove_client(*this);
  loop_ = &loop;
  loop.insert_client(*this);
}

void passthrough_client::start(passthrough_client& partner, int module_type, bool diagnostic, client_types type,
                               char const* device, unsigned speed) {
  loop_hold h(loop_);
  if (fd_ >= 0) ::close(fd_);
  // Only types 3 and 4 need the mode command, and only on the diagnostic port: type 3 with
  // diagnostic set gives 1, type 10 gives 0.
  pending_command_ = diagnostic && (module_type == 3 || module_type == 4) ? 1 : 0;
  partner_ = &partner;
  module_type_ = module_type;
  type_ = type;
  fill_ = 0;
  // A null or empty device name leaves fd_ at -1, which dead() reports just like a failed open.
  fd_ = device != nullptr && *device != '\0' ? open_serial(device, speed, 8, 1, 0, 0, false) : -1;
  set_timeout(LINE_PERIOD_MS);
}

// Takes over the descriptor, which stop(), errored(), the destructor or a later start() closes.
// The line timer is not set, since a network peer has no modem lines.
void passthrough_client::start(passthrough_client& partner, int descriptor) {
  loop_hold h(loop_);
  if (fd_ >= 0) ::close(fd_);
  partner_ = &partner;
  type_ = network;
  descriptor_nonblocking(descriptor, true);
  pending_command_ = 0;
  fill_ = 0;
  fd_ = descriptor;
}

void passthrough_client::stop() {
  loop_hold h(loop_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  set_timeout(0);
}

bool passthrough_client::dead() const {
  loop_hold h(loop_);
  return fd_ < 0;
}

// The pointer leads into buffer_ itself and holds only until the next consumed_data() or
// readable().
bool passthrough_client::get_data(unsigned char const*& data, int& length) const {
  data = buffer_;
  length = fill_;
  return fill_ > 0;
}

void passthrough_client::consumed_data(int count) {
  if (count >= fill_) {
    fill_ = 0;
    return;
  }
  if (count <= 0) return;
  // After a partial write the rest moves to the front, keeping the order: with 10 bytes held and 4
  // taken, bytes 4 to 9 move to 0 to 5 and fill_ becomes 6.
  std::memmove(buffer_, buffer_ + count, static_cast<size_t>(fill_ - count));
  fill_ -= count;
}

bool passthrough_client::get_event_set(int& fd, int& events) {
  if (fd_ < 0) return false;
  fd = fd_;
  events = 0;
  // Bit 1 asks for reads and bit 2 for writes. With a full buffer and nothing to write, events is
  // 0 and the descriptor is not polled at all; the sender's bytes then back up in the kernel.
  if (fill_ < buffer_size) events |= 1;
  if (pending_command_ != 0 || (partner_ != nullptr && partner_->have_data())) events |= 2;
  return events != 0;
}

bool passthrough_client::readable() {
  if (fd_ < 0) return true;
  // A read of zero bytes would return 0 and look like a closed peer below, so a full buffer must
  // not reach it.
  if (fill_ >= buffer_size) {
    ZT_ASSERT(!"readable");
    return true;
  }
  ssize_t n = ::read(fd_, buffer_ + fill_, static_cast<size_t>(buffer_size - fill_));
  if (n > 0) {
    fill_ += static_cast<int>(n);
    // Passed on at once where the partner takes it, not a loop pass later;
    // what it does not take waits here for its writable event.
    if (partner_ != nullptr) partner_->writable();
  } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    // Nothing this time.
  } else {
    // A return of 0 means the far end closed; it ends the client like a hard error does.
    errored();
  }
  return true;
}

bool passthrough_client::writable() {
  if (fd_ < 0) return true;
  // The command goes out ahead of any partner data. That data stays in the partner's buffer, which
  // keeps the write event requested for the next pass.
  if (pending_command_ != 0) {
    (void)!::write(fd_, diagnostic_command, sizeof diagnostic_command);
    pending_command_ = 0;
    return true;
  }
  unsigned char const* data = nullptr;
  int length = 0;
  if (partner_ == nullptr || !partner_->get_data(data, length)) return true;
  ssize_t n = ::write(fd_, data, static_cast<size_t>(length));
  if (n > 0)
    partner_->consumed_data(static_cast<int>(n));
  else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return true;
  else
    errored();
  return true;
}

// Bytes already read stay in buffer_, so the partner can still write them out after this side has
// died.
bool passthrough_client::errored() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return true;
}

bool passthrough_client::timeout() {
  if (fd_ < 0 || type_ == network) return true;
  int bits = 0;
  // The lines read here belong to this side's port and are applied to the partner's.
  if (::ioctl(fd_, TIOCMGET, &bits) == 0 && partner_ != nullptr) partner_->set_lines(bits);
  return true;
}

void passthrough_client::set_lines(int bits) {
  if (fd_ < 0 || type_ == network) return;
  // DTR is raised on every call, while CTS follows the other side's RTS: RTS set raises DTR and
  // CTS, RTS clear raises DTR and drops CTS.
  int raise = TIOCM_DTR, drop = 0;
  if (bits & TIOCM_RTS)
    raise |= TIOCM_CTS;
  else
    drop = TIOCM_CTS;
  ::ioctl(fd_, TIOCMBIS, &raise);
  if (drop != 0) ::ioctl(fd_, TIOCMBIC, &drop);
  if (type_ != serial_port || arena_ == nullptr || !arena_->board_support) return;
  auto* dce = dynamic_cast<zthw::Serial::DCESerialPortInterface*>(arena_->board_support->SerialPort(0));
  if (dce == nullptr) return;
  // The module's ring line drives both outputs.
  const bool ring = (bits & TIOCM_RI) != 0;
  dce->RI(ring);
  dce->DCD(ring);
}

namespace diagnostic {

namespace {

void say(std::string const& text) { std::cout << "DIAG: " << text << std::endl; }

}  // namespace

// Without a usable eth0 address the result is loopback, which only programs on the unit itself can
// reach.
std::string lan_address() {
  try {
    zlb::tcpip::interfaces list;
    list.scan();
    if (zlb::tcpip::iface* eth0 = list.get("eth0")) {
      in_addr a = eth0->get_local_address();
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) return text;
    }
  } catch (zlb::tcpip::error const&) {
    // No eth0, or no address on it.
  }
  return "127.0.0.1";
}

server::server(arena* a) : listener_("diagnostic"), network_(a), module_(a) {}

server::~server() {
  loop_hold h(loop_);
  if (loop_ != nullptr) loop_->remove_client(*this);
  network_.stop();
  module_.stop();
  listener_.close();
}

// The server and both clients share one loop, so its callbacks can stop and start the clients
// directly.
void server::insert(zlb::async::core& loop) {
  loop_ = &loop;
  loop.insert_client(*this);
  network_.insert(loop);
  module_.insert(loop);
}

void server::start(std::string const& device, int module_type) {
  loop_hold h(loop_);
  device_ = device;
  module_type_ = module_type;
  retry_in_ = 0;
  accept_paused_ = false;
  listen();
}

void server::listen() {
  close_listener();
  try {
    // Looked up on each attempt, so a retry picks up an eth0 address that has changed meanwhile.
    const std::string at = fixed_address_.empty() ? lan_address() : fixed_address_;
    zlb::tcpip::address where(at);
    where.set_port(port_);
    listener_.open(zlb::tcpip::ipv4, zlb::tcpip::stream);
    listener_.set_option(zlb::tcpip::reuse_address, true);
    listener_.bind(where);
    listener_.listen(backlog);
    listener_.set_nonblocking(true);
    // Set only once every step has succeeded, so listening_on() is empty whenever setup failed.
    address_ = at;
  } catch (zlb::tcpip::error const& e) {
    say("server setup failed: " + e.what());
    errored();
  }
}

void server::close_listener() {
  if (listener_.get_fd() >= 0) listener_.close();
  address_.clear();
}

void server::stop() {
  loop_hold h(loop_);
  close_listener();
  network_.stop();
  module_.stop();
  serving_ = false;
  retry_in_ = 0;
  accept_paused_ = false;
  set_timeout(0);
}

// Takes effect at the next listen(); a listener already open stays where it is.
void server::listen_at(std::string const& address, unsigned short p) {
  loop_hold h(loop_);
  fixed_address_ = address;
  port_ = p;
}

std::string server::listening_on() const {
  loop_hold h(loop_);
  return address_;
}

unsigned short server::listening_port() const {
  loop_hold h(loop_);
  sockaddr_in a{};
  socklen_t length = sizeof a;
  // Asks the socket rather than returning port_, so a port_ of 0 yields the port the system chose.
  const int fd = listener_.get_fd();
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

bool server::get_event_set(int& fd, int& events) {
  const int f = listener_.get_fd();
  // While accepting is paused the queued connection would keep the listener readable and the loop
  // spinning, so it is left out of the poll.
  if (f < 0 || accept_paused_) return false;
  fd = f;
  events = zlb::async::readable_event;
  return true;
}

bool server::readable() {
  zlb::tcpip::address peer;
  int fd = -1;
  int err = 0;
  try {
    fd = listener_.accept(peer);
    err = errno;
  } catch (zlb::tcpip::error const& e) {
    err = e.number();
  }
  if (fd < 0) {
    switch (err) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case ECONNABORTED:
        return true;
      case EMFILE:
      case ENFILE:
        // The connection stays queued; try again at the next check.
        accept_paused_ = true;
        set_timeout(check_ms);
        return true;
      default:
        say("accept failed: " + zlb::tcpip::error_text(err) + ", listening again in " +
            std::to_string(retry_checks) + " s");
        close_listener();
        retry_in_ = retry_checks;
        set_timeout(check_ms);
        return true;
    }
  }
  say("connection from " + peer.get_address_str());
  // A new connection replaces the one being served, whose descriptors are closed first.
  network_.stop();
  module_.stop();
  network_.start(module_, fd);
  // If the device does not open, module_ is dead at once and the next timeout() closes the network
  // side too.
  module_.start(network_, module_type_, true, passthrough_client::module_port, device_.c_str(), B115200);
  serving_ = true;
  set_timeout(check_ms);
  return true;
}

bool server::timeout() {
  accept_paused_ = false;
  if (serving_ && (network_.dead() || module_.dead())) {
    network_.stop();
    module_.stop();
    serving_ = false;
  }
  // Counts checks, not time: a retry_in_ of 3 reaches listen() on the third call.
  if (retry_in_ > 0 && --retry_in_ == 0) listen();
  // The timer runs only while a pair is served or a retry is pending.
  if (!serving_ && retry_in_ == 0) set_timeout(0);
  return true;
}

// Closes only the listener; a connection already being served carries on.
bool server::errored() {
  close_listener();
  return true;
}

bool server::writable() { return true; }

}  // namespace diagnostic

}  // namespace zt::qnv::wls_3g
