// The cellular events (registration, signal, packet session, CSD call) and
// their configuration: one generator each, the RSSI threshold, and the
// conversion of the older form that kept the output modes in one record.
#pragma once

#include <memory>

#include "monitor/events-generator.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv::wls_3g {

enum events : int { network_registration = 0, rssi_event = 1, packet_session = 2, csd_call = 3, all_events = 4 };

class event_config {
 public:
  event_config() = default;
  // Creates the generators "wls-event-0".."wls-event-3" and the two records.
  void init(zlb::configs::agent& store);
  void update();
  void finalise();
  zt::qnv::events::generator* generator(int event) const {
    return event >= 0 && event < 4 ? generators_[event].get() : nullptr;
  }

  int rssi_threshold = 5;

 private:
  // The record's fields as it is written.
  zlb::configs::field_table fields();

  std::unique_ptr<zt::qnv::events::generator> generators_[4];
  zlb::configs::element config_;
  zlb::configs::element targets_;
};

}  // namespace zt::qnv::wls_3g
