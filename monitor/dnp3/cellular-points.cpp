// Reading the cellular manager's state and an interface's counters for the
// endpoint's points.
#include "monitor/dnp3/cellular-points.h"

#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/network/interface-data.h"

namespace zt::qnv::dnp3 {

int wls_ppp_connected::get() {
  // Read once, so that both comparisons look at the same state even if it changes meanwhile.
  const int state = ppp_.state();
  return state == wls_3g::ppp::state_connected || state == wls_3g::ppp::state_demand_connected ? 1 : 0;
}

int wls_csd_connected::get() { return csd_.line_state() == WlsCommon::csd_online ? 1 : 0; }

int wls_not_packet_mode::get() { return manager_.get_operating_mode() != WlsCommon::packet_data ? 1 : 0; }

int InterfaceCounter::get() {
  if (iface_ == nullptr) return 0;
  // Refreshed before the record's lock is taken; the lock then covers only the reading of the
  // total.
  iface_->UpdateCounters();
  zlb::os::mutex_guard g(iface_->lock);
  const unsigned long long total = which_ == sent_packets ? iface_->tx_packets.Get() : iface_->rx_packets.Get();
  // A total of 4294967301 reads as 5, and one of 3000000000 comes back as the negative int with
  // the same 32 bits.
  return static_cast<int>(static_cast<std::uint32_t>(total));
}

}  // namespace zt::qnv::dnp3
