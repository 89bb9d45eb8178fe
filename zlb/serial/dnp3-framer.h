// The DNP3 gateway's filter: it cuts each direction's byte stream into whole
// link frames with correct check values and passes only those on, one frame
// per buffer; a frame split over several reads is put together. Nothing
// beyond the link header is interpreted.
//
// Its record "ss-dnp-framer-<port>" keeps a and b, which nothing uses.
#pragma once

#include <string>

#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/serial/dnp3-parser.h"
#include "zlb/serial/handlers.h"
#include "zlb/serial/line-limiter.h"

namespace zlb::serial::filter::dnp3 {

struct data {
  int a = 0;
  int b = 65535;
  zlb::configs::element record;
};

class framer : public filter_handler {
 public:
  framer(zlb::configs::agent& store, char const* name, zlb::buffers::pool& pool);

  void update() override;
  void finalise() override;
  // From the network, towards the line.
  void net_data_in(zlb::buffers::handle& h) override;
  // From the line, towards the network.
  void serial_data_in(zlb::buffers::handle& h) override;
  // A session's end (205) drops the frames both parsers hold.
  int status_message_in(message& m) override;

  dnp_parser const& serial_parser() const { return from_serial_; }
  dnp_parser const& network_parser() const { return from_network_; }
  data const& settings() const { return data_; }

 private:
  enum class towards { network, line };
  void parse(zlb::buffers::handle& input, dnp_parser& parser, towards where);

  zlb::buffers::pool* pool_;
  dnp_parser from_serial_;
  dnp_parser from_network_;
  data data_;
  std::string name_;
  line_limiter lines_;
};

}  // namespace zlb::serial::filter::dnp3
