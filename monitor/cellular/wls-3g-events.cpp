// The cellular events' configuration: the RSSI threshold, the generators'
// own records, and the one-time conversion of the older combined form.
#include "monitor/cellular/wls-3g-events.h"

#include <cstdlib>
#include <string>

#include "zlb/configs/tokenise.h"

namespace zt::qnv::wls_3g {

namespace {

struct event_row {
  unsigned long raise_inhibit;
  unsigned long holdoff_s;
};
// Registration lost sends no SMS: the SMS could not go out anyway.
const event_row event_rows[4] = {{4, 0}, {0, 30}, {0, 10}, {0, 0}};

}  // namespace

void event_config::init(zlb::configs::agent& store) {
  for (int e = 0; e < 4; ++e) {
    const std::string name = "wls-event-" + std::to_string(e);
    generators_[e] = std::make_unique<zt::qnv::events::generator>(store, name.c_str(), event_rows[e].raise_inhibit, 0,
                                                                  event_rows[e].holdoff_s);
  }
  config_.insert(store, "wls-3g-event-config", "");
  targets_.insert(store, "wls-3g-event-config-tgt", "");
}

void event_config::update() {
  if (config_.owner() == nullptr) return;
  int modes[4] = {0, 0, 0, 0};
  bool older = false;
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(config_, ';', value, next, 0)) {
    if (key == 'r') {
      rssi_threshold = static_cast<int>(std::strtol(value, nullptr, 10));
    } else if (key >= 'a' && key <= 'd') {
      older = true;
      modes[key - 'a'] = static_cast<int>(std::strtol(value, nullptr, 10));
    }
  }
  if (!older) {
    for (auto& g : generators_) g->update();
    return;
  }
  bool snmp[4] = {}, dnp3[4] = {};
  value = next = nullptr;
  while (char key = zlb::configs::tokenise_element(targets_, ';', value, next, 0)) {
    const bool on = std::strtol(value, nullptr, 10) != 0;
    if (key >= 'a' && key <= 'd') snmp[key - 'a'] = on;
    if (key >= 'l' && key <= 'o') dnp3[key - 'l'] = on;
  }
  for (int e = 0; e < 4; ++e) {
    const int mode = modes[e] >= 0 && modes[e] <= 3 ? modes[e] : 0;
    const auto state = static_cast<zt::qnv::events::states>(mode);
    if (snmp[e]) generators_[e]->set_event_output(zt::qnv::events::output_snmp, state);
    if (dnp3[e]) generators_[e]->set_event_output(zt::qnv::events::output_dnp3, state);
  }
}

void event_config::finalise() {
  if (config_.owner() == nullptr) return;
  config_.formatted_set("r=%d", rssi_threshold);
  // The older target record goes with the older keys.
  targets_.set("");
  for (auto& g : generators_) g->finalise();
}

}  // namespace zt::qnv::wls_3g
