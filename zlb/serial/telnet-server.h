// The telnet server with serial-port control: the network handler of the
// telnet function. One client at a time speaks telnet to the port; the
// server offers binary transmission, suppress-go-ahead, echo and the
// com-port control option, strips telnet commands from the client's data,
// doubles 0xFF in what it sends, serves the com-port requests (speed, data
// size, parity, stop bits, flow control, DTR and RTS, the modem-state mask)
// through status messages to the serial side, and reports the modem lines
// once a second while they change.
//
// Its record "serser-telnet-serv-<port>": l listen address, m listen port,
// n take-over (a new client replaces the connected one), t keep-alive
// minutes, p no-delay.
#pragma once

#include <cstdint>
#include <string>

#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/handlers.h"
#include "zlb/tcpip/address.h"

namespace zlb::serial::telnet {

// The telnet bytes and options the server uses.
enum bytes : std::uint8_t {
  IAC = 0xFF,
  DONT = 0xFE,
  DO = 0xFD,
  WONT = 0xFC,
  WILL = 0xFB,
  SB = 0xFA,
  SE = 0xF0,
};
enum options : std::uint8_t {
  OPT_BINARY = 0,
  OPT_ECHO = 1,
  OPT_SUPPRESS_GO_AHEAD = 3,
  OPT_LINEMODE = 34,
  OPT_COM_PORT = 44,
};
// The com-port commands a client sends; the server answers with the
// command + 100.
enum com_port_commands : std::uint8_t {
  CPC_SIGNATURE = 0,
  CPC_SET_BAUDRATE = 1,
  CPC_SET_DATASIZE = 2,
  CPC_SET_PARITY = 3,
  CPC_SET_STOPSIZE = 4,
  CPC_SET_CONTROL = 5,
  CPC_NOTIFY_LINESTATE = 6,
  CPC_NOTIFY_MODEMSTATE = 7,
  CPC_FLOWCONTROL_SUSPEND = 8,
  CPC_FLOWCONTROL_RESUME = 9,
  CPC_SET_LINESTATE_MASK = 10,
  CPC_SET_MODEMSTATE_MASK = 11,
  CPC_PURGE_DATA = 12,
  CPC_REPLY = 100,
};

inline constexpr char const* SIGNATURE = "Vortanel Serial Server";

struct telnet_data {
  zlb::tcpip::address listen;
  bool take_over = true;
  int keepalive_minutes = 0;
  bool no_delay = false;
  zlb::configs::element record;
};

class server : public network_handler {
 public:
  // A command of 128 bytes or more is dropped.
  static constexpr int command_size = 128;
  // The modem lines are looked at once a second.
  static constexpr int tick_us = 1000000;

  server(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool, zlb::os::mutex& m,
         int listen_port);

  void ReadConfigurationElements() override;
  void finalise() override;
  bool get_use_loopback() const override { return false; }
  void net_data_in(zlb::buffers::handle& h, zlb::tcpip::address* from) override;
  void serial_data_in(zlb::buffers::handle& h) override;
  int status_message_in(message& m) override;
  bool connect(controller const& c, zlb::tcpip::address& local, zlb::tcpip::address& remote,
               unsigned long& connect_timeout, unsigned long& reconnect_delay) override;
  bool listen(controller const& c, zlb::tcpip::address& local) override;
  bool accept(zlb::tcpip::address& peer) override;

  // Reads the modem lines and notifies the client when they changed (or
  // always, when forced).
  void timeout(bool force);

  telnet_data const& settings() const { return data_; }
  // The web pages change it with the loop paused.
  telnet_data& settings() { return data_; }
  bool connected() const { return connected_; }

 private:
  void connection_up(zlb::tcpip::address const& peer);
  void command_byte(std::uint8_t c, zlb::buffers::handle& input, int& kept);
  void end_command();
  void process_option();
  bool suboption_complete() const;
  void process_suboption();
  void com_port(std::uint8_t command, std::string const& data);
  void reply(std::uint8_t command, std::string const& data);
  void send_bytes(std::string const& bytes);
  int ask(int code, int value = 0, int value2 = 0, int* value_out = nullptr);
  void to_serial(std::uint8_t const* bytes, int size);

  zlb::buffers::pool& pool_;
  zlb::os::mutex& mutex_;
  std::uint8_t command_[command_size] = {};
  int command_length_ = 0;
  int expected_length_ = 2;
  bool refused_ = false;
  std::uint8_t mask_ = 0xFF;
  std::uint8_t last_state_ = 0;
  telnet_data data_;
  bool connected_ = false;
  zlb::tcpip::address client_;
};

}  // namespace zlb::serial::telnet
