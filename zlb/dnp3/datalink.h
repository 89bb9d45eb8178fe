// The outstation side of the DNP3 data-link layer for one connection: it
// assembles frames, answers the master's link requests, learns the master's
// address, hands user data upward, sends the outstation's frames as
// unconfirmed user data and watches the link with a keepalive.
//
// Link-reset state: until RESET LINK STATES, TEST LINK and CONFIRMED USER
// DATA are refused with NACK; after it, confirmed frames alternate the FCB
// starting at 1, and a repeat (old FCB) is acknowledged but not delivered.
// Keepalive: a period without any frame sends REQUEST LINK STATUS, a second
// one marks the link failed.
#pragma once

#include <cstdint>
#include <string>

#include "zlb/callbacks/functor.h"
#include "zlb/dnp3/bytes.h"
#include "zlb/dnp3/lpdu.h"

namespace zlb::dnp3 {

inline constexpr std::uint16_t UNKNOWN_ADDRESS = 0xFFFF;

// The identity of one master connection.
struct association {
  std::string id;
  std::uint16_t address = UNKNOWN_ADDRESS;
  bool operator==(association const& other) const = default;
};

// "T:" and the peer's IP address; "U:", address, ':' and port; "S:" and the
// port name. Addresses and ports are host-order values.
std::string generate_tcp_id(unsigned long host_address);
std::string generate_udp_id(unsigned long host_address, unsigned short port);
std::string generate_serial_id(std::string const& port_name);

// Broadcast destinations: 0xFFFD to 0xFFFF.
bool is_broadcast(std::uint16_t destination);

class datalink {
 public:
  using transmit_functor = zlb::callbacks::functor_2<int, Lpdu const&>;

  datalink(transmit_functor* transmit_callback, int index);

  // The last argument is not used.
  void setup(std::uint16_t local_address, std::uint16_t remote_address, int ticks_per_second, int keepalive_ms, bool);
  // A new connection starts.
  void reset(bool keepalive);
  // The connection ended: failed, keepalive off.
  void stop();
  void set_association(zlb::dnp3::association& other) { association = other; }

  // Takes at most one frame from the front of `input` and processes it.
  // The result's data is empty unless the frame delivered user data; the
  // caller repeats while input remains.
  Lpdu::UserData& receive(Bytes& input, std::string& id);
  // Unconfirmed user data (function 4); nothing is sent for more than 250
  // bytes.
  void transmit(std::uint16_t destination, Bytes& data);
  void ack(std::uint16_t destination);
  void nack(std::uint16_t destination);
  void send_request_link_status(std::uint16_t destination);
  // The keepalive step, ticks_per_second times a second.
  void tick();
  void reset_keepalive_timer();

  int index;
  transmit_functor* transmit_callback;
  bool link_reset = false;
  int expected_fcb = 0;
  Lpdu tx_frame;
  Lpdu rx_frame;
  Lpdu::UserData user_data;
  zlb::dnp3::association association;
  std::uint16_t remote_address = 0;
  int broadcasts_received = 0;
  int frames_received = 0;
  std::uint16_t local_address = 0;
  bool keepalive_enabled = false;
  int ticks_per_second = 0;
  int keepalive_ms = 0;
  int keepalive_countdown = 0;
  int keepalive_misses = 0;
  bool failed = false;

 private:
  void process_rx_lpdu();
  void send_secondary(std::uint8_t function, std::uint16_t destination);
  void send();
};

}  // namespace zlb::dnp3
