// The raw network handler: a port's packets over one TCP connection or over
// UDP datagrams. Over TCP the port is a client that keeps a connection to
// its peer (mode 0), a server that takes one connection at a time (mode 1),
// or a server that also dials out when the device sends while no connection
// is up (mode 2). In modes 0 and 1 the line is open exactly while a
// connection is up; in mode 2 from start to stop. The network stub owns the
// sockets; this handler answers its questions and carries the data.
//
// Its record "serser-raw-net-<port>": s transport (1 TCP, 2 UDP), d mode,
// q bind to the loopback address, l and m the local address and port, c and
// f the remote host and port, r reply to the sender of the last datagram,
// t reconnect time in seconds (at least 10), b connect attempts in mode 2
// (0: no limit), n accept while connected, k keep-alive minutes, p no-delay.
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

namespace zlb::serial::raw {

enum transports : int { transport_tcp = 1, transport_udp = 2 };
enum modes : int { mode_client = 0, mode_server = 1, mode_on_demand = 2 };

struct net_data {
  int transport = transport_tcp;
  int mode = mode_server;
  bool use_loopback = false;
  zlb::tcpip::address local;
  zlb::tcpip::FQDNAddress remote;
  // Off until a save writes it.
  bool reply_to_sender = false;
  int reconnect_s = 30;
  int connect_attempts = 10;
  bool accept_while_connected = true;
  int keepalive_minutes = 0;
  bool no_delay = false;
  zlb::configs::element record;
  bool connected = false;
  zlb::tcpip::address peer;
};

class net_pipe : public network_handler {
 public:
  // The reconnect time is never shorter than this.
  static constexpr int min_reconnect_s = 10;
  // Mode 2 holds at most this many packets while it dials (one more is
  // taken), and refuses a caller this soon after its own connection.
  static constexpr int wait_limit = 9;
  static constexpr unsigned long redial_guard_s = 9;

  net_pipe(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool, zlb::os::mutex& m,
           int default_port);
  ~net_pipe() override;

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

  // Where UDP data goes: the last sender with reply to sender, else the
  // remote from the name cache (address 0 while it does not resolve).
  void CurrentReplyAddress(zlb::tcpip::address& out) const;

  net_data const& settings() const { return data_; }
  net_data& settings() { return data_; }
  int waiting() const { return wait_queue_.count(); }
  bool given_up() const { return given_up_; }

 private:
  void read_record();
  zlb::tcpip::address bound(controller const& c) const;
  void send(int code, int value = 0);
  bool recently_connected() const;

  zlb::buffers::pool* pool_;
  zlb::os::mutex& mutex_;
  zlb::buffers::queue wait_queue_;
  bool has_connected_ = false;
  unsigned long last_connect_ = 0;
  int failed_attempts_ = 0;
  bool given_up_ = false;
  int transport_applied_ = transport_tcp;
  zlb::tcpip::address reply_;
  net_data data_;
  line_limiter lines_;
};

}  // namespace zlb::serial::raw
