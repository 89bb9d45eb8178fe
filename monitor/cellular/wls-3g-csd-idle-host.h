// A unit for the call pipe with nothing behind it, for programs that drive
// the pipe's settings and commands alone: the module is up and registered,
// polling is blocked, and every request to the unit goes nowhere.
#pragma once

#include "monitor/cellular/wls-3g-csd.h"

namespace zt::qnv::wls_3g::csd {

class idle_host : public host {
 public:
  int PhysicalLayerStatus() const override { return 1; }
  int sim_state() const override { return 1; }
  bool circuit_registered() const override { return true; }
  void rotate_sim(bool) override {}
  void recheck_events() override {}
  void request_reboot() override {}
  void refresh_firewall() override {}
  bool polling_block() override { return true; }
  void update_config() override {}
  zlb::serial::controller* serial_controller() override { return nullptr; }
  void get_time(long& now, bool& zone_set, int& zone) override {
    now = 0;
    zone_set = false;
    zone = 0;
  }
  void set_time(long, int) override {}
};

}  // namespace zt::qnv::wls_3g::csd
