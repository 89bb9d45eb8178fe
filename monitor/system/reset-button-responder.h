// The front-panel reset button. The monitor thread notices a press and calls
// selected(); a short-lived thread "RESET BUTTON " then counts 100-ms ticks
// while the button is held, shows the armed action on both LEDs (holding
// them against every other owner meanwhile), and runs that action once the
// button is released:
//
//   held            armed   LEDs while held                      action
//   under 2 s       1       one tick B, then A and off alternating  the brand's default LAN address
//   2 s to 3.9 s    2       one tick B at 2 s, then B and off       a one-minute shutdown
//   4 s or more     3       one tick B at 4 s, then A and off       none
//
// One responder runs at a time, from the press until its button is
// released: a press meanwhile is ignored.
#pragma once

#include <atomic>

#include "hardware/leds.h"
#include "zlb/os/thread.h"

namespace zt::qnv {

class arena;

class reset_button_responder {
 public:
  // What an armed entry does once the button is released.
  class trigger_base {
   public:
    virtual ~trigger_base() = default;
    virtual void trigger(arena& a) const = 0;
  };

  struct action {
    int start_tick;  // the entry is armed once the button was held this long
    const trigger_base* action_trigger;
    void trigger(arena& a) const { action_trigger->trigger(a); }
  };

  static constexpr unsigned long sleep_time = 100000;  // one tick, in µs
  static constexpr unsigned long second = 1000000;
  static constexpr int action_list_size = 3;
  static const action action_list[action_list_size];
  // The armed level once no action is armed any more.
  static constexpr int no_action = action_list_size;

  // A press: starts a responder unless one is running.
  static void selected(arena& a);
  // True from a press until its responder saw the release.
  static bool running() { return busy_.load(); }

  reset_button_responder(const reset_button_responder&) = delete;
  reset_button_responder& operator=(const reset_button_responder&) = delete;

  // One tick of LED feedback, the tick already counted: through the
  // lockers, with this responder as owner, where there are lockers;
  // otherwise straight to the product's LEDs.
  void set_led(zthw::Leds::LEDLockerInterface* signal, zthw::Leds::LEDLockerInterface* status);
  // Runs the armed action; nothing when none is armed.
  void trigger(arena& a) const;

  int level() const { return level_; }
  int ticks() const { return tick_count_; }

 private:
  // Starts the thread, which owns the responder from then on: it deletes
  // it when it ends. Throws zlb::os::error when the thread cannot start.
  explicit reset_button_responder(arena& a);
  ~reset_button_responder() = default;
  // The thread body.
  void thread_main();

  arena& arena_;
  int level_ = 0;
  int tick_count_ = 0;
  // One at a time: the class-wide thread record (the responder deletes
  // itself at its end, so the record cannot be its own).
  zlb::os::thread<reset_button_responder>& thread_;

  // Taken without waiting by selected() on the monitor thread, given back
  // by the responder's thread at the release: a flag, since a mutex may
  // only be released by the thread that took it.
  static std::atomic<bool> busy_;
};

namespace reset_button_action {

class no_operation : public reset_button_responder::trigger_base {
 public:
  void trigger(arena& a) const override;
};

// The brand's default address on eth0 beside the configured one (gone at
// the next restart), after taking down every other interface in its
// subnet. Nothing but a line when the LAN is not enabled.
class default_ip_address : public reset_button_responder::trigger_base {
 public:
  static constexpr const char* IFCONFIG = "/sbin/ifconfig";
  static constexpr const char* NETMASK = "255.255.255.0";
  // The commands are made in a buffer of this size, as on the unit.
  static constexpr int COMMAND_SIZE = 150;
  void trigger(arena& a) const override;
};

// The unit powered down for one minute.
class shutdown : public reset_button_responder::trigger_base {
 public:
  static constexpr unsigned long SECONDS = 60;
  void trigger(arena& a) const override;
};

}  // namespace reset_button_action
}  // namespace zt::qnv
