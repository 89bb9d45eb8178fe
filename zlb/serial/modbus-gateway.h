// The Modbus gateway's network side: the unit listens (port 502 by
// default), serves one Modbus TCP client at a time, hands the client's
// bytes unchanged to the Modbus framer and sends its responses back. The
// serial session lasts as long as the connection; a connection idle for k
// seconds is closed.
//
// Its record "serser-modbus-net-<port>": l and m the listening address and
// port, n take-over (a new client replaces the one connected), k idle
// time-out in s (0 never), p TCP no-delay; an o key is read and ignored.
#pragma once

#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/handlers.h"
#include "zlb/tcpip/address.h"

namespace zlb::serial::modbus {

inline constexpr unsigned short DEFAULT_PORT = 502;

struct data {
  zlb::tcpip::address listen{0UL, DEFAULT_PORT};
  bool takeover = true;
  int idle_s = 300;
  bool no_delay = false;
  zlb::configs::element record;
};

class gateway : public network_handler {
 public:
  static constexpr int tick_us = 1000000;

  gateway(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool, zlb::os::mutex& m);

  void ReadConfigurationElements() override;
  void finalise() override;
  bool get_use_loopback() const override { return false; }
  void net_data_in(zlb::buffers::handle& h, zlb::tcpip::address* from) override;
  void serial_data_in(zlb::buffers::handle& h) override;
  int status_message_in(message& m) override;
  // It never calls out.
  bool connect(controller const& c, zlb::tcpip::address& local, zlb::tcpip::address& remote,
               unsigned long& connect_timeout, unsigned long& reconnect_delay) override;
  bool listen(controller const& c, zlb::tcpip::address& local) override;
  bool accept(zlb::tcpip::address& peer) override;

  data const& settings() const { return data_; }
  // The web pages change it with the loop paused.
  data& settings() { return data_; }
  bool connected() const { return connected_; }
  int idle_left() const { return idle_; }

 private:
  void send(int code, int value = 0);

  zlb::os::mutex& mutex_;
  int idle_ = 0;
  data data_;
  bool connected_ = false;
};

}  // namespace zlb::serial::modbus
