// One side of a byte pipe between two descriptors: a port of the cellular
// module and either the unit's first serial port or a network connection.
// Each client reads its own descriptor into its own buffer and writes its
// partner's buffer out (at once after the read, and on writable events for
// what is left); a full buffer stops its reader until the partner has
// drained it, so a stalled side pushes back instead of losing bytes. A client
// on a serial port copies its modem lines to the partner every 100 ms.
#pragma once

#include <cstddef>
#include <string>

#include "zlb/async/client.h"
#include "zlb/async/core.h"
#include "zlb/tcpip/socket.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::wls_3g {

class passthrough_client : public zlb::async::client {
 public:
  enum client_types : int { module_port = 0, serial_port = 1, network = 2 };
  static constexpr int buffer_size = 8192;
  // Switches a diagnostic port of module types 3 and 4 into its diagnostic
  // protocol: the command and the protocol's start frame, in one write.
  static constexpr unsigned char diagnostic_command[19] = {'A', 'T', '^', 'S', 'D', 'P', 'O', 'R', 'T', '=',
                                                           '1', '\r', 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x7E};

  // The arena may be null (no board: no DCE lines to drive).
  explicit passthrough_client(arena* a);
  ~passthrough_client() override;

  void insert(zlb::async::core& loop);
  // Opens the device at the speed (a termios code), 8N1, no flow control.
  void start(passthrough_client& partner, int module_type, bool diagnostic, client_types type, char const* device,
             unsigned speed);
  // Takes over a connected descriptor (a network peer).
  void start(passthrough_client& partner, int descriptor);
  void stop();
  bool dead() const;

  bool have_data() const { return fill_ > 0; }
  bool get_data(unsigned char const*& data, int& length) const;
  void consumed_data(int count);
  // The partner's tty line bits (TIOCM_*).
  void set_lines(int bits);

  bool get_event_set(int& fd, int& events) override;
  bool readable() override;
  bool writable() override;
  bool errored() override;
  bool timeout() override;

 private:
  zlb::async::core* loop_ = nullptr;
  arena* arena_;
  passthrough_client* partner_ = nullptr;
  int module_type_ = 0;
  int pending_command_ = 0;
  client_types type_ = module_port;
  int fd_ = -1;
  unsigned char buffer_[buffer_size];
  int fill_ = 0;
};

namespace diagnostic {

// The module diagnostic bridge: one TCP connection on port 1500 joined to the
// module's diagnostic port by a pair of pass-through clients. It listens on
// the LAN address only (eth0's, or the loopback address without one): the
// diagnostic port is the module's own maintenance channel.
class server : public zlb::async::client {
 public:
  static constexpr unsigned short port = 1500;
  static constexpr int backlog = 5;
  static constexpr int check_ms = 1000;
  // After a failed accept, the listener is opened again this much later.
  static constexpr int retry_checks = 5;

  explicit server(arena* a);
  ~server() override;

  void insert(zlb::async::core& loop);
  void start(std::string const& device, int module_type);
  void stop();
  // Where the next start listens instead of the LAN address and port 1500
  // (tests: the loopback address and port 0).
  void listen_at(std::string const& address, unsigned short port);
  // The address listened on (dotted) and its port; empty and 0 while not
  // listening.
  std::string listening_on() const;
  unsigned short listening_port() const;

  bool get_event_set(int& fd, int& events) override;
  bool readable() override;
  bool timeout() override;
  bool errored() override;
  bool writable() override;

 private:
  void listen();
  void close_listener();

  zlb::tcpip::socket listener_;
  std::string device_;
  int module_type_ = 0;
  passthrough_client network_;
  passthrough_client module_;
  zlb::async::core* loop_ = nullptr;
  std::string address_;
  std::string fixed_address_;
  unsigned short port_ = port;
  bool serving_ = false;
  // Checks left until the listener is opened again; 0 when none is due.
  int retry_in_ = 0;
  // A full descriptor table: accepting waits for the next check.
  bool accept_paused_ = false;
};

// The address the bridge listens on: eth0's first address, else 127.0.0.1.
std::string lan_address();

}  // namespace diagnostic

}  // namespace zt::qnv::wls_3g
