// SIM records and the choice of SIM: the primary SIM, rotation past SIMs
// that do not work, the timed return to the primary one and the SIM switch.
// The SIM in use changes only at a module restart.
#include <iostream>

#include "hardware/mixins.h"
#include "hardware/modem.h"
#include "monitor/arena.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/service.h"
#include "zlb/configs/tokenise.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::wls_3g {

// Without a SIM interface, or with an index GetSimManager turns down, the first record is used. A
// reference has to be returned, so settings.sims must hold at least one entry.
SimManager& manager::GetCurrentSimManager() {
  auto* s = sims();
  unsigned index = 0;
  if (s != nullptr)
    index = s->Sim();
  else
    ZT_ASSERT(false);
  if (SimManager* record = settings.GetSimManager(index)) return *record;
  return *settings.sims[0];
}

// Leaves only a flag for the configuration write, which save_pin_refusal does later.
void manager::sim_pin_refused(SimManager& sim) {
  log(": SIM " + std::to_string(sim.index() + 1) + ": SIM PIN refused: change the PIN setting");
  pin_refusal_unsaved_.store(true);
}

void manager::sim_notes(std::ostream& out) {
  for (auto const& sim : settings.sims)
    if (sim->pin_refused()) out << "SIM " << sim->index() + 1 << ": SIM PIN refused: change the PIN setting" << std::endl;
}

void manager::save_pin_refusal() {
  // The flag is cleared before the write. A refusal that arrives during the write sets it again,
  // and the next call saves it.
  if (pin_refusal_unsaved_.exchange(false)) arena_.owner.write_config();
}

std::string manager::get_active_sim_port_name() const {
  if (sims() != nullptr && settings.sim_count > 1) {
    zlb::os::mutex_guard g(status_mutex);
    return "SIM " + std::to_string(settings.current_sim + 1);
  }
  return "SIM";
}

// The index counts from 0 while the log counts from 1. With two SIMs fitted, index 5 is logged as
// SIM 6 and replaced by index 1, which is SIM 2. The module restarts only if the SIM in use
// changes.
void manager::set_primary_sim(unsigned long index) {
  zlb::os::mutex_guard g(status_mutex);
  if (index >= settings.sim_count) {
    log(": primary SIM " + std::to_string(index + 1) + " is not fitted, using SIM " +
        std::to_string(settings.sim_count));
    index = settings.sim_count - 1;
  }
  settings.primary_sim = static_cast<unsigned>(index);
  if (settings.current_sim != settings.primary_sim) {
    settings.current_sim = settings.primary_sim;
    settings.sim_selected_at = zlb::os::uptime();
    restart_module(false);
  }
}

void manager::ConfigureSIMRedundancy(bool enabled, unsigned long hold_minutes) {
  zlb::os::mutex_guard g(status_mutex);
  settings.primary_hold_minutes = static_cast<unsigned>(hold_minutes);
  settings.sim_redundancy = enabled;
  if (!enabled && settings.current_sim != settings.primary_sim) {
    settings.current_sim = settings.primary_sim;
    settings.sim_selected_at = zlb::os::uptime();
    restart_module(false);
  }
}

// The restart happens with or without redundancy; without it the same SIM is simply tried again.
void manager::rotate_sim(bool count) {
  {
    zlb::os::mutex_guard g(status_mutex);
    data& s = settings;
    if (s.sim_redundancy) {
      const unsigned start = s.current_sim;
      unsigned at = start;
      bool found = false;
      // Starts at the next SIM and reaches the current one last. With three SIMs, index 0 in use
      // and index 1 marked not working, the steps are 1, then 2, and 2 is taken. A SIM with no
      // verdict yet counts as a candidate; if all are marked not working, the current one stays.
      for (unsigned i = 0; i < s.sim_count; ++i) {
        at = (at + 1) % s.sim_count;
        if (s.sims[at]->working() != SimManager::sim_not_working) {
          found = true;
          break;
        }
      }
      s.current_sim = found ? at : start;
      s.sim_selected_at = zlb::os::uptime();
      if (s.debug) log(": rotating to SIM " + std::to_string(s.current_sim + 1));
    }
  }
  restart_module(count);
}

// A stored press of the switch comes before the timed return. With redundancy on it moves just the
// SIM in use; with it off it moves the primary SIM, which is the one case that is saved.
void manager::EvaluateSIMRedundancy() {
  if (settings.sim_count <= 1) return;
  auto* sw = dynamic_cast<zthw::Mixin::ReadSimSwitch*>(board_);
  bool save = false;
  if (sw != nullptr && sw->ReadSimSwitchStored()) {
    zlb::os::mutex_guard g(status_mutex);
    data& s = settings;
    if (s.sim_redundancy) {
      log(": S switch resetting SIM rotation");
      s.current_sim = (s.current_sim + 1) % s.sim_count;
    } else {
      s.primary_sim = (s.primary_sim + 1) % s.sim_count;
      s.current_sim = s.primary_sim;
      log(": S switch setting primary SIM to " + std::to_string(s.primary_sim + 1));
      save = true;
    }
    // Old verdicts are dropped, so rotation may choose any SIM again after a press.
    for (auto& sim : s.sims) sim->reset_working();
  } else {
    zlb::os::mutex_guard g(status_mutex);
    data& s = settings;
    // Uptime is in seconds, so a hold of 30 minutes ends after 1800. A hold of 0 turns the timed
    // return off, and a primary SIM known not to work is not returned to.
    if (!s.sim_redundancy || s.current_sim == s.primary_sim || s.primary_hold_minutes == 0 ||
        zlb::os::elapsed(s.sim_selected_at) < 60UL * s.primary_hold_minutes ||
        s.sims[s.primary_sim]->working() == SimManager::sim_not_working)
      return;
    log(": returning to the primary SIM");
    s.current_sim = s.primary_sim;
  }
  {
    zlb::os::mutex_guard g(status_mutex);
    settings.sim_selected_at = zlb::os::uptime();
  }
  restart_module(false);
  if (save) arena_.owner.write_config();
}

}  // namespace zt::qnv::wls_3g
