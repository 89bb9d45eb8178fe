// The basic framer's packets: size, send size, match characters with their
// trailing bytes, and silence on the line.
#include "zlb/serial/basic-framer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iostream>

#include "zlb/configs/field-table.h"

namespace zlb::serial::filter {

namespace {

// Idle times below this count as none: a timer that short is no silence.
constexpr int MIN_IDLE_MS = 10;
constexpr int TENTHS_MS = 100;

// t, the read time in tenths of a second, is the older form of u: read,
// never written.
zlb::configs::field_table fields(basic_framer_data& d, int& tenths) {
  using namespace zlb::configs;
  return {count('p', d.max_packet),
          count('s', d.send_size),
          count('u', d.idle_ms),
          signed_count('a', d.match1),
          signed_count('b', d.match2),
          count('o', d.match_mode),
          count('w', d.trailing),
          count_flag('d', d.trace),
          other(
              't', [&tenths](const char* v) { tenths = std::min(read_count(v), INT_MAX / TENTHS_MS); }, nullptr)};
}

}  // namespace

void mark_as_data(zlb::buffers::handle& h) {
  if (h.holds_buffer()) h.set_flags(h.get_flags() | DATA_FLAG);
}

basic_framer::basic_framer(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool)
    : pool_(&pool), packet_(pool) {
  data_.record.insert(store, ("ss-basic-framer-" + std::string(name)).c_str(), "");
}

void basic_framer::trace(std::string const& text) const {
  if (data_.trace) std::cout << "FRAMER: " << text << std::endl;
}

void basic_framer::apply_rules() {
  if (data_.idle_ms > 0 && data_.idle_ms < MIN_IDLE_MS) data_.idle_ms = 0;
  data_.match_count = data_.match1 == -1 ? 0 : data_.match2 == -1 ? 1 : 2;
}

void basic_framer::update() {
  int tenths = -1;
  zlb::configs::read_fields(data_.record, fields(data_, tenths));
  // The older read time wins over u wherever it stands.
  if (tenths >= 0) data_.idle_ms = tenths * TENTHS_MS;
  apply_rules();
}

void basic_framer::limit_sizes() {
  // Before the pool is set up it has no size to go by.
  int largest = pool_->largest_buffer();
  if (largest > 0 && data_.max_packet > largest) data_.max_packet = largest;
  if (data_.send_size > data_.max_packet) data_.send_size = data_.max_packet;
}

void basic_framer::finalise() {
  limit_sizes();
  int unused_tenths = -1;
  zlb::configs::write_fields(data_.record, fields(data_, unused_tenths));
  apply_rules();
}

void basic_framer::start() {
  trace("start");
  limit_sizes();
}

void basic_framer::stop() { trace("stop"); }

void basic_framer::reset_timeout() {
  message m(msg_filter_timer);
  m.value = packet_.holds_buffer() ? data_.idle_ms : 0;
  status_message_out(m);
}

void basic_framer::send(zlb::buffers::handle& h, char const* what) {
  // The text is made only when traced: this runs for every packet.
  if (data_.trace) trace(std::string(what) + std::to_string(h.get_data_fill()));
  net_data_out(h);
  // Whatever the network side left is not sent again.
  h.release();
}

void basic_framer::net_data_in(zlb::buffers::handle& h) {
  if (!h.holds_buffer()) return;
  if (data_.trace) trace("Data from the network, size " + std::to_string(h.get_data_fill()));
  mark_as_data(h);
  serial_data_out(h);
}

bool basic_framer::scan(zlb::buffers::handle& input, int size) {
  unsigned char const* bytes = input[0];
  bool matched = false;
  if (data_.match_mode == 1) {
    for (int i = 0; i < size; ++i) {
      int c = bytes[i];
      if (trailing_left_ > 0) {
        if (--trailing_left_ == 0) matched = true;
      } else if ((data_.match1 != -1 && c == data_.match1) || (data_.match2 != -1 && c == data_.match2)) {
        if (data_.trailing > 0)
          trailing_left_ = data_.trailing;
        else
          matched = true;
      }
    }
    return matched;
  }
  if (data_.match_mode != 2 || data_.match_count < 1) return false;
  for (int i = 0; i < size; ++i) {
    int c = bytes[i];
    if (trailing_left_ > 0) {
      if (--trailing_left_ == 0) return true;
      continue;
    }
    int wanted = sequence_ == 0 ? data_.match1 : data_.match2;
    // A byte that breaks the sequence may begin it again (CR CR LF).
    if (c != wanted && sequence_ > 0) {
      sequence_ = 0;
      wanted = data_.match1;
    }
    if (c != wanted) continue;
    if (++sequence_ < data_.match_count) continue;
    sequence_ = 0;
    if (data_.trailing > 0)
      trailing_left_ = data_.trailing;
    else
      return true;
  }
  return false;
}

void basic_framer::serial_data_in(zlb::buffers::handle& input) {
  int size = input.holds_buffer() ? input.get_data_fill() : 0;
  if (data_.trace) trace("Data from serial, size " + std::to_string(size));
  mark_as_data(input);

  if (size == 0) {
    // The filter timer expired: the line has been silent.
    if (packet_.holds_buffer()) send(packet_, "Buffered data to network (timeout), size ");
    reset_timeout();
    return;
  }
  if (data_.max_packet <= 0) {
    send(input, "Data to network (no max packet configured), size ");
    reset_timeout();
    return;
  }
  bool matched = scan(input, size);
  if (!packet_.holds_buffer() && matched) {
    send(input, "Data to network (match), size ");
    reset_timeout();
    return;
  }
  int at = 0;
  while (at < size) {
    if (!packet_.holds_buffer()) {
      packet_.request(data_.max_packet, true);
      if (!packet_.holds_buffer() || packet_.get_data_size() < data_.max_packet) {
        // No buffer of the packet's size: the rest goes out unframed.
        packet_.release();
        std::memmove(input[0], input[0] + at, static_cast<std::size_t>(size - at));
        input.set_data_fill(size - at);
        net_data_out(input);
        break;
      }
      packet_.set_data_fill(0);
      packet_.set_flags(0);
      mark_as_data(packet_);
    }
    int fill = packet_.get_data_fill();
    int n = std::min(size - at, data_.max_packet - fill);
    std::memcpy(packet_[fill], input[at], static_cast<std::size_t>(n));
    fill += n;
    at += n;
    packet_.set_data_fill(fill);
    if (matched || fill >= data_.max_packet || (data_.send_size != 0 && fill >= data_.send_size))
      send(packet_, "Buffered data to network (match), size ");
  }
  input.release();
  reset_timeout();
}

int basic_framer::status_message_in(message& m) {
  if (m.code == msg_session_end) packet_.release();
  return 1;
}

}  // namespace zlb::serial::filter
