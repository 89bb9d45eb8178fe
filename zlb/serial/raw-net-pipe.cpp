// The raw network handler's answers to the network stub, its connection
// events and its data.
#include "zlb/serial/raw-net-pipe.h"

#include <algorithm>

#include "zlb/configs/field-table.h"
#include "zlb/os/time.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/mutex-guard.h"

namespace zlb::serial::raw {

namespace {

// Answers a port's network stub: where to listen, when and where to dial, which callers to take,
// and what each connection event means. Events set data_.connected, and serial_data_in goes by it
// to send, drop or queue a packet. In mode 2 a queued packet asks for a reconnect, connect dials
// only while something waits, and msg_ready drains the queue. The configuration, connect, status
// and data calls share this state under mutex_.
constexpr int TCP_PROTOCOL = 6;
constexpr int UDP_PROTOCOL = 17;
constexpr int STATUS_CONNECTED = 2;
constexpr unsigned long US_PER_S = 1000000UL;

// The one table of record letters, used for both loading and saving, so a field added here takes
// part in both. The letters l and m share d.local, one for the address and one for the port.
zlb::configs::field_table fields(net_data& d) {
  using namespace zlb::configs;
  return {count('s', d.transport),
          count('d', d.mode),
          local_address('l', d.local),
          port('m', d.local),
          count_flag('q', d.use_loopback),
          count_flag('r', d.reply_to_sender),
          host('c', d.remote),
          port('f', d.remote.port),
          count('t', d.reconnect_s),
          count('b', d.connect_attempts),
          count_flag('n', d.accept_while_connected),
          count('k', d.keepalive_minutes),
          count_flag('p', d.no_delay)};
}

}  // namespace

net_pipe::net_pipe(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool, zlb::os::mutex& m,
                   int default_port)
    : pool_(&pool), mutex_(m), wait_queue_(pool) {
  // Both ends start from the default port, the local one with address 0, the any-address.
  data_.local = zlb::tcpip::address(0UL, static_cast<unsigned short>(default_port));
  data_.remote.port = static_cast<unsigned short>(default_port);
  data_.record.insert(store, ("serser-raw-net-" + std::string(name)).c_str(), "");
}

net_pipe::~net_pipe() { wait_queue_.release_all(); }

void net_pipe::read_record() { zlb::configs::read_fields(data_.record, fields(data_)); }

void net_pipe::ReadConfigurationElements() {
  mutex_guard g(mutex_);
  read_record();
  // Remembers the transport as loaded, so that finalise can tell whether a save changed it.
  transport_applied_ = data_.transport;
}

void net_pipe::finalise() {
  mutex_guard g(mutex_);
  // Raised before the write, so a setting of 3 is saved as 10.
  data_.reconnect_s = std::max(data_.reconnect_s, min_reconnect_s);
  zlb::configs::write_fields(data_.record, fields(data_));
  if (data_.transport != transport_applied_) {
    // The stub sets the port up again with the other transport.
    transport_applied_ = data_.transport;
    send(msg_restart_network);
  }
}

void net_pipe::send(int code, int value) {
  message m(code);
  m.value = value;
  status_message_out(m);
}

void net_pipe::start() {
  // Modes 0 and 1 send this from msg_ready instead, because there the line follows the connection.
  if (data_.mode == mode_on_demand) send(msg_session_start);
}

void net_pipe::stop() {
  if (data_.mode == mode_on_demand) send(msg_session_end);
}

zlb::tcpip::address net_pipe::bound(controller const& c) const {
  // Works on a copy, so the loopback address never reaches data_.local or the saved record.
  zlb::tcpip::address local = data_.local;
  if (data_.use_loopback) local.set_address(c.get_loopback_ip().get_host_address());
  return local;
}

bool net_pipe::listen(controller const& c, zlb::tcpip::address& local) {
  if (data_.transport != transport_udp && data_.mode == mode_client) return false;
  local = bound(c);
  return true;
}

// Returns true to have the stub dial. The remote address and reconnect_delay are filled in only
// then; connect_timeout is set to 0 on every path.
bool net_pipe::connect(controller const& c, zlb::tcpip::address& local, zlb::tcpip::address& remote,
                       unsigned long& connect_timeout, unsigned long& reconnect_delay) {
  mutex_guard g(mutex_);
  connect_timeout = 0;
  auto dial = [&] {
    // A remote not in the name cache (or naming 0.0.0.0) is a failed
    // attempt: the stub tries again after the delay, or once it resolves.
    resolve(data_.remote, remote);
    // Raised here too, because read_record does not enforce the minimum: a loaded 3 gives 10 s, or
    // 10000000 microseconds.
    reconnect_delay = static_cast<unsigned long>(std::max(data_.reconnect_s, min_reconnect_s)) * US_PER_S;
  };
  if (data_.transport == transport_udp) {
    local = bound(c);
    dial();
    // Forgets the last sender, so data goes to the configured remote until a new datagram arrives.
    reply_.invalidate();
    return true;
  }
  switch (data_.mode) {
    case mode_on_demand:
      // A limit of 0 is tested as well as given_up_, so switching the limit off allows dialling
      // even while given_up_ is still set.
      if (data_.connect_attempts != 0 && given_up_) return false;
      if (wait_queue_.count() == 0 || data_.connected) return false;
      [[fallthrough]];
    case mode_client:
      // Port 0 leaves the choice of source port to the system.
      if (data_.use_loopback)
        local = zlb::tcpip::address(c.get_loopback_ip().get_host_address(), 0);
      else
        local.invalidate();
      dial();
      return true;
    default:
      return false;
  }
}

bool net_pipe::recently_connected() const {
  // last_connect_ starts at 0, so has_connected_ is needed to keep the first seconds of uptime
  // from looking like a recent connection.
  return has_connected_ && zlb::os::elapsed(last_connect_) <= redial_guard_s;
}

// While a connection is up the n setting decides. Otherwise only mode 2 refuses: a connection made
// at 100 s that has already dropped still blocks a caller at 109 s, but not at 110 s.
bool net_pipe::accept(zlb::tcpip::address&) {
  if (data_.connected) return data_.accept_while_connected;
  return !(data_.mode == mode_on_demand && recently_connected());
}

int net_pipe::status_message_in(message& m) {
  mutex_guard g(mutex_);
  switch (m.code) {
    case msg_transport:
      m.value = data_.transport;
      break;
    case msg_listen_port:
      if (data_.mode == mode_server || data_.mode == mode_on_demand) {
        m.value = data_.transport == transport_udp ? UDP_PROTOCOL : TCP_PROTOCOL;
        m.value2 = data_.local.get_host_port();
      } else {
        m.value = 0;
      }
      break;
    case msg_keepalive:
      m.value = data_.keepalive_minutes;
      break;
    case msg_no_delay:
      m.value = data_.no_delay ? 1 : 0;
      break;
    case msg_connect_failed:
      if (data_.mode == mode_on_demand) {
        ++failed_attempts_;
        // The count goes back to 0 only when serial_data_in asks for a reconnect. With a limit of
        // 10, the tenth failure since then sets given_up_.
        if (data_.connect_attempts > 0 && failed_attempts_ >= data_.connect_attempts) given_up_ = true;
      }
      break;
    case msg_connected:
    case msg_accepted:
      has_connected_ = true;
      last_connect_ = zlb::os::uptime();
      break;
    case msg_ready: {
      data_.connected = true;
      if (data_.mode == mode_client || data_.mode == mode_server) {
        send(msg_session_start);
      } else if (data_.mode == mode_on_demand) {
        // Drained under mutex_, which serial_data_in takes too, so packets held during the dial go
        // out ahead of newer ones.
        zlb::buffers::handle h(*pool_);
        while (wait_queue_.try_pop_front(h)) net_data_out(h, nullptr);
      }
      data_.peer = m.address;
      break;
    }
    case msg_disconnected:
      data_.connected = false;
      // Mode 2 keeps its line open here, so that device data can still arrive and start the next
      // dial.
      if (data_.mode == mode_client || data_.mode == mode_server) send(msg_session_end);
      break;
    case msg_send_backoff:
      send(msg_backoff, m.value);
      break;
    case msg_hang_up:
      data_.connected = false;
      send(msg_close);
      break;
    default:
      break;
  }
  return 1;
}

void net_pipe::CurrentReplyAddress(zlb::tcpip::address& out) const {
  if (data_.reply_to_sender && reply_.is_valid()) {
    out = reply_;
    return;
  }
  if (!resolve(data_.remote, out)) out = zlb::tcpip::address(0UL, data_.remote.port);
}

void net_pipe::serial_data_in(zlb::buffers::handle& packet) {
  mutex_guard g(mutex_);
  if (!packet.holds_buffer()) return;
  if (data_.connected) {
    if (data_.transport == transport_udp) {
      zlb::tcpip::address to;
      CurrentReplyAddress(to);
      net_data_out(packet, &to);
    } else {
      net_data_out(packet, nullptr);
    }
    return;
  }
  if (data_.mode != mode_on_demand) {
    // The line closes with the connection; this was already on its way.
    packet.release();
    return;
  }
  // The test comes before the push, so counts 0 to 9 still accept a packet and the queue can reach
  // 10. After that the newest packet is dropped and the older ones stay.
  if (wait_queue_.count() > wait_limit) {
    lines_.print("RAW TCP: dropping data due to buffer overflow");
    packet.release();
  } else {
    wait_queue_.push_back(packet);
  }
  // Only the first queued packet asks for a dial, unless the attempts were given up: then any
  // further packet, even one just dropped, starts them again.
  if (wait_queue_.count() != 1 && !given_up_) return;
  // Within the guard the stub's reconnect timer dials when it is due.
  if (recently_connected()) return;
  // Cleared before the request goes out, because connect refuses to dial while given_up_ is set
  // under a limit.
  failed_attempts_ = 0;
  given_up_ = false;
  send(msg_reconnect);
}

void net_pipe::net_data_in(zlb::buffers::handle& h, zlb::tcpip::address* from) {
  mutex_guard g(mutex_);
  if (from) {
    reply_ = *from;
    if (data_.reply_to_sender) {
      message m(msg_connection_status);
      m.value = 1;
      m.value2 = STATUS_CONNECTED;
      m.address = reply_;
      status_message_out(m);
    }
  }
  // Tested after the sender is stored, so an empty datagram still updates the reply address but
  // passes no data on.
  if (!h.holds_buffer() || h.get_data_fill() == 0) return;
  serial_data_out(h);
}

}  // namespace zlb::serial::raw
