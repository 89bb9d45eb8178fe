// One SIM holder's record: its PIN settings and what was last seen of it.
#include <iostream>

#include "monitor/cellular/wls-3g-data.h"

namespace zt::qnv::wls_3g {

// An empty PIN passes, so a cleared record can still be written. The loop variable is unsigned so
// that bytes from 0x80 up are accepted; as negative chars they would compare below 0x20 and be
// refused.
bool pin_storable(std::string const& pin) {
  for (unsigned char c : pin)
    if (c == ';' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// Reading and writing share this one table, which keeps Update and Finalise in step on keys and
// members. Both call it with lock_ held, because it gives access to the members themselves.
zlb::configs::field_table SimManager::fields() {
  using namespace zlb::configs;
  return {flag('e', pin_enabled_), text('p', pin_), flag('r', pin_refused_)};
}

void SimManager::Init(bool const& debug, zlb::configs::agent& store, unsigned index) {
  debug_ = &debug;
  index_ = index;
  element_.insert(store, ("wls-3g-sim-" + std::to_string(index)).c_str(), "");
}

void SimManager::Update() {
  if (element_.owner() == nullptr) return;
  std::lock_guard<std::mutex> g(lock_);
  // A record without "r" (an older one) has no refusal.
  pin_refused_ = false;
  zlb::configs::read_fields(element_, fields());
  // Counts every reload, even one that brings back the same PIN, so a holder of an older
  // generation number sees that the settings were set again.
  ++pin_generation_;
}

bool SimManager::Finalise() {
  if (element_.owner() == nullptr) return false;
  std::lock_guard<std::mutex> g(lock_);
  if (!pin_storable(pin_)) {
    std::cout << "SIM " << index_ + 1 << ": the PIN holds characters a record cannot keep; not written" << std::endl;
    return false;
  }
  zlb::configs::write_fields(element_, fields());
  return true;
}

void SimManager::Pin(std::string const& pin) {
  std::lock_guard<std::mutex> g(lock_);
  pin_ = pin;
  pin_refused_ = false;
  ++pin_generation_;
}

void SimManager::ClearPin() {
  std::lock_guard<std::mutex> g(lock_);
  pin_.clear();
  pin_enabled_ = false;
  pin_refused_ = false;
  ++pin_generation_;
}

void SimManager::PinEnabled(bool on) {
  std::lock_guard<std::mutex> g(lock_);
  pin_enabled_ = on;
}

bool SimManager::pin_enabled() const {
  std::lock_guard<std::mutex> g(lock_);
  return pin_enabled_;
}

std::string SimManager::pin() const {
  std::lock_guard<std::mutex> g(lock_);
  return pin_;
}

bool SimManager::PinValidAndEnterOnRequest() const {
  std::lock_guard<std::mutex> g(lock_);
  return pin_enabled_ && !pin_.empty() && !pin_refused_;
}

// Returns true for the first refusal of a PIN and false for repeats, so a caller can report it
// once. Pin, ClearPin and Update clear the mark.
bool SimManager::MarkPinRefused() {
  std::lock_guard<std::mutex> g(lock_);
  if (pin_refused_) return false;
  pin_refused_ = true;
  return true;
}

bool SimManager::pin_refused() const {
  std::lock_guard<std::mutex> g(lock_);
  return pin_refused_;
}

unsigned SimManager::pin_generation() const {
  std::lock_guard<std::mutex> g(lock_);
  return pin_generation_;
}

void SimManager::SetSimWorking(bool works) {
  const int now = works ? sim_working : sim_not_working;
  // The exchange stores and compares in one step, so of two threads bringing the same news one
  // goes on to print it.
  if (working_.exchange(now) == now) return;
  if (debug_ != nullptr && *debug_)
    std::cout << "SIM " << index_ + 1 << ": SIM is " << (works ? "" : "not ") << "working" << std::endl;
}

// The index counts from 0, and both limits are checked because sim_count and the size of sims are
// separate values.
SimManager* data::GetSimManager(unsigned index) {
  if (index >= sim_count || index >= sims.size()) {
    std::cout << "Invalid SIM index specified" << std::endl;
    return nullptr;
  }
  return sims[index].get();
}

}  // namespace zt::qnv::wls_3g
