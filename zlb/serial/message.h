// A numbered status message of the serial server. It lives on the sender's
// stack and travels by reference along a port's chain of handlers; a
// receiver answers by writing into the same message, which the sender reads
// once its call returns.
#pragma once

#include "zlb/tcpip/address.h"

namespace zlb::serial {

// The message codes. 100-115 concern a port's connection (the network
// stub's), 200-211 go from the network side to the serial side, 500-509 are
// commands to the serial stub, 601-603 go from the serial side to the
// network side.
enum message_codes : int {
  msg_connect_failed = 100,     // the outgoing connection failed before it was up
  msg_connected = 101,          // a connection is up; address: peer
  msg_accepted = 103,           // the connection came from the listener
  msg_ready = 104,              // the connection is ready for data
  msg_disconnected = 105,       // an established connection ended
  msg_reconnect = 106,          // handler: close any connection, ask connect now
  msg_close = 107,              // handler: close the current connection
  msg_tick_period = 108,        // reply value: tick period in microseconds
  msg_keepalive = 109,          // reply value: keep-alive idle minutes
  msg_transport = 110,          // reply value: 2 for datagrams
  msg_listen_port = 111,        // reply value: IP protocol, value2: port
  msg_restart_network = 112,    // handler: restart the network side
  msg_send_backoff = 113,       // value: 1 send queue congested, 0 drained
  msg_connection_status = 114,  // value: valid, value2: state, address: peer
  msg_no_delay = 115,           // reply value: TCP no-delay on

  msg_ring = 200,
  msg_call_failed = 201,     // value: result code
  msg_session_start = 204,   // the line opens
  msg_session_end = 205,     // the line closes, framers drop what they hold
  msg_read_lines = 206,      // reply value: control-line word
  msg_set_lines = 207,       // value: raise, value2: drop
  msg_read_parameter = 208,  // value: parameter, reply value2
  msg_set_parameter = 209,   // value: parameter, value2: new value
  msg_backoff = 210,         // value: 1 stop the device, 0 resume
  msg_saved_speed = 211,     // value: operation, value2: argument or reply

  msg_line_open = 500,
  msg_line_close = 501,
  msg_hang_up_request = 502,
  msg_line_read_lines = 503,
  msg_line_set_lines = 504,
  msg_line_read_parameter = 505,
  msg_line_set_parameter = 506,
  msg_line_reserved = 507,
  msg_filter_timer = 508,  // value: period in ms, 0 off
  msg_line_backoff = 509,  // value: non-zero on

  msg_hang_up = 601,
  msg_dial = 602,  // text: the dial string
  msg_answer = 603,
};

// The bits of a port's control-line word.
inline constexpr unsigned long line_rts = 0x01;
inline constexpr unsigned long line_cts = 0x02;
inline constexpr unsigned long line_dtr = 0x04;
inline constexpr unsigned long line_dsr = 0x08;
inline constexpr unsigned long line_dcd_in = 0x10;
inline constexpr unsigned long line_dcd_out = 0x20;
inline constexpr unsigned long line_ri_in = 0x40;
inline constexpr unsigned long line_ri_out = 0x80;

class message {
 public:
  // The code is left unset.
  message() = default;
  explicit message(int c) : code(c) {}

  int code;
  int value = 0;
  int value2 = 0;
  zlb::tcpip::address address;
  // Owned by the sender; valid only during the call.
  char const* text = nullptr;
};

}  // namespace zlb::serial
