// The Modbus gateway's network side: its record, the client it takes, its
// idle time-out on the one-second tick, and its answers to the stub.
#include "zlb/serial/modbus-gateway.h"

#include <algorithm>
#include <string>

#include "zlb/configs/field-table.h"
#include "zlb/serial/mutex-guard.h"

namespace zlb::serial::modbus {

namespace {

constexpr int TCP_PROTOCOL = 6;
constexpr int STREAM = 1;

// o is read and ignored.
zlb::configs::field_table fields(data& d) {
  using namespace zlb::configs;
  // One table serves both reading and writing, so the two cannot drift apart; l and m fill the
  // host and the port of the same address.
  return {local_address('l', d.listen), port('m', d.listen), count_flag('n', d.takeover), count('k', d.idle_s),
          count_flag('p', d.no_delay)};
}

}  // namespace

gateway::gateway(zlb::configs::agent& store, char const* name, zlb::buffers::pool&, zlb::os::mutex& m)
    : mutex_(m) {
  data_.record.insert(store, ("serser-modbus-net-" + std::string(name)).c_str(), "");
}

void gateway::ReadConfigurationElements() {
  mutex_guard g(mutex_);
  zlb::configs::read_fields(data_.record, fields(data_));
}

void gateway::finalise() {
  mutex_guard g(mutex_);
  zlb::configs::write_fields(data_.record, fields(data_));
}

void gateway::send(int code, int value) {
  message m(code);
  m.value = value;
  status_message_out(m);
}

bool gateway::connect(controller const&, zlb::tcpip::address&, zlb::tcpip::address&, unsigned long&,
                      unsigned long& reconnect_delay) {
  reconnect_delay = 0;
  return false;
}

bool gateway::listen(controller const&, zlb::tcpip::address& local) {
  local = data_.listen;
  return true;
}

bool gateway::accept(zlb::tcpip::address&) {
  mutex_guard g(mutex_);
  // A second client is refused only while one is connected and take-over is off; connected_ stays
  // set until the disconnect is reported or the device hangs up.
  return !connected_ || data_.takeover;
}

void gateway::serial_data_in(zlb::buffers::handle& h) { net_data_out(h, nullptr); }

void gateway::net_data_in(zlb::buffers::handle& h, zlb::tcpip::address*) {
  mutex_guard g(mutex_);
  bool has_data = h.holds_buffer() && h.get_data_fill() > 0;
  // With k=3 a data buffer sets the count to 3, and the third empty buffer after it brings the
  // count to 0 and asks for the close. With k=0 the test stops before the count is touched.
  if (!has_data) {
    // The one-second tick.
    if (data_.idle_s != 0 && --idle_ < 1) send(msg_close);
    return;
  }
  idle_ = data_.idle_s;
  serial_data_out(h);
}

int gateway::status_message_in(message& m) {
  mutex_guard g(mutex_);
  switch (m.code) {
    case msg_ready:
      idle_ = data_.idle_s;
      send(msg_session_start);
      connected_ = true;
      break;
    case msg_disconnected:
      connected_ = false;
      send(msg_session_end);
      break;
    case msg_tick_period:
      // With no idle limit there is nothing to count, so 0 asks for no ticks.
      m.value = data_.idle_s != 0 ? tick_us : 0;
      break;
    case msg_transport:
      m.value = STREAM;
      break;
    case msg_listen_port:
      m.value = TCP_PROTOCOL;
      m.value2 = data_.listen.get_host_port();
      break;
    case msg_send_backoff:
      send(msg_backoff, m.value);
      break;
    case msg_no_delay:
      m.value = data_.no_delay ? 1 : 0;
      break;
    case msg_hang_up:
      // The flag drops at once, so accept() takes the next client even with take-over off; the
      // session end is sent when msg_disconnected comes in.
      connected_ = false;
      send(msg_close);
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace zlb::serial::modbus
