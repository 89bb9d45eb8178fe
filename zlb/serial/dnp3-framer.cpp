// The DNP3 framer: each direction through its own parser, whole frames on.
#include "zlb/serial/dnp3-framer.h"

#include <algorithm>

#include "zlb/configs/field-table.h"

namespace zlb::serial::filter::dnp3 {

namespace {

zlb::configs::field_table fields(data& d) {
  using namespace zlb::configs;
  // One table serves both update and finalise, so a field added here is both read from the record
  // and written back to it.
  return {signed_count('a', d.a), signed_count('b', d.b)};
}

}  // namespace

framer::framer(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool)
    : pool_(&pool), name_(name) {
  data_.record.insert(store, ("ss-dnp-framer-" + name_).c_str(), "");
}

void framer::update() { zlb::configs::read_fields(data_.record, fields(data_)); }

void framer::finalise() { zlb::configs::write_fields(data_.record, fields(data_)); }

// Partial frames stay in the parser between calls, so each direction must keep passing its own
// parser.
void framer::parse(zlb::buffers::handle& input, dnp_parser& parser, towards where) {
  if (!input.holds_buffer()) return;
  int size = input.get_data_fill();
  unsigned char const* bytes = size > 0 ? input[0] : nullptr;
  for (int at = 0; at < size;) {
    // The parser stops at the byte that completes a frame: a read of 25 bytes holding frames of 15
    // and 10 takes two passes, at going 0, 15, 25.
    at += parser.data_in(bytes + at, size - at);
    if (!parser.complete) break;
    zlb::buffers::handle frame(*pool_);
    frame.request(parser.frame_size(), false);
    if (frame.holds_buffer() && frame.get_data_size() >= parser.frame_size()) {
      std::copy(parser.frame(), parser.frame() + parser.frame_size(), frame[0]);
      frame.set_data_fill(parser.frame_size());
      if (where == towards::network)
        net_data_out(frame);
      else
        serial_data_out(frame);
    } else {
      lines_.print("DNP3: " + name_ + ": no buffer free, frame dropped");
    }
    // Needed after a dropped frame too: a complete parser takes no bytes, so at would stand still
    // and the loop would never end.
    parser.reset();
  }
  input.release();
}

void framer::serial_data_in(zlb::buffers::handle& h) { parse(h, from_serial_, towards::network); }

void framer::net_data_in(zlb::buffers::handle& h) { parse(h, from_network_, towards::line); }

int framer::status_message_in(message& m) {
  // Otherwise 12 bytes of a 15-byte frame left from one session could be completed by the next
  // session's first 3.
  if (m.code == msg_session_end) {
    from_serial_.reset();
    from_network_.reset();
  }
  return 1;
}

}  // namespace zlb::serial::filter::dnp3
