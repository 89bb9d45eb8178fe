// The raw serial pipe's requests and data.
#include "zlb/serial/raw-serial-pipe.h"

namespace zlb::serial::raw {

// Turns the network side's session, line and back-off requests into messages for the serial stub,
// and hands data across unchanged both ways. Codes it does not know are ignored, and the result is
// 1 in every case.
int serial_pipe::status_message_in(message& m) {
  switch (m.code) {
    case msg_session_start: {
      message open(msg_line_open);
      status_message_out(open);
      break;
    }
    case msg_session_end: {
      message close(msg_line_close);
      status_message_out(close);
      break;
    }
    // Answered in place: the sender reads the reply from its own message.
    case msg_read_lines:
    case msg_set_lines:
    case msg_read_parameter:
    case msg_set_parameter:
      // Shifts the code by a fixed distance, so the four request codes must keep the same order
      // and spacing as their msg_line_ counterparts.
      m.code += msg_line_read_lines - msg_read_lines;
      status_message_out(m);
      break;
    case msg_backoff: {
      message back(msg_line_backoff);
      back.value = m.value;
      status_message_out(back);
      break;
    }
    case msg_hang_up_request: {
      message hang_up(msg_hang_up);
      status_message_out(hang_up);
      break;
    }
    default:
      break;
  }
  return 1;
}

void serial_pipe::serial_data_in(zlb::buffers::handle& h) {
  if (!h.holds_buffer() || h.get_data_fill() == 0) return;
  net_data_out(h);
}

void serial_pipe::net_data_in(zlb::buffers::handle& h) { serial_data_out(h); }

}  // namespace zlb::serial::raw
