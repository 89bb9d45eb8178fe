// The module's network registration as the status-port driver reports it:
// the circuit and packet service states and the location they were seen in.
#pragma once

#include <atomic>
#include <string>

namespace zt::qnv::wls_3g {

enum RegistrationStatus : int {
  not_registered = 0,
  registered_home = 1,
  searching = 2,
  denied = 3,
  unknown = 4,
  registered_roaming = 5,
};

// "UNKNOWN" for a value outside 0 to 5.
char const* RegistrationStatusString(int status);
bool ValidateRegistrationStatus(int status);
// Stores the value and answers true only for 0 to 5.
bool ConvertRegistrationStatus(int value, RegistrationStatus& out);
inline bool IsRegistered(RegistrationStatus s) { return s == registered_home || s == registered_roaming; }

class NetworkRegistration {
 public:
  // Each logs a changed status; true when the status or the location changed.
  bool SetCircuitModeService(std::string const& label, RegistrationStatus status, std::string const& location,
                             std::string const& cell);
  bool SetPacketService(std::string const& label, RegistrationStatus status, std::string const& location,
                        std::string const& cell);
  bool UpdateLocationAndCellID(std::string const& label, std::string const& location, std::string const& cell);
  void Clear();

  RegistrationStatus circuit_status = not_registered;
  RegistrationStatus packet_status = not_registered;
  // Written on the cellular loop, read by the DNP3 points from theirs.
  std::atomic<bool> circuit_registered{false};
  std::atomic<bool> packet_registered{false};
  std::string location_text;
  std::string location_id;
  std::string cell_id;

 private:
  bool set(std::string const& label, bool circuit, RegistrationStatus status, std::string const& location,
           std::string const& cell);
};

}  // namespace zt::qnv::wls_3g
