// The asynchronous serial port: settings record, raw-mode open, reads,
// the bounded send queue, control lines, parameters and counters.
#include "zlb/serial/async-port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "platform/serial-port.h"
#include "zlb/async/core.h"
#include "zlb/serial/message.h"
#include "zlb/serserver/bauds.h"

namespace zlb::serial::async {

namespace {

constexpr int READ_SIZE = 512;
// A read that filled its buffer found the line streaming: the pass's next
// reads ask for buffers of this size (a smaller one where none is free).
constexpr int STREAM_READ_SIZE = 2048;
constexpr int READS_PER_PASS = 8;
constexpr unsigned long DEFAULT_SPEED = 19200;
// The driver's closing wait on every open, in hundredths of a second.
constexpr unsigned short CLOSING_WAIT = 20;
// Raised and dropped when the line opens: RTS, DTR and DCD out up, RI out down.
constexpr unsigned long OPEN_RAISE = line_rts | line_dtr | line_dcd_out;
constexpr unsigned long OPEN_DROP = line_ri_out;

std::atomic<int> trace_level{1};

// Holds the port's loop parked for a call from another thread; nothing in
// the loop's own thread or before the port joins a loop.
class loop_pause {
 public:
  explicit loop_pause(zlb::async::client& c) {
    if (auto* core = c.get_core()) pause_ = std::make_unique<zlb::async::core::guard>(*core);
  }

 private:
  std::unique_ptr<zlb::async::core::guard> pause_;
};

long number(char const* text) { return std::strtol(text, nullptr, 10); }

int clamp_int(long v, int low, int high) { return static_cast<int>(std::clamp<long>(v, low, high)); }

// A setting held to its range.
zlb::configs::field held(char letter, int& member, zlb::configs::field_range range) {
  zlb::configs::field f = zlb::configs::other(
      letter,
      [&member, range](char const* v) {
        member = clamp_int(number(v), static_cast<int>(range.min), static_cast<int>(range.max));
      },
      [&member] { return std::to_string(member); });
  f.range = range;
  return f;
}

// A setting of its range, or otherwise for any other number.
zlb::configs::field one_of(char letter, int& member, zlb::configs::field_range range, int otherwise) {
  zlb::configs::field f = zlb::configs::other(
      letter,
      [&member, range, otherwise](char const* v) {
        long n = number(v);
        member = n >= range.min && n <= range.max ? static_cast<int>(n) : otherwise;
      },
      [&member] { return std::to_string(member); });
  f.range = range;
  return f;
}

tcflag_t character_size(int bits) {
  switch (bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// The terminal settings of a line in raw mode with these line settings:
// nothing translated, reads never wait, the speed's code both ways (the
// default speed's for one the table lacks). The control modes are built
// from nothing, so HUPCL is off: the driver keeps the lines when the device
// closes.
void raw_line_settings(termios& t, unsigned long speed, int bits, int stop, int parity, int flow) {
  t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  t.c_iflag = IGNBRK;
  if (flow == flow_software || flow == flow_both) t.c_iflag |= IXON | IXOFF;
  t.c_cflag = CREAD | character_size(bits) | CLOCAL;
  if (stop == 2) t.c_cflag |= CSTOPB;
  if (parity != parity_none) {
    t.c_cflag |= PARENB;
    if (parity == parity_odd) t.c_cflag |= PARODD;
  }
  if (flow == flow_hardware || flow == flow_both) t.c_cflag |= CRTSCTS;
  t.c_oflag &= ~OPOST;
  t.c_oflag |= ONOCR;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  speed_t code = zlb::serserver::get_baud(static_cast<unsigned>(speed));
  if (code == 0) code = zlb::serserver::get_baud(DEFAULT_SPEED);
  ::cfsetispeed(&t, code);
  ::cfsetospeed(&t, code);
}

int tiocm_of(unsigned long word) {
  return (word & line_rts ? TIOCM_RTS : 0) | (word & line_dtr ? TIOCM_DTR : 0);
}

}  // namespace

namespace trace_levels {
int level() { return trace_level.load(); }
void set_trace_level(int level) { trace_level.store(level); }
}  // namespace trace_levels

void set_no_closing_delay(int descriptor, char const* device) {
  serial_struct info{};
  if (zt::platform::serial_get_info(descriptor, device, info) != 0) {
    std::cout << "serserver: cannot TIOCGSERIAL on fd " << descriptor << std::endl;
    return;
  }
  info.closing_wait = CLOSING_WAIT;
  if (zt::platform::serial_set_info(descriptor, device, info) != 0)
    std::cout << "serserver: cannot TIOCSSERIAL on fd " << descriptor << std::endl;
}

port::port(zlb::configs::agent& store, zlb::buffers::pool& pool, char const* name, char const* device,
           int queue_limit)
    : pool_(&pool),
      send_queue_(pool),
      queue_limit_(queue_limit),
      record_(store, ("async-port-" + std::string(name)).c_str(), "") {
  data_.name = name;
  data_.device = device;
  data_.speed_code = zlb::serserver::get_baud(DEFAULT_SPEED);
}

port::~port() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void port::trace(std::string const& text) const {
  std::cout << "zlb::serial::async::port: " + data_.name + ": " + text << std::endl;
}

std::ostream& operator<<(std::ostream& out, port const& p) {
  return out << "zlb::serial::async::port: " << p.data().name << ": ";
}

void port::register_control_line_callbacks(control_line_callback* read, control_line_callback* write) {
  read_lines_ = read;
  write_lines_ = write;
}

zlb::configs::field_table port::fields() {
  using namespace zlb::configs;
  return {flag('e', data_.enabled),
          other('b', [this](char const* v) { read_speed(v); }, [this] { return std::to_string(data_.speed); }),
          one_of('d', data_.data_bits, DATA_BITS, 8),
          held('s', data_.stop_bits, STOP_BITS),
          held('p', data_.parity, PARITIES),
          held('f', data_.flow, FLOWS),
          held('t', data_.read_time, {0, 255}),
          held('m', data_.read_min, {0, 255}),
          flag('x', data_.rts_idle),
          flag('y', data_.dtr_idle),
          one_of('z', data_.backoff_lines, {1, 3}, 0)};
}

void port::read_speed(char const* text) {
  unsigned long wanted = std::strtoul(text, nullptr, 10);
  unsigned code = zlb::serserver::get_baud(static_cast<unsigned>(wanted));
  // A speed the table does not list is refused, never B0.
  if (code == 0 || wanted > 0xFFFFFFFFUL) {
    trace("speed " + std::string(text) + " is not supported, keeping " + std::to_string(data_.speed));
    return;
  }
  data_.speed = wanted;
  data_.speed_code = code;
}

void port::update() { zlb::configs::read_fields(record_, fields()); }

void port::finalise() {
  zlb::configs::write_fields(record_, fields());
  if (!data_.changed) return;
  data_.changed = false;
  if (is_open()) {
    port::stop();
    port::start();
  } else {
    initial_state_setup();
  }
}

void port::set_idle_levels(int descriptor) {
  unsigned long raise = (data_.rts_idle ? line_rts : 0) | (data_.dtr_idle ? line_dtr : 0);
  unsigned long drop = (line_rts | line_dtr) & ~raise;
  set_modem_signals(raise, drop, descriptor);
}

void port::initial_state_setup() {
  int fd = zt::platform::serial_device_open(data_.device);
  if (fd < 0) return;
  termios t;
  if (zt::platform::serial_get_attributes(fd, data_.device, t) == 0) {
    // Idle at the record's settings, HUPCL off (the driver then keeps the
    // lines as they are when the device closes): a device on the line sees
    // the speed and format it is configured for from the start, never the
    // driver's leftovers (B0, which hangs a modem up).
    raw_line_settings(t, data_.speed, data_.data_bits, data_.stop_bits, data_.parity, data_.flow);
    zt::platform::serial_set_attributes(fd, data_.device, t);
    set_idle_levels(fd);
  } else if (trace_low()) {
    trace(" get attributes failed.");
  }
  ::close(fd);
}

bool port::start() {
  if (is_open()) return true;
  speed_ = data_.speed;
  data_bits_ = data_.data_bits;
  stop_bits_ = data_.stop_bits;
  parity_ = data_.parity;
  flow_ = data_.flow;
  data_.rx_bytes.store(0);
  data_.tx_bytes.store(0);
  return serial_open();
}

bool port::serial_open() {
  // Never waits: a line whose peer is not there yet must not hold the loop.
  int fd = zt::platform::serial_device_open(data_.device);
  auto failed = [&](char const* what) {
    if (fd >= 0) ::close(fd);
    if (trace_low()) trace(what);
    errored();
    return false;
  };
  if (fd < 0) return failed(" serial open failed.");
  termios t;
  if (zt::platform::serial_get_attributes(fd, data_.device, t) != 0) return failed(" get attributes failed.");

  // Kept in the record (written with the next save); reads never wait.
  data_.read_min = std::clamp(data_.read_min, 0, 255);
  data_.read_time = std::clamp(data_.read_time, 0, 255);
  if (data_.read_min == 0 && data_.read_time == 0) data_.read_min = 1;
  raw_line_settings(t, speed_, data_bits_, stop_bits_, parity_, flow_);
  if (zt::platform::serial_set_attributes(fd, data_.device, t) != 0) return failed(" set attributes failed.");

  fd_.store(fd);
  starved_ = false;
  held_ = false;
  set_modem_signals(OPEN_RAISE, OPEN_DROP);
  set_no_closing_delay(fd, data_.device.c_str());
  data_.running.store(true);
  return true;
}

void port::close_line() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  // What was queued for this session is not sent on the next one.
  send_queue_.release_all();
  send_queue_.reset();
}

void port::stop() {
  data_.running.store(false);
  if (trace_med()) trace("stopping");
  if (!is_open()) return;
  set_idle_levels(-1);
  update_counters_and_state();
  close_line();
  if (trace_med()) trace("exit end session");
}

void port::write_data(zlb::buffers::handle& h) {
  if (!h.holds_buffer()) return;
  bool open = is_open();
  // With nothing queued, the loop's own thread writes at once rather than a
  // pass later; only what the line leaves is queued. Another thread's data
  // is queued: the loop may have a buffer of the queue out for writing.
  if (open && send_queue_.count() == 0 && get_core() && get_core()->is_loop_thread()) {
    int fill = h.get_data_fill();
    ssize_t n = fill > 0 ? ::write(fd_.load(), h[0], static_cast<size_t>(fill)) : 0;
    if (n > 0) data_.tx_bytes.fetch_add(static_cast<unsigned long>(n));
    if (n == fill) {
      h.release();
      return;
    }
    if (n > 0) {
      std::memmove(h[0], h[0] + n, static_cast<size_t>(fill - n));
      h.set_data_fill(fill - static_cast<int>(n));
    }
    // A failure is met again by the next pass's write.
  }
  if (open && (queue_limit_ < 0 || send_queue_.count() <= queue_limit_)) {
    send_queue_.packed_push_back(h, true);
    return;
  }
  if (open && trace_med())
    drops_.print("zlb::serial::async::port: " + data_.name + ": dropped packet (len: " +
                 std::to_string(h.get_data_fill()) + ", txq: " + std::to_string(send_queue_.count()) + ")");
  h.release();
}

bool port::accepts_data() const { return !is_open() || queue_limit_ < 0 || send_queue_.count() < queue_limit_; }

bool port::get_event_set(int& fd, int& events) {
  int f = fd_.load();
  if (f < 0) return false;
  // A read that found no free buffer skips one pass, so that the loop does
  // not spin while the buffers are out.
  bool read = !starved_ && !held_;
  int wanted = (read ? zlb::async::readable_event : 0) | (send_queue_.count() > 0 ? zlb::async::writable_event : 0);
  starved_ = false;
  if (wanted == 0) return false;
  fd = f;
  events = wanted;
  return true;
}

bool port::readable() {
  // A read that filled the buffer likely left more: a few are taken in one
  // pass.
  int wanted = READ_SIZE;
  for (int reads = 0; reads < READS_PER_PASS; ++reads) {
    int fd = fd_.load();
    // What was handed on may have made the network side back off.
    if (fd < 0 || held_) return true;
    zlb::buffers::handle h(*pool_);
    h.request(wanted, true);
    if (!h.holds_buffer()) {
      starved_ = true;
      drops_.print("zlb::serial::async::port: " + data_.name + ": no buffer free, reading paused");
      return true;
    }
    int size = h.get_data_size();
    ssize_t n = ::read(fd, h[0], static_cast<size_t>(size));
    if (n > 0) {
      data_.rx_bytes.fetch_add(static_cast<unsigned long>(n));
      h.set_data_fill(static_cast<int>(n));
      read_data(h);
      if (n < size) return true;
      wanted = STREAM_READ_SIZE;
      continue;
    }
    // Nothing there after all: the line stays open.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    // Only the pass's first read tells of an end: a later one may just have
    // found the line drained.
    if (reads > 0 && n == 0) return true;
    errored();
    return true;
  }
  return true;
}

bool port::writable() {
  zlb::buffers::handle h(*pool_);
  while (send_queue_.try_pop_front(h)) {
    int fd = fd_.load();
    if (fd < 0) return true;
    int fill = h.get_data_fill();
    ssize_t n = fill > 0 ? ::write(fd, h[0], static_cast<size_t>(fill)) : 0;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        send_queue_.push_front(h);
        return true;
      }
      h.release();
      errored();
      return true;
    }
    data_.tx_bytes.fetch_add(static_cast<unsigned long>(n));
    if (n < fill) {
      std::memmove(h[0], h[0] + n, static_cast<size_t>(fill - n));
      h.set_data_fill(fill - static_cast<int>(n));
      send_queue_.push_front(h);
      return true;
    }
    h.release();
  }
  return true;
}

bool port::errored() {
  on_error();
  return true;
}

unsigned long port::get_modem_signals() {
  int fd = fd_.load();
  if (fd < 0) return 0;
  unsigned long on = 0, off = 0;
  if (read_lines_) (*read_lines_)(data_.name.c_str(), on, off);
  int bits = 0;
  if (zt::platform::serial_get_modem_lines(fd, data_.device, bits) != 0) return on;
  unsigned long word = (bits & TIOCM_RTS ? line_rts : 0) | (bits & TIOCM_CTS ? line_cts : 0) |
                       (bits & TIOCM_DTR ? line_dtr : 0) | (bits & TIOCM_DSR ? line_dsr : 0) |
                       (bits & TIOCM_CAR ? line_dcd_in : 0) | (bits & TIOCM_RNG ? line_ri_in : 0);
  return (word & ~off) | on;
}

void port::set_modem_signals(unsigned long raise, unsigned long drop, int descriptor) {
  if (write_lines_) (*write_lines_)(data_.name.c_str(), raise, drop);
  int fd = descriptor >= 0 ? descriptor : fd_.load();
  if (fd < 0) return;
  if (zt::platform::serial_raise_modem_lines(fd, data_.device, tiocm_of(raise)) != 0) return;
  zt::platform::serial_drop_modem_lines(fd, data_.device, tiocm_of(drop));
}

void port::backoff(bool on) {
  held_ = on;
  unsigned long lines;
  switch (data_.backoff_lines) {
    case 1:
      lines = line_rts;
      break;
    case 2:
      lines = line_dtr;
      break;
    case 3:
      lines = line_rts | line_dtr;
      break;
    default:
      return;
  }
  if (on)
    set_modem_signals(0, lines);
  else
    set_modem_signals(lines, 0);
}

void port::set_parameter(serial_parameters parameter, unsigned long value) {
  loop_pause pause(*this);
  auto refuse_speed = [&](unsigned long kept) {
    trace("speed " + std::to_string(value) + " is not supported, keeping " + std::to_string(kept));
  };
  int fd = fd_.load();
  if (fd < 0) {
    if (parameter == speed && (value > 0xFFFFFFFFUL || zlb::serserver::get_baud(static_cast<unsigned>(value)) == 0))
      refuse_speed(speed_);
    else
      keep_in_force(parameter, value);
    return;
  }
  termios t;
  if (zt::platform::serial_get_attributes(fd, data_.device, t) != 0) {
    trace(" set attributes (param get) failed.");
    return;
  }
  switch (parameter) {
    case speed: {
      speed_t code = value > 0xFFFFFFFFUL ? 0 : zlb::serserver::get_baud(static_cast<unsigned>(value));
      if (code == 0) {
        refuse_speed(zlb::serserver::get_intbaud(::cfgetospeed(&t)));
        return;
      }
      ::cfsetispeed(&t, code);
      ::cfsetospeed(&t, code);
      break;
    }
    case data_bits:
      if (value < 5 || value > 8) return;
      t.c_cflag = (t.c_cflag & ~CSIZE) | character_size(static_cast<int>(value));
      break;
    case parity:
      t.c_cflag &= ~(PARENB | PARODD);
      if (value == parity_odd)
        t.c_cflag |= PARENB | PARODD;
      else if (value != parity_none)
        t.c_cflag |= PARENB;
      break;
    case stop_bits:
      if (value == 2)
        t.c_cflag |= CSTOPB;
      else if (value == 1)
        t.c_cflag &= ~CSTOPB;
      else
        return;
      break;
    case flow_control:
      t.c_cflag &= ~CRTSCTS;
      t.c_iflag &= ~(IXON | IXOFF);
      if (value == flow_hardware || value == flow_both) t.c_cflag |= CRTSCTS;
      if (value == flow_software || value == flow_both) t.c_iflag |= IXON | IXOFF;
      break;
    default:
      return;
  }
  if (zt::platform::serial_set_attributes(fd, data_.device, t) != 0) {
    trace(" set attributes (params) failed.");
    return;
  }
  keep_in_force(parameter, value);
}

void port::keep_in_force(serial_parameters parameter, unsigned long value) {
  switch (parameter) {
    case speed:
      speed_ = value;
      break;
    case data_bits:
      data_bits_ = static_cast<int>(value);
      break;
    case parity:
      parity_ = static_cast<int>(value);
      break;
    case stop_bits:
      stop_bits_ = static_cast<int>(value);
      break;
    case flow_control:
      flow_ = static_cast<int>(value);
      break;
  }
}

unsigned long port::get_parameter(serial_parameters parameter) {
  loop_pause pause(*this);
  int fd = fd_.load();
  if (fd < 0) {
    switch (parameter) {
      case speed:
        return speed_;
      case data_bits:
        return static_cast<unsigned long>(data_bits_);
      case parity:
        return static_cast<unsigned long>(parity_);
      case stop_bits:
        return static_cast<unsigned long>(stop_bits_);
      case flow_control:
        return static_cast<unsigned long>(flow_);
    }
    return 0;
  }
  termios t;
  if (zt::platform::serial_get_attributes(fd, data_.device, t) != 0) {
    trace(" get attributes (param get) failed.");
    return 0;
  }
  switch (parameter) {
    case speed:
      return zlb::serserver::get_intbaud(::cfgetospeed(&t));
    case data_bits:
      switch (t.c_cflag & CSIZE) {
        case CS5:
          return 5;
        case CS6:
          return 6;
        case CS7:
          return 7;
        default:
          return 8;
      }
    case parity:
      if (!(t.c_cflag & PARENB)) return parity_none;
      return t.c_cflag & PARODD ? parity_odd : parity_even;
    case stop_bits:
      return t.c_cflag & CSTOPB ? 2 : 1;
    case flow_control:
      if (t.c_iflag & IXON) return flow_software;
      return t.c_cflag & CRTSCTS ? flow_hardware : flow_none;
  }
  return 0;
}

void port::update_counters_and_state() {
  loop_pause pause(*this);
  data_.state.store(get_modem_signals());
  int fd = fd_.load();
  if (fd < 0) return;
  serial_icounter_struct counts{};
  if (zt::platform::serial_get_counters(fd, data_.device, counts) != 0) return;
  data_.framing.store(static_cast<unsigned long>(counts.frame));
  data_.overrun.store(static_cast<unsigned long>(counts.overrun));
  data_.parity_errors.store(static_cast<unsigned long>(counts.parity));
  data_.breaks.store(static_cast<unsigned long>(counts.brk));
}

}  // namespace zlb::serial::async
