// The DNP3 gateway's network side: its record, where it listens and calls,
// which callers it takes, the frames it holds while not connected, and the
// idle and backup holds on the one-second tick.
#include "zlb/serial/dnp3-outstation.h"

#include <algorithm>
#include <climits>
#include <iostream>

#include "zlb/configs/field-table.h"
#include "zlb/os/time.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/mutex-guard.h"
#include "zlb/tcpip/resolver.h"

namespace zlb::serial::dnp3 {

namespace {

// IP protocol numbers, given in answer to msg_listen_port; DATAGRAMS and STREAM answer
// msg_transport.
constexpr int TCP_PROTOCOL = 6;
constexpr int UDP_PROTOCOL = 17;
constexpr int DATAGRAMS = 2;
constexpr int STREAM = 1;
constexpr unsigned long US_PER_S = 1000000UL;
// How long the UDP socket's set-up may take.
constexpr unsigned long UDP_SETUP_US = 30 * US_PER_S;

// Reading and writing the record both go through this one table, so a letter bound here serves
// both directions.
zlb::configs::field_table fields(data& d) {
  using namespace zlb::configs;
  return {count('o', d.mode),
          local_address('l', d.listen),
          port('m', d.listen),
          count_flag('q', d.use_loopback),
          host('c', d.primary),
          port('f', d.primary.port),
          count('k', d.idle_hold_s),
          count_flag('n', d.takeover),
          count('t', d.period_s),
          count('g', d.cycles),
          signed_count('a', d.kept),
          signed_count('d', d.reply_to_sender),
          count_flag('b', d.masters_only),
          count_flag('p', d.no_delay),
          host('C', d.backup),
          port('F', d.backup.port),
          count('h', d.backup_hold_s),
          count('H', d.backup_hold_mode),
          count_flag('D', d.debug)};
}

}  // namespace

outstation::outstation(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool, zlb::os::mutex& m)
    : mutex_(m), pool_(&pool), queue_(pool) {
  data_.record.insert(store, ("serser-dnp3-net-" + std::string(name)).c_str(), "");
}

outstation::~outstation() { queue_.release_all(); }

// Takes no lock itself: ReadConfigurationElements holds mutex_ around it.
void outstation::read_record() { zlb::configs::read_fields(data_.record, fields(data_)); }

void outstation::ReadConfigurationElements() {
  mutex_guard g(mutex_);
  read_record();
}

void outstation::finalise() {
  mutex_guard g(mutex_);
  // Raised before the write, so the record holds the period really used: a setting of 3 is stored
  // as 10.
  data_.period_s = period_s();
  zlb::configs::write_fields(data_.record, fields(data_));
}

// A period below the minimum would allow no time to connect and no delay
// between attempts.
int outstation::period_s() const { return std::max(data_.period_s, min_period_s); }

unsigned long outstation::period_us() const { return static_cast<unsigned long>(period_s()) * US_PER_S; }

void outstation::debug(std::string const& text) const {
  if (data_.debug) std::cout << "DNP3: " << text << std::endl;
}

// Callers hold mutex_ while the message goes out.
void outstation::send(int code, int value) {
  message m(code);
  m.value = value;
  status_message_out(m);
}

bool outstation::usable(zlb::tcpip::FQDNAddress const& master, zlb::tcpip::address& out) const {
  if (master.port == 0 || master.host.empty()) return false;
  return resolve(master, out) && out.is_valid_and_nonzero();
}

// Compares host addresses only, since a calling master may use any source port. The backup counts
// only in client mode, and a name that does not resolve matches nobody.
bool outstation::is_master(zlb::tcpip::address const& peer) const {
  zlb::tcpip::address a;
  if (resolve(data_.primary, a) && a.get_host_address() == peer.get_host_address()) return true;
  return data_.mode == mode_tcp_client && resolve(data_.backup, a) &&
         a.get_host_address() == peer.get_host_address();
}

zlb::tcpip::address outstation::local_address(controller const& c) const {
  zlb::tcpip::address local = data_.listen;
  if (data_.use_loopback) local.set_address(c.get_loopback_ip().get_host_address());
  return local;
}

void outstation::start() {
  mutex_guard g(mutex_);
  phase_ = phase_idle;
  // A client holds the line open from the start, so that frames can wait
  // for a connection.
  if (data_.mode == mode_tcp_client) send(msg_session_start);
}

void outstation::stop() {
  mutex_guard g(mutex_);
  if (data_.mode == mode_tcp_client) send(msg_session_end);
  // Leaving phase_connected before msg_close keeps the msg_disconnected branch from asking for a
  // reconnect when frames are still queued.
  phase_ = phase_closing;
  send(msg_close);
  phase_ = phase_idle;
}

bool outstation::listen(controller const& c, zlb::tcpip::address& local) {
  local = local_address(c);
  return true;
}

// True means local and remote are set for a call; both times are in microseconds. Client attempts
// are counted in attempts_ across calls of this method, so each call carries on the alternation
// where the last one stopped.
bool outstation::connect(controller const& c, zlb::tcpip::address& local, zlb::tcpip::address& remote,
                         unsigned long& connect_timeout, unsigned long& reconnect_delay) {
  mutex_guard g(mutex_);
  reconnect_delay = 0;
  if (data_.mode == mode_udp) {
    phase_ = phase_calling;
    local = local_address(c);
    // The socket is set up even without a usable master; last_peer_ then starts out invalid until
    // msg_ready or a datagram sets it.
    if (!usable(data_.primary, remote)) remote.invalidate();
    last_peer_ = remote;
    connect_timeout = UDP_SETUP_US;
    return true;
  }
  if (data_.mode != mode_tcp_client) return false;
  if (queue_.count() == 0) {
    // Nothing to send: no call.
    connect_timeout = 0;
    return false;
  }
  if (data_.use_loopback)
    local = zlb::tcpip::address(c.get_loopback_ip().get_host_address(), 0);
  else
    local.invalidate();
  // Only an idle phase starts a new sequence at the primary. While calling, the count goes on; in
  // any other phase, such as an accepted master's connection, no call is made.
  if (phase_ == phase_idle) {
    attempts_ = 0;
    phase_ = phase_calling;
  } else if (phase_ != phase_calling) {
    connect_timeout = period_us();
    return false;
  }
  // Primary on even attempts, backup on odd ones; one that is not usable
  // now counts as tried.
  for (int tries = 0; tries < 2; ++tries) {
    // Two attempts make a cycle. With cycles at 5, attempts 0 to 9 may go out and a count of 10
    // gives up (10 / 2 = 5). If the backup is never usable, its turns still count, which leaves
    // five calls to the primary.
    if (data_.cycles != 0 && attempts_ / 2 >= data_.cycles) {
      connect_timeout = period_us();
      std::cout << "DNP3: Unable to connect to the master" << std::endl;
      // The queued frames stay; the next one from the device finds the phase idle and sends
      // msg_reconnect.
      phase_ = phase_idle;
      attempts_ = 0;
      send(msg_call_failed);
      return false;
    }
    bool backup = attempts_ % 2 == 1;
    ++attempts_;
    if (!usable(backup ? data_.backup : data_.primary, remote)) continue;
    connect_timeout = period_us();
    reconnect_delay = period_us();
    on_backup_ = backup;
    debug(std::string("Connecting to the ") + (backup ? "backup" : "primary") + " address (" +
          remote.get_addr_port_str() + ")");
    return true;
  }
  // Neither master can be called now: the sequence ends here, and the next
  // frame from the device starts another.
  connect_timeout = period_us();
  phase_ = phase_idle;
  attempts_ = 0;
  remote.invalidate();
  return false;
}

// No timer drives this: the limit is noticed only when accept or serial_data_in looks.
void outstation::forget_stale_accept() {
  if (phase_ == phase_accepted && zlb::os::elapsed(accepted_at_) >= accept_limit_s) phase_ = phase_idle;
}

bool outstation::accept(zlb::tcpip::address& peer) {
  mutex_guard g(mutex_);
  // With take-over, a new caller moves the phase from connected back to accepted, so device frames
  // are queued (client) or released (server) until the new session starts.
  if (phase_ == phase_connected && !data_.takeover) return false;
  forget_stale_accept();
  if (phase_ == phase_accepted) return false;
  // Tested before the phase changes, so a refused caller does not disturb a call in progress.
  if (data_.masters_only && !is_master(peer)) return false;
  phase_ = phase_accepted;
  on_backup_ = false;
  accepted_at_ = zlb::os::uptime();
  return true;
}

void outstation::start_session() {
  if (phase_ == phase_accepted) accepted_at_ = 0;
  // A client already sent msg_session_start in start() and keeps that session across connections.
  if ((phase_ == phase_calling || phase_ == phase_accepted) && data_.mode != mode_tcp_client)
    send(msg_session_start);
  debug("Connection established");
  phase_ = phase_connected;
  idle_hold_ = data_.idle_hold_s;
  // The counter is an int: without the clamp, 4294967295 would turn into -1 and the hold would
  // never run.
  backup_hold_ = static_cast<int>(std::min<unsigned>(data_.backup_hold_s, INT_MAX));
  // Frames wait only in client mode, so no UDP address is needed. They leave under the same lock,
  // ahead of any newer frame.
  zlb::buffers::handle h(*pool_);
  while (queue_.try_pop_front(h)) net_data_out(h, nullptr);
}

void outstation::serial_data_in(zlb::buffers::handle& frame) {
  mutex_guard g(mutex_);
  if (!frame.holds_buffer() || frame.get_data_fill() == 0) return;
  if (phase_ == phase_connected) {
    if (data_.mode != mode_udp) {
      net_data_out(frame, nullptr);
      return;
    }
    zlb::tcpip::address to;
    // last_peer_ is the sender of the latest datagram with data, or the address msg_ready gave if
    // none has come since.
    if (data_.reply_to_sender != 0)
      to = last_peer_;
    else if (!usable(data_.primary, to))
      to = zlb::tcpip::address(0UL, data_.primary.port);
    // An address 0 is dropped by the connection with its line.
    net_data_out(frame, &to);
    return;
  }
  if (data_.mode != mode_tcp_client) {
    frame.release();
    return;
  }
  // When full, the newest frame is lost and the older ones keep their place: the 21st is dropped.
  if (queue_.count() < queue_limit) {
    queue_.push_back(frame);
  } else {
    drops_.print("DNP3: dropping frame due to no connection and queue overflow");
    frame.release();
  }
  // Must come before the phase test, or an accepted connection that never came up would hold back
  // the reconnect.
  forget_stale_accept();
  if (phase_ == phase_idle) send(msg_reconnect);
}

// A handle without data stands for the one-second tick; anything else is traffic from the network.
void outstation::net_data_in(zlb::buffers::handle& h, zlb::tcpip::address* from) {
  mutex_guard g(mutex_);
  bool has_data = h.holds_buffer() && h.get_data_fill() > 0;
  if (has_data) {
    // Only the masters' datagrams count when b is set; nobody else becomes
    // the peer that replies go to.
    if (from && data_.masters_only && !is_master(*from)) {
      h.release();
      return;
    }
    // Only data from the network restarts the idle hold; frames from the device do not.
    idle_hold_ = data_.idle_hold_s;
    // In hold_timed the count set by start_session runs on regardless of traffic.
    if (data_.mode == mode_tcp_client && data_.backup_hold_mode == hold_quiet)
      backup_hold_ = static_cast<int>(std::min<unsigned>(data_.backup_hold_s, INT_MAX));
    if (from) last_peer_ = *from;
    serial_data_out(h);
    return;
  }
  // The one-second tick.
  if (data_.mode != mode_udp && data_.idle_hold_s != 0 && idle_hold_ > 0) {
    // At 120, the 120th tick without data closes. The counter then rests at 0, so later ticks do
    // not repeat msg_close, and the return prevents a second one from the backup hold.
    if (--idle_hold_ == 0) {
      debug("Idle hold period has expired");
      send(msg_close);
      return;
    }
  }
  zlb::tcpip::address primary;
  if (data_.mode == mode_tcp_client && on_backup_ && data_.backup_hold_mode != hold_stay &&
      data_.backup_hold_s != 0 && backup_hold_ > 0 && usable(data_.primary, primary)) {
    // The count pauses, without restarting, while the primary is not usable, since leaving the
    // backup would then gain nothing.
    if (--backup_hold_ == 0) {
      debug("Backup hold period has expired");
      send(msg_close);
    }
  }
}

// Events move the phase; questions are answered by writing into m. The result is 1 for every code,
// unknown ones included.
int outstation::status_message_in(message& m) {
  mutex_guard g(mutex_);
  switch (m.code) {
    case msg_connect_failed:
      // A failure while calling is ignored here, so phase_ and attempts_ survive and the next
      // connect tries the other master.
      if (phase_ == phase_accepted || phase_ == phase_connected) {
        if (phase_ == phase_connected) debug("Connection failed");
        accepted_at_ = 0;
        phase_ = phase_idle;
        send(msg_call_failed);
      }
      break;
    case msg_connected:
      // Restarts the 10 s limit: accepted at 100 and connected at 106, it runs out at 116.
      if (phase_ == phase_accepted) accepted_at_ = zlb::os::uptime();
      break;
    case msg_accepted:
      start_session();
      break;
    case msg_ready:
      // An accepted connection starts its session on msg_accepted instead; here it only updates
      // last_peer_.
      if (phase_ == phase_calling) start_session();
      last_peer_ = m.address;
      break;
    case msg_disconnected: {
      debug("Connection closing");
      // Noted before the phase is reset, as both tests below depend on it.
      bool was_connected = phase_ == phase_connected;
      if (was_connected && data_.mode != mode_tcp_client) send(msg_session_end);
      phase_ = phase_idle;
      // Sent after the phase is idle, so that connect begins a new sequence at the primary.
      if (was_connected && data_.mode == mode_tcp_client && queue_.count() > 0) send(msg_reconnect);
      break;
    }
    case msg_tick_period:
      // UDP needs no tick, as both holds apply to TCP only.
      m.value = data_.mode == mode_udp ? 0 : tick_us;
      break;
    case msg_transport:
      m.value = data_.mode == mode_udp ? DATAGRAMS : STREAM;
      break;
    case msg_listen_port:
      m.value = data_.mode == mode_udp ? UDP_PROTOCOL : TCP_PROTOCOL;
      m.value2 = data_.listen.get_host_port();
      break;
    case msg_send_backoff:
      send(msg_backoff, m.value);
      break;
    case msg_no_delay:
      m.value = data_.no_delay ? 1 : 0;
      break;
    case msg_hang_up:
      phase_ = phase_closing;
      send(msg_close);
      phase_ = phase_idle;
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace zlb::serial::dnp3
