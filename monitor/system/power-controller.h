// Powering the unit down for a time and back up, and the daily schedule of
// such power-downs.
//
// Most units have a power-controller chip on the I2C bus, driven through
// sysfs attributes: a command "02" + the seconds in 8 hex digits powers the
// unit down after the chip's own 60 s and up again after that time,
// "0100000000" cancels; every command is read back for confirmation. The
// product line without the chip (the Alvora) lets the monitor thread emulate
// it: the LEDs flash for the time, then the monitor ends and the watchdog
// restarts the unit. With the chip the emulation runs too, for 300 s, as the
// fall-back should the power stay on.
//
// The controller (made only when the factory data call for it) keeps the
// schedule in "power-controller": cycles of `cycle` minutes anchored at
// minute `start` of the local day, awake for the first `on time` minutes of
// each and asleep for the rest, never starting a power-down in the last
// `off-to-on error` minutes of a cycle nor in the first 300 s after a start.
#pragma once

#include <atomic>

#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {

class arena;

namespace power {

// The power-chip's attributes.
inline constexpr const char* SQWFREQ_PATH = "/sys/class/rtc/rtc0/device/sqwfreq";
inline constexpr const char* CONTROL_PATH = "/sys/bus/i2c/devices/0-0022/control";
// The unit stays up this long after every start before a scheduled power-down.
inline constexpr unsigned long MINIMUM_UPTIME_S = 300;

// The cycles a page may set, in minutes: a day at most; valid_cycle() says
// which of them the schedule runs.
inline constexpr zlb::configs::field_range CYCLE_MINUTES{1, 24 * 60};

// The schedule, in minutes. The web area reads and writes these without the
// controller's lock, so each is a single atomic word.
struct data {
  static constexpr const char* ELEMENT = "power-controller";

  explicit data(zlb::configs::agent& store);

  // The record "e=%d;c=%d;o=%d;p=%d;s=%d", each read as an unsigned number.
  zlb::configs::field_table fields();

  std::atomic<int> enabled{0};
  std::atomic<int> cycle{1440};
  std::atomic<int> on_time{60};
  std::atomic<int> off_to_on_error{5};
  std::atomic<int> start{0};
  // Clock time (seconds) of the next scheduled power-down, for display.
  std::atomic<long> next_shutdown{0};
  zlb::configs::element element;
};

// The cycles the controller schedules with; any other becomes the day.
bool valid_cycle(int minutes);

// Powers the unit down for seconds (0: restarts it at once); true when the
// power-down is under way. Sets the controller's power-down flag while it
// is, and clears it when it failed.
bool reboot_now(arena& a, unsigned long seconds);
// Cancels a pending power-down: the chip's command, the emulation, the
// flag. With restart_module the cancel is announced and the cellular
// module restarted.
void cancel_reboot_now(arena& a, bool restart_module);

class control {
 public:
  explicit control(arena& a);
  control(const control&) = delete;
  control& operator=(const control&) = delete;

  // Reads "power-controller" (missing keys keep their values), then
  // validate_config().
  void update();
  // A cycle of another length than those scheduled becomes 1440; the on
  // time and the start become multiples of 5 that fit the cycle.
  void validate_config();
  // Writes the record, validates, cancels a scheduled power-down under way
  // and checks again, so that changed settings take effect at once.
  void finalise();
  // Clears whatever the chip still holds from before the start.
  void start();
  // One step of the schedule (the monitor thread's periodic pass, and the
  // web area through get_data).
  void check();
  // The schedule after a check, for the web area.
  data& get_data();

  // Set while a power-down is under way: the status LED blinks.
  bool power_down() const { return power_down_.load(); }
  void set_power_down(bool on) { power_down_.store(on); }
  // A scheduled power-down was started by check().
  bool sleeping() const { return sleeping_.load(); }

 private:
  std::atomic<bool> power_down_{false};
  arena& arena_;
  std::atomic<bool> sleeping_{false};
  data data_;
  zlb::os::mutex mutex_{false};
};

}  // namespace power
}  // namespace zt::qnv
