// The endpoint's points over the cellular manager's state: the packet
// session, the circuit-switched call, the operating mode, and the traffic
// counters of an interface. Each reads its value live: atomics, or under
// the owner's short lock (the mode, the interface record).
#pragma once

#include "zlb/dnp3/points.h"

namespace zt::qnv::interface {
class data;
}
namespace zt::qnv::wls_3g {
class manager;
namespace ppp {
class manager;
}
namespace csd {
class data_pipe;
}
}  // namespace zt::qnv::wls_3g

namespace zt::qnv::dnp3 {

// 1 while the packet session is up (states 5 and 9, connected and connected
// on demand).
class wls_ppp_connected : public zlb::dnp3::binary_input_point_base {
 public:
  wls_ppp_connected(zlb::dnp3::outstation& o, wls_3g::ppp::manager& ppp)
      : zlb::dnp3::binary_input_point_base(o), ppp_(ppp) {}
  int get() override;

 private:
  wls_3g::ppp::manager& ppp_;
};

// 1 while a circuit-switched call is online (line state 4).
class wls_csd_connected : public zlb::dnp3::binary_input_point_base {
 public:
  wls_csd_connected(zlb::dnp3::outstation& o, wls_3g::csd::data_pipe& csd)
      : zlb::dnp3::binary_input_point_base(o), csd_(csd) {}
  int get() override;

 private:
  wls_3g::csd::data_pipe& csd_;
};

// 1 while the module is set to another mode than packet data.
class wls_not_packet_mode : public zlb::dnp3::binary_input_point_base {
 public:
  wls_not_packet_mode(zlb::dnp3::outstation& o, wls_3g::manager& m)
      : zlb::dnp3::binary_input_point_base(o), manager_(m) {}
  int get() override;

 private:
  wls_3g::manager& manager_;
};

// The low 32 bits of one of an interface's packet totals, refreshed from the
// kernel at each read. Not freezable, and a clear leaves it alone; 0 when
// the unit has no such interface.
class InterfaceCounter : public zlb::dnp3::counter_point_base {
 public:
  enum counters { sent_packets, received_packets };
  InterfaceCounter(zlb::dnp3::outstation& o, interface::data* iface, counters which)
      : zlb::dnp3::counter_point_base(o, false), iface_(iface), which_(which) {}
  int get() override;

 private:
  interface::data* iface_;
  counters which_;
};

}  // namespace zt::qnv::dnp3
