// Thread watches, and the feeding of the hardware watchdog that checks them.
#include "monitor/watchdog.h"

#include "monitor/reboot-handler.h"
#include "monitor/utils.h"
#include "platform/watchdog-device.h"
#include "zlb/log/debug-log.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"
#include "zlb/os/time.h"

#include <algorithm>
#include <iostream>
#include <vector>

namespace zt::qnv::watchdog {

std::atomic<int> watch_fd{-1};
std::atomic<bool> block_toggle{false};
std::atomic<bool> thread_watching{false};
std::atomic<bool> enable_thread_watching{true};
std::atomic<feeder_stopper> stop_outside_feeder{&zt::qnv::kill_process};

namespace {

// The pause between the report of a failed watch and the reboot, so that
// the report gets out.
constexpr unsigned long REPORT_PAUSE_US = 1000000;

// Every watch, in the order they were made, and the lock that guards the list
// and the checks. Made on first use and never destroyed, so that watches
// that end with the process still find it.
struct watch_list {
  zlb::os::mutex lock;
  std::vector<thread_watch*> watches;
};

watch_list& watchers() {
  static watch_list* list = new watch_list;
  return *list;
}

bool ended(zlb::os::thread_states s) { return s == zlb::os::detached || s == zlb::os::uhexcept; }

}  // namespace

thread_watch::thread_watch(const char* name, zlb::os::thread_os_iface& thread)
    : name_(name != nullptr ? name : ""), thread_(thread) {
  watch_list& list = watchers();
  zlb::os::mutex_guard g(list.lock);
  list.watches.push_back(this);
}

thread_watch::~thread_watch() {
  watch_list& list = watchers();
  zlb::os::mutex_guard g(list.lock);
  auto& w = list.watches;
  w.erase(std::remove(w.begin(), w.end(), this), w.end());
}

bool thread_watch::check() {
  if (!enabled_.load()) return false;
  int missed = missed_.fetch_add(1) + 1;
  if (ended(thread_.state())) return true;
  return missed > MISSED_LIMIT;
}

void initialise() {
  // The outside feeder holds the device open; it must be gone first.
  stop_outside_feeder.load()("watchdog", true, nullptr, false);
  // Opened once: the device lets only one holder open it.
  if (watch_fd.load() < 0) watch_fd.store(zt::platform::watchdog_device_open());
  if (watch_fd.load() >= 0) zt::platform::watchdog_device_feed(watch_fd.load());
}

void start_thread_watch() {
  thread_watching.store(true);
  block_toggle.store(false);
}

void toggle() {
  int fd = watch_fd.load();
  if (!block_toggle.load() && fd >= 0) zt::platform::watchdog_device_feed(fd);
  if (!enable_thread_watching.load() || !thread_watching.load()) return;

  watch_list& list = watchers();
  zlb::os::mutex_guard g(list.lock);
  for (thread_watch* w : list.watches) {
    if (!w->check()) continue;
    std::cout << "WATCHDOG: " << w->name() << " died, rebooting." << std::endl;
    if (zt::qnv::log::enabled(zt::qnv::log::sys))
      zt::qnv::log::writer << "SYS: watchdog: " << w->name() << " died, rebooting." << std::endl;
    zlb::os::delay(REPORT_PAUSE_US);
    reboot_handler();
    // The reboot did not happen: stop feeding, so the hardware restarts the unit.
    block_toggle.store(true);
    break;
  }
}

}  // namespace zt::qnv::watchdog
