// The debug channel: lines for the log sources switched on in a 32-bit mask,
// sent to the outside log collector.
//
//   if (zt::qnv::log::enabled(zt::qnv::log::sys))
//     zt::qnv::log::writer << "SYS: writing config" << std::endl;
#pragma once

#include <ostream>

namespace zt::qnv::log {

// One bit each in the mask (bit n = source n).
enum sources : unsigned {
  msg = 0,       // copy of every console line, "MSG: "
  sys = 1,       // system events, "SYS: "
  status = 2,    // periodic status, "STATUS: "
  net = 3,       // interface events, "NET: "
  cellular = 4,  // cellular module status: SIM, signal, registration, SMS
  cellular_at = 5,     // AT command traffic of the cellular status port
  cellular_ppp = 6,    // the cellular PPP daemon
  cellular_cells = 7,  // neighbour-cell reports, only while cellular_at is off
};

// Called once by main; nothing to prepare.
void init();
// Replaces the mask (only source 1 is on at start).
void set_mask(unsigned long mask);
// Whether the source's bit is set. Writers test it before each line.
bool enabled(sources s);

// The channel's stream. Each thread has its own stream object (its own
// formatting state) over the one shared line buffer.
extern thread_local std::ostream writer;

// For tests: this thread's lines go to buffer instead of the collector
// (null puts the collector back); answers the buffer used before.
std::streambuf* redirect_this_thread(std::streambuf* buffer);

}  // namespace zt::qnv::log
