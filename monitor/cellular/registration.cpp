// Registration states and their log lines.
#include "monitor/cellular/registration.h"

#include <iostream>

#include "monitor/cellular/outside-text.h"
#include "zlb/log/debug-log.h"

namespace zt::qnv::wls_3g {

namespace {

// Indexed directly by the status value, so the order must follow RegistrationStatus from 0 to 5.
char const* const status_texts[] = {"Not registered (not searching)", "Registered (home)",
                                    "Not registered (searching)",     "Not registered (denied)",
                                    "Unknown",                        "Registered (searching)"};

// The line carries location and cell text from outside, so it is filtered once, before either
// output. The debug log gets it only when cellular logging is enabled.
void say(std::string const& line) {
  std::string text = shown(line);
  std::cout << text << std::endl;
  if (zt::qnv::log::enabled(zt::qnv::log::cellular)) zt::qnv::log::writer << text << std::endl;
}

}  // namespace

char const* RegistrationStatusString(int status) {
  // The range test guards the array index. "UNKNOWN" marks a value out of range, whereas status 4
  // reads "Unknown".
  return ValidateRegistrationStatus(status) ? status_texts[status] : "UNKNOWN";
}

bool ValidateRegistrationStatus(int status) { return status >= 0 && status <= 5; }

bool ConvertRegistrationStatus(int value, RegistrationStatus& out) {
  // out is written even when the value is refused, so callers must test the result before relying
  // on it.
  out = static_cast<RegistrationStatus>(value);
  return ValidateRegistrationStatus(value);
}

bool NetworkRegistration::SetCircuitModeService(std::string const& label, RegistrationStatus status,
                                                std::string const& location, std::string const& cell) {
  return set(label, true, status, location, cell);
}

bool NetworkRegistration::SetPacketService(std::string const& label, RegistrationStatus status,
                                           std::string const& location, std::string const& cell) {
  return set(label, false, status, location, cell);
}

// Updates one service's status, then decides what becomes of the location that both services
// share.
bool NetworkRegistration::set(std::string const& label, bool circuit, RegistrationStatus status,
                              std::string const& location, std::string const& cell) {
  RegistrationStatus& stored = circuit ? circuit_status : packet_status;
  std::atomic<bool>& registered = circuit ? circuit_registered : packet_registered;
  bool changed = false;
  // A repeated status is not logged again. The registered flag is recomputed only here, so status
  // and flag must be changed together wherever else they are written.
  if (stored != status) {
    stored = status;
    registered = IsRegistered(status);
    changed = true;
    say("AT " + label + ": " + (circuit ? "circuit mode" : "packet") +
        " network registration: " + RegistrationStatusString(status));
  }
  // A registered service supplies the location. If this one is not registered but the other is,
  // the stored location stays; with neither, it is erased. The update stands to the left of "||"
  // so that it runs even when changed is already true.
  if (registered)
    changed = UpdateLocationAndCellID(label, location, cell) || changed;
  else if (!circuit_registered && !packet_registered)
    changed = UpdateLocationAndCellID(label, "", "") || changed;
  return changed;
}

// Compares location and cell separately, so each is logged only when it differs from the stored
// one.
bool NetworkRegistration::UpdateLocationAndCellID(std::string const& label, std::string const& location,
                                                  std::string const& cell) {
  bool changed = false;
  if (location != location_id) {
    location_id = location;
    say("AT " + label + ": new location ID: " + location);
    changed = true;
  }
  if (cell != cell_id) {
    cell_id = cell;
    say("AT " + label + ": new cell ID: " + cell);
    changed = true;
  }
  if (!changed) return false;
  location_text.clear();
  // The text depends on a location: a cell ID alone is stored but leaves the text empty. With
  // "1A2B" and "3C" it reads "Location: 1A2B / Cell ID: 3C".
  if (!location_id.empty()) {
    location_text = "Location: " + location_id;
    if (!cell_id.empty()) location_text += " / Cell ID: " + cell_id;
  }
  return true;
}

// Resets without logging. A later report of not_registered with nothing registered then counts as
// no change, while any other status is logged as new.
void NetworkRegistration::Clear() {
  circuit_status = packet_status = not_registered;
  circuit_registered = packet_registered = false;
  location_text.clear();
  location_id.clear();
  cell_id.clear();
}

}  // namespace zt::qnv::wls_3g
