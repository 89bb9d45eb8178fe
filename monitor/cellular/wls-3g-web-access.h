// What the cellular page area reads of the manager beyond its public calls.
#pragma once

#include <string>

#include "monitor/cellular/wls-3g-manager.h"

namespace zt::qnv::wls_3g {

// What the area reads of the manager beyond its public calls.
class web_access {
 public:
  // The driver's texts, copied with the cellular loop held.
  struct identity {
    std::string imei, imsi, software_version, provider, location, current_band;
    int rssi = 99, rssi_max = 30, rssi_dbm = 0;
  };
  static identity observed(manager& m) {
    auto copy = [&m] {
      data const& s = m.settings;
      identity i;
      i.imei = s.imei;
      i.imsi = s.imsi;
      i.software_version = s.software_version;
      i.provider = s.provider;
      i.location = s.registration.location_text;
      i.current_band = s.current_band;
      i.rssi = s.rssi;
      i.rssi_max = s.rssi_max;
      i.rssi_dbm = s.rssi_dbm;
      return i;
    };
    if (m.cellular_loop == nullptr) return copy();
    zlb::async::core::guard g(*m.cellular_loop);
    return copy();
  }
  // The configured values the SIM and mode setters change under the lock.
  struct modes {
    int operating_mode;
    bool sim_redundancy;
    unsigned hold_minutes, primary_sim, current_sim, sim_count;
  };
  static modes configured(manager& m) {
    zlb::os::mutex_guard g(m.status_mutex);
    data const& s = m.settings;
    return {static_cast<int>(s.operating_mode), s.sim_redundancy, s.primary_hold_minutes, s.primary_sim,
            s.current_sim, s.sim_count};
  }
  static bool posted(manager const& m) { return m.posted; }
  static FactoryConfig::ModuleType module_type(manager const& m) { return m.module_type; }
};

}  // namespace zt::qnv::wls_3g
