// The DNP3 gateway's network side: whole link frames between the serial
// device and a DNP3 master, over TCP (the unit listening, or calling a
// primary and a backup master) or over UDP. It reads nothing of DNP3 beyond
// what the framer checked.
//
// Phases: 0 idle, 1 an outgoing connection (or the UDP socket) is being set
// up, 2 an incoming connection was accepted and must come up within 10 s,
// 3 connected (frames flow), 4 closing (only while stop or a hang-up sends
// its messages).
//
// As a client (mode 1) the unit calls out only with frames to send: frames
// from the device wait in a queue of 20 while no connection is up. Attempts
// alternate primary, backup, primary... (an address that is not usable now
// is skipped), each allowed t seconds and t seconds apart, and are given up
// after g cycles. On the backup, the backup hold (h, H) closes the
// connection so that the next call goes to the primary again. Every mode
// accepts masters' calls as well; with b only from the masters' addresses
// (UDP included: other senders' datagrams are dropped).
//
// Its record "serser-dnp3-net-<port>": o mode (0 TCP server, 1 TCP client,
// 2 UDP), l and m the local address and port, q bind to the loopback
// address, c and f the primary master, C and F the backup, k idle hold in s
// (0 never), t connection period in s (at least 10), g attempt cycles (0
// unlimited), h backup hold in s, H backup hold mode (0 stay, 1 leave after
// h, 2 leave after h without a frame from the backup), b masters only, n
// take-over, p TCP no-delay, d UDP reply to the last sender, a kept, D the
// "DNP3: " progress lines.
#pragma once

#include <string>

#include "zlb/buffers/pool.h"
#include "zlb/buffers/queue.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/handlers.h"
#include "zlb/serial/line-limiter.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/fqdn-address.h"

namespace zlb::serial::dnp3 {

enum modes : int { mode_tcp_server = 0, mode_tcp_client = 1, mode_udp = 2 };
enum phases : int { phase_idle = 0, phase_calling = 1, phase_accepted = 2, phase_connected = 3, phase_closing = 4 };
enum backup_hold_modes : unsigned { hold_stay = 0, hold_timed = 1, hold_quiet = 2 };

inline constexpr unsigned short DEFAULT_PORT = 20000;

struct data {
  int mode = mode_tcp_server;
  zlb::tcpip::address listen{0UL, DEFAULT_PORT};
  bool use_loopback = false;
  zlb::tcpip::FQDNAddress primary{"", DEFAULT_PORT};
  zlb::tcpip::FQDNAddress backup{"", DEFAULT_PORT};
  int idle_hold_s = 120;
  int period_s = 30;
  int cycles = 5;
  unsigned backup_hold_s = 60;
  unsigned backup_hold_mode = hold_quiet;
  bool masters_only = false;
  bool takeover = false;
  bool no_delay = false;
  int reply_to_sender = 0;
  int kept = 0;
  bool debug = false;
  zlb::configs::element record;
};

class outstation : public network_handler {
 public:
  // Frames waiting for a connection in client mode.
  static constexpr int queue_limit = 20;
  // The connection period is never shorter.
  static constexpr int min_period_s = 10;
  // An accepted connection not up by then is forgotten.
  static constexpr unsigned long accept_limit_s = 10;
  static constexpr int tick_us = 1000000;

  outstation(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool, zlb::os::mutex& m);
  ~outstation() override;

  void ReadConfigurationElements() override;
  void finalise() override;
  void start() override;
  void stop() override;
  bool get_use_loopback() const override { return data_.use_loopback; }
  void net_data_in(zlb::buffers::handle& h, zlb::tcpip::address* from) override;
  void serial_data_in(zlb::buffers::handle& h) override;
  int status_message_in(message& m) override;
  bool connect(controller const& c, zlb::tcpip::address& local, zlb::tcpip::address& remote,
               unsigned long& connect_timeout, unsigned long& reconnect_delay) override;
  bool listen(controller const& c, zlb::tcpip::address& local) override;
  bool accept(zlb::tcpip::address& peer) override;

  data const& settings() const { return data_; }
  // The web pages change it with the loop paused.
  data& settings() { return data_; }
  int phase() const { return phase_; }
  int queued() const { return queue_.count(); }
  int attempts() const { return attempts_; }
  bool on_backup() const { return on_backup_; }
  int idle_hold_left() const { return idle_hold_; }
  int backup_hold_left() const { return backup_hold_; }
  zlb::tcpip::address const& last_peer() const { return last_peer_; }

 private:
  void read_record();
  int period_s() const;
  unsigned long period_us() const;
  // A master's address from the name cache, when it has a port and its
  // host resolves to an address other than 0.0.0.0 now.
  bool usable(zlb::tcpip::FQDNAddress const& master, zlb::tcpip::address& out) const;
  bool is_master(zlb::tcpip::address const& peer) const;
  zlb::tcpip::address local_address(controller const& c) const;
  void start_session();
  void forget_stale_accept();
  void send(int code, int value = 0);
  void debug(std::string const& text) const;

  zlb::os::mutex& mutex_;
  int idle_hold_ = 0;
  int backup_hold_ = 0;
  bool on_backup_ = false;
  zlb::buffers::pool* pool_;
  zlb::buffers::queue queue_;
  int attempts_ = 0;
  int phase_ = phase_idle;
  unsigned long accepted_at_ = 0;
  data data_;
  zlb::tcpip::address last_peer_;
  line_limiter drops_;
};

}  // namespace zlb::serial::dnp3
