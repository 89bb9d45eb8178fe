// The cellular events' configuration: the RSSI threshold, the generators'
// own records, and the one-time conversion of the older combined form.
#include "monitor/cellular/wls-3g-events.h"

#include <string>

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

zlb::configs::field_table event_config::fields() { return {zlb::configs::wrapped_number('r', rssi_threshold)}; }

void event_config::update() {
  using namespace zlb::configs;
  if (config_.owner() == nullptr) return;
  // The older form kept each event's output mode here, as "a".."d".
  int modes[4] = {0, 0, 0, 0};
  bool older = false;
  field_table rows = fields();
  for (int e = 0; e < 4; ++e)
    rows.push_back(other(
        static_cast<char>('a' + e),
        [&older, &mode = modes[e]](const char* v) {
          older = true;
          mode = read_wrapped_number(v);
        },
        nullptr));
  read_fields(config_, rows);
  if (!older) {
    for (auto& g : generators_) g->update();
    return;
  }
  // Its targets: "a".."d" the SNMP output of each event, "l".."o" the DNP3 one.
  bool snmp[4] = {}, dnp3[4] = {};
  field_table targets;
  for (int e = 0; e < 4; ++e) {
    targets.push_back(flag(static_cast<char>('a' + e), snmp[e]));
    targets.push_back(flag(static_cast<char>('l' + e), dnp3[e]));
  }
  read_fields(targets_, targets);
  for (int e = 0; e < 4; ++e) {
    const int mode = modes[e] >= 0 && modes[e] <= 3 ? modes[e] : 0;
    const auto state = static_cast<zt::qnv::events::states>(mode);
    if (snmp[e]) generators_[e]->set_event_output(zt::qnv::events::output_snmp, state);
    if (dnp3[e]) generators_[e]->set_event_output(zt::qnv::events::output_dnp3, state);
  }
}

void event_config::finalise() {
  if (config_.owner() == nullptr) return;
  zlb::configs::write_fields(config_, fields());
  // The older target record goes with the older keys.
  targets_.set("");
  for (auto& g : generators_) g->finalise();
}

}  // namespace zt::qnv::wls_3g
