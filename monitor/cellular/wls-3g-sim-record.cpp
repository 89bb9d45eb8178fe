// One SIM holder's record: its PIN settings and what was last seen of it.
#include <cstdlib>
#include <iostream>

#include "monitor/cellular/wls-3g-data.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::wls_3g {

bool pin_storable(std::string const& pin) {
  for (unsigned char c : pin)
    if (c == ';' || c < 0x20 || c == 0x7f) return false;
  return true;
}

void SimManager::Init(bool const& debug, zlb::configs::agent& store, unsigned index) {
  debug_ = &debug;
  index_ = index;
  element_.insert(store, ("wls-3g-sim-" + std::to_string(index)).c_str(), "");
}

void SimManager::Update() {
  if (element_.owner() == nullptr) return;
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(element_, ';', value, next, 0)) {
    if (key == 'e')
      pin_enabled_ = std::strtol(value, nullptr, 10) != 0;
    else if (key == 'p')
      pin_ = value;
  }
}

bool SimManager::Finalise() {
  if (element_.owner() == nullptr) return false;
  if (!pin_storable(pin_)) {
    std::cout << "SIM " << index_ + 1 << ": the PIN holds characters a record cannot keep; not written" << std::endl;
    return false;
  }
  element_.formatted_set("e=%d;p=%s", pin_enabled_ ? 1 : 0, pin_.c_str());
  return true;
}

void SimManager::Pin(std::string const& pin) { pin_ = pin; }

void SimManager::ClearPin() {
  pin_.clear();
  pin_enabled_ = false;
}

void SimManager::SetSimWorking(bool works) {
  const int now = works ? sim_working : sim_not_working;
  if (working_.exchange(now) == now) return;
  if (debug_ != nullptr && *debug_)
    std::cout << "SIM " << index_ + 1 << ": SIM is " << (works ? "" : "not ") << "working" << std::endl;
}

SimManager* data::GetSimManager(unsigned index) {
  if (index >= sim_count || index >= sims.size()) {
    std::cout << "Invalid SIM index specified" << std::endl;
    return nullptr;
  }
  return sims[index].get();
}

}  // namespace zt::qnv::wls_3g
