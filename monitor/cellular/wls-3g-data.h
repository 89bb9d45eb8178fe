// The cellular manager's configured and observed state, and one SIM holder's
// record. The status-port driver writes the observed part on the cellular
// loop; the manager's threads read it through the manager's snapshot.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/cellular/registration.h"
#include "monitor/cellular/wls-3g-events.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv::WlsCommon {
enum operating_modes : int { packet_data = 0, circuit_switched = 1, disabled = 2 };
inline constexpr zlb::configs::field_range OPERATING_MODES{packet_data, disabled};
}

namespace zt::qnv::wls_3g {

// One SIM holder: its PIN settings ("wls-3g-sim-N", "e=%d;p=%s;r=%d") and
// what the driver last saw of it. A PIN the SIM refused ("r") is kept with
// the PIN, so that it is never entered again, across restarts, until the
// PIN setting changes. The web thread sets the PIN while the cellular loop
// reads it: the PIN settings are under the record's own lock.
class SimManager {
 public:
  enum working_states : int { sim_unknown = 0, sim_working = 1, sim_not_working = 2 };

  SimManager() = default;
  virtual ~SimManager() = default;
  SimManager(SimManager const&) = delete;
  SimManager& operator=(SimManager const&) = delete;

  void Init(bool const& debug, zlb::configs::agent& store, unsigned index);
  void Update();
  // False, with a log line, when the PIN cannot be stored as a record.
  bool Finalise();

  // A change of the PIN setting: forgets a refusal.
  void Pin(std::string const& pin);
  void ClearPin();
  void PinEnabled(bool on);
  bool pin_enabled() const;
  virtual std::string pin() const;
  // Enabled, not empty, and not refused by the SIM.
  virtual bool PinValidAndEnterOnRequest() const;
  // The SIM refused the PIN: true the first time (for the one log line).
  bool MarkPinRefused();
  bool pin_refused() const;
  // Counts the changes of the PIN setting, so that each setting is
  // entered at most once.
  unsigned pin_generation() const;
  virtual void SetSimWorking(bool working);
  int working() const { return working_.load(); }
  void reset_working() { working_ = sim_unknown; }
  unsigned index() const { return index_; }

 private:
  bool const* debug_ = nullptr;
  unsigned index_ = ~0u;
  // The record's fields, under the lock.
  zlb::configs::field_table fields();

  zlb::configs::element element_;
  mutable std::mutex lock_;
  bool pin_enabled_ = false;
  std::string pin_;
  bool pin_refused_ = false;
  unsigned pin_generation_ = 0;
  // Set by the driver's loop, read by the status thread.
  std::atomic<int> working_{sim_unknown};
};

// A PIN that may go into a record: no separator, no control character.
bool pin_storable(std::string const& pin);

struct data {
  // --- configured
  WlsCommon::operating_modes operating_mode = WlsCommon::packet_data;
  unsigned sim_count = 1;
  unsigned current_sim = 0;
  unsigned long sim_selected_at = 0;
  bool sim_redundancy = false;
  unsigned primary_hold_minutes = 0;
  unsigned primary_sim = 0;
  std::vector<std::unique_ptr<SimManager>> sims;
  unsigned capabilities = 0;
  unsigned band_groups_supported = 0;
  unsigned band_group = 0;
  unsigned module_bands = 0;
  bool umts_band_lock = false;
  bool gsm_band_lock = false;
  unsigned band_mask = 0xf0f;
  bool diagnostic_bridge = false;
  zlb::configs::element params;
  // Set by the status thread, read by every thread that asks for the health.
  std::atomic<bool> ports_failed{false};

  // --- observed (the status-port driver's)
  NetworkRegistration registration;
  // Also read by the DNP3 endpoint's thread.
  std::atomic<int> rssi{99};
  int rssi_max = 30;
  int rssi_dbm = 0;
  std::string imei = "N/A";
  std::string imei_suffix;
  std::string software_version = "N/A";
  std::string imsi = "N/A";
  // 0 unknown, 1 ready, 2 PIN required and none usable, 3 PIN being
  // entered, 4 PUK, 5 PIN2, 6 PUK2 required.
  int sim_state = 0;
  std::string provider;
  std::string current_band;

  event_config events;
  bool debug = false;

  // The record of that SIM, or null ("Invalid SIM index specified").
  SimManager* GetSimManager(unsigned index);
};

}  // namespace zt::qnv::wls_3g
