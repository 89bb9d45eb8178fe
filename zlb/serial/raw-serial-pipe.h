// The raw serial pipe: the serial handler of the raw, telnet and gateway
// functions. It passes bytes through unchanged both ways and turns the
// network side's requests into commands of the serial stub: a session's
// start and end open and close the line, line and parameter requests are
// answered in the same message, back-off holds the device back.
#pragma once

#include "zlb/serial/handlers.h"

namespace zlb::serial::raw {

class serial_pipe : public serial_handler {
 public:
  int status_message_in(message& m) override;
  // Data goes on towards the network; the empty tick is ignored.
  void serial_data_in(zlb::buffers::handle& h) override;
  void net_data_in(zlb::buffers::handle& h) override;
};

}  // namespace zlb::serial::raw
