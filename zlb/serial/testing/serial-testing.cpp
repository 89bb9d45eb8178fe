// The serial server's test helpers.
#include "zlb/serial/testing/serial-testing.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/root.h"
#include "platform/serial-port.h"

namespace zlb::serial::testing {

namespace {

// Runs a controller on pseudo-terminals with recording handlers in place of real ones. The loop
// calls the mocks, which store what they get under a lock, and the test reads copies from its own
// thread. With manual time, the clock moves inside the loop: the test writes a byte to the
// stepper's pipe and waits until a pass has consumed it. The rig ties these together: construct
// it, set functions and answers, call start, then advance time or exchange bytes.
constexpr unsigned long DATA_FLAG = 16;

// Gives an empty string both for no buffer and for an empty one; the data handlers that test for
// it treat either as a tick.
std::string bytes_of(zlb::buffers::handle& h) {
  if (!h.holds_buffer() || h.get_data_fill() == 0) return {};
  return std::string(reinterpret_cast<char*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
}

}  // namespace

// Uses the host's steady clock, so a manual clock cannot stall the limit. The condition is tested
// before the time, so it gets at least one try even with a limit of zero.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- stepper ----

loop_stepper::loop_stepper(manual_clock& clock) : clock_(clock) {
  int fds[2];
  // Non-blocking, because readable() reads until the pipe is empty and would otherwise hang the
  // loop on the last read.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  read_ = fds[0];
  write_ = fds[1];
}

loop_stepper::~loop_stepper() {
  ::close(read_);
  ::close(write_);
}

bool loop_stepper::get_event_set(int& fd, int& events) {
  fd = read_;
  events = zlb::async::readable_event;
  return true;
}

bool loop_stepper::readable() {
  char drain[64];
  // Several waiting bytes are drained together and count as one step.
  while (::read(read_, drain, sizeof drain) > 0) {
  }
  clock_.advance(std::chrono::milliseconds(step_ms_.load()));
  // Counted after the clock has moved, so a thread that sees the new count also sees the new time.
  ++stepped_;
  return true;
}

void loop_stepper::step() {
  // Read before the write; taken afterwards, it could already include this step and the wait would
  // fail.
  int before = stepped_.load();
  if (::write(write_, "x", 1) != 1) throw std::runtime_error("stepper pipe");
  if (!eventually([&] { return stepped_.load() > before; })) throw std::runtime_error("the loop does not run");
}

// Two passes are needed. For 250 ms, the first moves the clock at the stepper's turn, after the
// clients ahead of it were served with the old time; the second serves them with the new time. The
// step is zeroed in between, or the clock would move 500 ms.
void loop_stepper::advance(std::chrono::milliseconds d) {
  step_ms_ = d.count();
  step();
  step_ms_ = 0;
  step();
}

// A total of 250 ms with each at 100 ms advances by 100, 100 and 50. The value of each must be
// above zero, or total never runs down.
void loop_stepper::run_for(std::chrono::milliseconds total, std::chrono::milliseconds each) {
  while (total.count() > 0) {
    auto d = std::min(total, each);
    advance(d);
    total -= d;
  }
}

// ---- pseudo-terminal device ----

pty_device::pty_device(std::string const& unit_path) : link_(zt::platform::unit_path(unit_path)) {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  // Raw mode on the slave keeps the terminal layer from echoing bytes or translating line ends, so
  // both sides see exactly what was sent.
  termios t;
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave_, TCSANOW, &t);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  slave_path_ = ::ttyname(slave_);
  zt::platform::make_parent_dirs(unit_path);
  // A link left from an earlier device must go first, as create_symlink fails on an existing path.
  std::filesystem::remove(link_);
  std::filesystem::create_symlink(slave_path_, link_);
}

pty_device::~pty_device() { vanish(); }

void pty_device::vanish() {
  // Makes a second call harmless, which the destructor relies on after a test has called vanish
  // itself.
  if (master_ < 0) return;
  ::close(master_);
  ::close(slave_);
  master_ = slave_ = -1;
  // The error_code form does not throw, which matters because the destructor comes through here.
  std::error_code ec;
  std::filesystem::remove(link_, ec);
}

// The master is non-blocking, so a write may take part of the bytes or none; the loop then waits
// up to 100 ms for room and goes on from done. It returns when all bytes are written, so the
// device must still be present.
void pty_device::send(std::string const& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
}

// Can return more than size, since each read takes up to 4096 bytes at once. Polling in slices of
// 10 ms lets the deadline be checked again while nothing arrives.
std::string pty_device::receive(std::size_t size, std::chrono::milliseconds limit) const {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < size && std::chrono::steady_clock::now() < until) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The guard is held until fn returns or throws. fn must not step the loop, since that waits for a
// pass the guard holds back.
void in_loop(controller& c, std::function<void()> const& fn) {
  zlb::async::core::guard g(c.get_core());
  fn();
}

// ---- serial handler ----

void mock_serial_handler::start() {
  ++starts_;
  if (open_on_start) {
    message m(msg_line_open);
    status_message_out(m);
  }
}

void mock_serial_handler::stop() { ++stops_; }

int mock_serial_handler::status_message_in(message& m) {
  {
    // The lock covers just the recording. The calls below may lead back into this handler, and
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> g(lock_);
    codes_.push_back(m.code);
  }
  if (on_status) on_status(m);
  if (!pass_through_) return 1;
  switch (m.code) {
    case msg_session_start: {
      message open(msg_line_open);
      status_message_out(open);
      break;
    }
    case msg_session_end: {
      message close(msg_line_close);
      status_message_out(close);
      break;
    }
    case msg_read_lines:
    case msg_set_lines:
    case msg_read_parameter:
    case msg_set_parameter:
      // Shifts the four codes by one common distance, so both groups must keep the same order and
      // spacing. The caller's own message is sent on, so a value written into it further down
      // reaches the caller.
      m.code += msg_line_read_lines - msg_read_lines;
      status_message_out(m);
      break;
    case msg_backoff: {
      message back(msg_line_backoff);
      back.value = m.value;
      status_message_out(back);
      break;
    }
    default:
      break;
  }
  return 1;
}

void mock_serial_handler::serial_data_in(zlb::buffers::handle& h) {
  // Copied before the buffer is handed on, as the receiver may take it over.
  std::string bytes = bytes_of(h);
  if (bytes.empty()) {
    ++ticks_;
    return;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    from_line_ += bytes;
  }
  if (pass_through_) {
    // Adds the flag and keeps the others: flags of 1 become 17.
    h.set_flags(h.get_flags() | DATA_FLAG);
    net_data_out(h);
  }
}

void mock_serial_handler::net_data_in(zlb::buffers::handle& h) {
  {
    std::lock_guard<std::mutex> g(lock_);
    from_net_ += bytes_of(h);
  }
  if (pass_through_) serial_data_out(h);
}

void mock_serial_handler::send_to_line(std::string const& bytes) {
  zlb::buffers::handle h(pool_);
  h.copy(bytes.data(), static_cast<int>(bytes.size()));
  serial_data_out(h);
}

// Unlike passed-through line data, these bytes go out without DATA_FLAG being set.
void mock_serial_handler::send_to_net(std::string const& bytes) {
  zlb::buffers::handle h(pool_);
  h.copy(bytes.data(), static_cast<int>(bytes.size()));
  net_data_out(h);
}

std::vector<int> mock_serial_handler::codes() {
  std::lock_guard<std::mutex> g(lock_);
  return codes_;
}

std::string mock_serial_handler::from_line() {
  std::lock_guard<std::mutex> g(lock_);
  return from_line_;
}

std::string mock_serial_handler::from_net() {
  std::lock_guard<std::mutex> g(lock_);
  return from_net_;
}

// ---- filter ----

void mock_filter::serial_data_in(zlb::buffers::handle& h) {
  // Needs a held buffer with no data to count an expiry; a handle without a buffer is passed on.
  if (h.holds_buffer() && h.get_data_fill() == 0) {
    ++expiries_;
    return;
  }
  net_data_out(h);
}

int mock_filter::status_message_in(message& m) {
  std::lock_guard<std::mutex> g(lock_);
  codes_.push_back(m.code);
  return 1;
}

std::vector<int> mock_filter::codes() {
  std::lock_guard<std::mutex> g(lock_);
  return codes_;
}

// ---- network handler ----

void mock_network_handler::start() { ++starts_; }

void mock_network_handler::stop() {}

int mock_network_handler::status_message_in(message& m) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // The value is stored as it arrived, before the answers below overwrite it.
    events_.push_back({m.code, m.address, m.value});
  }
  switch (m.code) {
    case msg_tick_period:
      m.value = tick_us;
      break;
    case msg_keepalive:
      m.value = keepalive_minutes;
      break;
    case msg_transport:
      m.value = transport;
      break;
    case msg_listen_port:
      m.value = listen_protocol;
      m.value2 = listen_port_number;
      break;
    case msg_no_delay:
      m.value = no_delay;
      break;
    case msg_send_backoff:
      if (pass_through) {
        message back(msg_backoff);
        back.value = m.value;
        status_message_out(back);
      }
      break;
    default:
      break;
  }
  // Runs last, so it can override the answers filled in above.
  if (on_status) on_status(m);
  return 1;
}

bool mock_network_handler::connect(controller const&, zlb::tcpip::address& local, zlb::tcpip::address& to,
                                   unsigned long& connect_timeout, unsigned long& reconnect_delay) {
  ++connects_;
  // A datagram port binds where it would listen, whatever the answer.
  local = listen_at;
  if (!connects_out) return false;
  // Going out, the listening address is withdrawn from local again; it stays there just when the
  // answer is false.
  local.invalidate();
  if (!remote_name.host.empty())
    resolve(remote_name, to);
  else
    to = remote;
  connect_timeout = connect_timeout_us;
  reconnect_delay = reconnect_delay_us;
  return true;
}

bool mock_network_handler::listen(controller const&, zlb::tcpip::address& local) {
  if (!listens) return false;
  local = listen_at;
  return true;
}

bool mock_network_handler::accept(zlb::tcpip::address&) { return accepts; }

void mock_network_handler::net_data_in(zlb::buffers::handle& h, zlb::tcpip::address* from) {
  std::string bytes = bytes_of(h);
  if (bytes.empty()) {
    ++ticks_;
    return;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    received_ += bytes;
    // Bytes that come without an address add no sender, so this list can be shorter than the
    // number of reads.
    if (from) senders_.push_back(*from);
  }
  if (pass_through) serial_data_out(h);
}

void mock_network_handler::serial_data_in(zlb::buffers::handle& h) {
  if (pass_through) net_data_out(h, nullptr);
}

void mock_network_handler::send_to_net(std::string const& bytes, zlb::tcpip::address* to, bool data) {
  zlb::buffers::handle h(pool_);
  h.copy(bytes.data(), static_cast<int>(bytes.size()));
  if (data) h.set_flags(DATA_FLAG);
  net_data_out(h, to);
}

void mock_network_handler::send_to_serial(std::string const& bytes) {
  zlb::buffers::handle h(pool_);
  h.copy(bytes.data(), static_cast<int>(bytes.size()));
  serial_data_out(h);
}

std::vector<mock_network_handler::event> mock_network_handler::events() {
  std::lock_guard<std::mutex> g(lock_);
  return events_;
}

std::vector<int> mock_network_handler::codes() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<int> out;
  for (auto const& e : events_) out.push_back(e.code);
  return out;
}

int mock_network_handler::count(int code) {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  // The comparison adds 1 or 0: codes 7, 9, 7 give 2 for count(7).
  for (auto const& e : events_) n += e.code == code;
  return n;
}

std::string mock_network_handler::received() {
  std::lock_guard<std::mutex> g(lock_);
  return received_;
}

std::vector<zlb::tcpip::address> mock_network_handler::senders() {
  std::lock_guard<std::mutex> g(lock_);
  return senders_;
}

// ---- rig ----

serial_rig::serial_rig(int ports, bool manual_time, bool pass_through) : manual(manual_time) {
  // Installed before the controller exists, so that it never reads host time first and manual time
  // later.
  if (manual) zt::platform::use_clock(&clock);
  std::string status = "serinfo:1.0 driver revision:\n";
  // Writes entries 0 to 3 whatever the number of ports.
  for (int i = 0; i < 4; ++i)
    status += std::to_string(i) + ": uart:16550A port:000003F8 irq:4 tx:0 rx:0 fe:0 pe:0 brk:0 oe:0 CTS|DSR\n";
  root.write(zt::platform::SERIAL_STATUS_8250, status);
  store = std::make_unique<zlb::configs::agent>("/etc/config/qnv", 3, 5000, true, false, false);
  c = std::make_unique<controller>(*store);
  c->insert_custom_function(MOCK_FUNCTION, MOCK_SERIAL, 0, MOCK_NETWORK, 0, 0);
  for (int i = 0; i < ports; ++i) {
    std::string name = "S" + std::to_string(i);
    std::string device = "/dev/ttyS" + std::to_string(i);
    devices.push_back(std::make_unique<pty_device>(device));
    c->add_port(name.c_str(), device.c_str());
    serial.push_back(std::make_unique<mock_serial_handler>(c->get_pool(), pass_through));
    network.push_back(std::make_unique<mock_network_handler>(c->get_pool()));
    network.back()->pass_through = pass_through;
    // The controller gets references while the rig keeps ownership, so the handlers must outlive
    // it.
    c->insert_custom_serial_handler(i, MOCK_SERIAL, *serial.back());
    c->insert_custom_network_handler(i, MOCK_NETWORK, *network.back());
  }
  if (manual) {
    stepper = std::make_unique<loop_stepper>(clock);
    c->insert_async_client(*stepper);
  }
}

serial_rig::~serial_rig() {
  // The stepper leaves the loop while the core still exists. The controller goes next, with its
  // handlers, store and clock still alive, and the clock is uninstalled last, before the member it
  // points to is destroyed.
  if (stepper) c->get_core().remove_client(*stepper);
  c.reset();
  if (manual) zt::platform::use_clock(nullptr);
}

void serial_rig::set_function(int port, int function) {
  // For MOCK_FUNCTION this stores "f=20". It must be done before start, whose passes read the
  // configuration.
  c->get_port_config(port)->record.formatted_set("f=%d", function);
}

void serial_rig::start(zlb::tcpip::address const& loopback) {
  c->CreateBaseConfigElements();
  c->CreateDynamicConfigElements();
  c->CreateDynamicDynamicConfigElements();
  c->ReadConfigurationElements();
  c->start(loopback);
  // Waits for one full pass, so a loop that is not running shows up here as an exception.
  if (manual) stepper->step();
}

std::string serial_rig::status_entry(int port) {
  std::string all = root.read(zt::platform::SERIAL_STATUS_8250);
  // The leading newline ties the number to the start of a line, so port 1 does not match inside
  // "11: ". Port 0 is found too, because a header line comes before it.
  std::string prefix = "\n" + std::to_string(port) + ": ";
  auto at = all.find(prefix);
  if (at == std::string::npos) return {};
  // Skips the newline and stops before the next: with newlines at 30 and 110 it takes 79
  // characters from 31.
  return all.substr(at + 1, all.find('\n', at + 1) - at - 1);
}

}  // namespace zlb::serial::testing
