// The modem emulator's network side: a number dialled on the serial side
// becomes a TCP connection to a fixed address, to an address written in the
// dial string, or to the destinations the shared phone book lists for it,
// tried in turn; an incoming connection becomes a call that rings the device.
// Between two units the caller may wait for one handshake byte from the
// answering side, so that CONNECT comes only once the far device answered.
// A dial string may also select another network handler that takes the
// call over (the PPP endpoint for "*99#").
//
// Session states: idle 0 --602--> calling 1 --connection ready, delay
// passed, handshake byte in--> in session 3; calling --no destination
// left--> idle (201). Idle --accepted connection--> answering 2 --603,
// delay passed--> in session. In session --105 or 601--> idle.
//
// Everything runs in the serial server's loop thread; names come from the
// name cache only, so a destination still being looked up waits for its
// answer and one that does not resolve is a failed try.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/handlers.h"
#include "zlb/serial/modem-phone-book.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/fqdn-address.h"

namespace zlb::serial::modem {

// A network handler that takes over calls dialled with its dial string.
struct external_call_handler {
  network_handler* handler;  // not owned
  std::string dial_string;
};

struct net_data {
  enum dial_modes : int { dial_fixed = 0, dial_parsed = 1, dial_phone_book = 2 };

  int dial_mode = dial_fixed;
  zlb::tcpip::FQDNAddress connect_address;
  bool listen = true;
  zlb::tcpip::address listen_address;
  bool use_loopback = false;
  bool handshake = false;
  int connect_delay = 0;  // seconds
  int keepalive = 0;      // minutes, 0 off
  bool no_delay = false;
  unsigned char address_separator = 0;  // 0: none
  int connect_timeout = 10;             // seconds
  zlb::configs::element record;
  phone_book* book = nullptr;
  bool owns_book = false;
};

class net_pipe : public network_handler {
 public:
  enum session_states : int { session_idle = 0, session_calling = 1, session_answering = 2, session_active = 3 };
  // The byte the answering side sends when the handshake is on.
  static constexpr unsigned char handshake_byte = 1;

  // The record "ss-modem-em-net-<port>" with its defaults; port is the
  // default listening and connect port (6001 + the port's index).
  net_pipe(zlb::configs::agent& store, char const* port_name, zlb::buffers::pool& pool, zlb::os::mutex& m,
           int port);
  ~net_pipe() override;

  void CreateBaseConfigElements() override;
  void CreateDynamicConfigElements() override;
  void CreateDynamicDynamicConfigElements() override;
  void ReadConfigurationElements() override;
  void finalise() override;
  void start() override {}
  void stop() override;
  bool get_use_loopback() const override { return data_.use_loopback; }
  void net_data_in(zlb::buffers::handle& h, zlb::tcpip::address* from) override;
  void serial_data_in(zlb::buffers::handle& h) override;
  int status_message_in(message& m) override;
  bool connect(controller const& c, zlb::tcpip::address& local, zlb::tcpip::address& remote,
               unsigned long& connect_timeout, unsigned long& reconnect_delay) override;
  bool listen(controller const& c, zlb::tcpip::address& local) override;
  bool accept(zlb::tcpip::address& peer) override;

  // The handler (the caller's) takes every call dialled with exactly this
  // dial string.
  void register_external_handler(network_handler& handler, char const* dial_string);
  // This side owns a new book named after its record.
  void initialise_phone_book(unsigned capacity);
  // Dials from another side's book; ignored while this side owns one.
  void set_phone_book(phone_book* book);
  phone_book* get_phone_book() const { return data_.book; }

  net_data& get_data() { return data_; }
  int session_state() const { return state_; }

 private:
  enum class found { destination, pending, none };
  struct destination {
    std::string label;
    std::string host;
    zlb::tcpip::address address;
    bool resolved = false;
  };

  void read_record();
  void dial(char const* text);
  // The destination of the current attempt.
  found find_destination(destination& d);
  found from_host(std::string const& host, unsigned short port, destination& d);
  found parse_dialled(std::string const& dialled, destination& d);
  void arm_start_deadline();
  void start_when_ready();
  void start_session();
  int send(int code, int value = 0);
  void activate(external_call_handler& external);
  void deactivate();
  // The outputs of an active external handler.
  void handler_net_data_out(zlb::buffers::handle& h, zlb::tcpip::address* to);
  void handler_serial_data_out(zlb::buffers::handle& h);
  int handler_status_message_out(message& m);

  zlb::configs::agent& store_;
  zlb::buffers::pool& pool_;
  std::string port_name_;
  zlb::os::mutex& mutex_;
  std::string dial_string_;
  int attempt_ = 0;
  std::list<external_call_handler> externals_;
  external_call_handler* active_ = nullptr;
  datagram_callback own_net_out_;
  data_callback own_serial_out_;
  status_callback own_status_out_;
  datagram_callback saved_net_out_;
  data_callback saved_serial_out_;
  status_callback saved_status_out_;
  int state_ = session_idle;
  bool wait_for_handshake_ = false;
  bool send_handshake_ = false;
  unsigned start_deadline_ = 0;  // time_in_msecs; 0: none
  net_data data_;
  std::unique_ptr<phone_book> own_book_;
};

}  // namespace zlb::serial::modem
