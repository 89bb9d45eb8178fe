// The thread watchdog: long-running threads report to a watch, and the one
// feeder of the hardware watchdog (the main thread) reboots the unit when a
// watched thread stops reporting or has ended.
//
// From initialise (power-on checks) to start_thread_watch (end of start-up)
// toggle only feeds the device; afterwards every feed also checks the enabled
// watches. A watch fails on the fourth feed in a row without a report, or at
// the first feed after its thread ended. A failed watch always ends in a
// reboot, and the device is no longer fed, so the hardware restarts the unit
// should the reboot not happen.
#pragma once

#include <atomic>
#include <string>

namespace zlb::os {
class thread_os_iface;
}

namespace zt::qnv::watchdog {

// The liveness watch of one thread. The owner enables it once the thread has
// been started; the thread then calls toggle at least once every three feeds.
class thread_watch {
 public:
  // Disabled, nothing missed; joins the list of watches.
  thread_watch(const char* name, zlb::os::thread_os_iface& thread);
  // Leaves the list of watches.
  ~thread_watch();
  thread_watch(const thread_watch&) = delete;
  thread_watch& operator=(const thread_watch&) = delete;

  void enable() { enabled_.store(true); }
  // The watched thread's report that it is alive.
  void toggle() { missed_.store(0); }
  // Makes the next check report the watch dead.
  void dead() { missed_.store(MISSED_LIMIT); }
  // One feed's check: counts the feed as missed and answers whether the
  // watch has failed (its thread ended, or more than three feeds missed).
  // A disabled watch never fails.
  bool check();

  const std::string& name() const { return name_; }

 private:
  static constexpr int MISSED_LIMIT = 3;

  const std::string name_;
  zlb::os::thread_os_iface& thread_;
  std::atomic<bool> enabled_{false};
  // Feeds since the last report: written by the watched thread and the feeder.
  std::atomic<int> missed_{0};
};

// Stops an outside watchdog feeder, opens the hardware watchdog and feeds it
// once. Called once, by the power-on checks. A device that cannot be opened
// is never fed; the watches are examined all the same.
void initialise();
// From now on every feed also checks the watches, and the device is fed.
void start_thread_watch();
// Feeds the device and checks the watches; the main thread's call, about
// every 30 s.
void toggle();

// The hardware watchdog's descriptor, -1 until initialise opens it.
extern std::atomic<int> watch_fd;
// When set the device is no longer fed (after a failed watch).
extern std::atomic<bool> block_toggle;
// When clear toggle only feeds the device (until start_thread_watch).
extern std::atomic<bool> thread_watching;
// The global switch of watch checking, on unless cleared.
extern std::atomic<bool> enable_thread_watching;

// How initialise stops the outside feeder: zt::qnv::kill_process. Unit tests
// replace it, so that they never signal the host's own processes.
using feeder_stopper = void (*)(const char* command, bool wait, const char* prefix, bool verbose);
extern std::atomic<feeder_stopper> stop_outside_feeder;

}  // namespace zt::qnv::watchdog
