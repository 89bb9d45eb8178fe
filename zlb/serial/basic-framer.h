// The basic framer: the filter between a port's serial handler and the
// network side that cuts what the device sends into packets, so that a
// packet-oriented peer receives whole messages. A packet goes out when it
// reaches its maximum size or the send size, when the device sent a match
// character (or the two in sequence), optionally followed by trailing bytes,
// or when the line has been silent for the idle time. Data from the network
// passes to the line unchanged.
//
// Its record "ss-basic-framer-<port>": p maximum packet size (0: no framing
// at all), s send size, u idle time in ms (1 to 9 read as 0), o match mode
// (0 none, 1 any match character, 2 both in sequence), a and b the match
// characters (-1 none), w trailing bytes, d trace; the older key t is a read
// time in tenths of a second that replaces u.
#pragma once

#include <string>

#include "zlb/buffers/handle.h"
#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/serial/handlers.h"

namespace zlb::serial::filter {

// Flag value 16: the buffer holds plain data, which a congested connection
// may drop.
inline constexpr unsigned long DATA_FLAG = 16;
void mark_as_data(zlb::buffers::handle& h);

struct basic_framer_data {
  int max_packet = 0;
  int send_size = 0;
  int idle_ms = 0;
  int match_mode = 0;
  int match1 = -1;
  int match2 = -1;
  int trailing = 0;
  zlb::configs::element record;
  // 0 without a first match character, 1 without a second, else 2.
  int match_count = 0;
  bool trace = false;
};

class basic_framer : public filter_handler {
 public:
  basic_framer(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool);

  void update() override;
  void finalise() override;
  void start() override;
  void stop() override;
  void net_data_in(zlb::buffers::handle& h) override;
  void serial_data_in(zlb::buffers::handle& h) override;
  int status_message_in(message& m) override;

  basic_framer_data const& settings() const { return data_; }
  // For the pages, with the serial loop paused.
  basic_framer_data& settings() { return data_; }

 private:
  void apply_rules();
  void limit_sizes();
  bool scan(zlb::buffers::handle& input, int size);
  void reset_timeout();
  void send(zlb::buffers::handle& h, char const* what);
  void trace(std::string const& text) const;

  zlb::buffers::pool* pool_;
  zlb::buffers::handle packet_;
  int sequence_ = 0;
  int trailing_left_ = 0;
  basic_framer_data data_;
};

}  // namespace zlb::serial::filter
