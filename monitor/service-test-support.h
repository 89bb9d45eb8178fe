// Test helpers of the central service: a unit root with factory data, the
// simulated unit's flatfsd on the PATH, a simulated clock the test drives,
// access to the service's state, and fakes of the later managers' links.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hardware/factory-config.h"
#include "monitor/network/interface-test-support.h"
#include "monitor/service.h"
#include "monitor/utils.h"
#include "monitor/watchdog.h"
#include "platform/clock.h"
#include "platform/factory-device.h"
#include "platform/testing/temp-root.h"
#include "zlb/acl/users.h"

namespace zt::qnv {

// Sets the service's state as post and start would, without the console loop.
class service_test_access {
 public:
  static void set_state(service& s, int state) { s.state_.store(state); }
  static void set_sensor(service& s, unsigned address) {
    s.temperature_sensor_ = address;
    s.datastore_.temp_sensor_present.store(true);
  }
  static std::string lan_device(service& s) {
    auto& registry = s.arena_.interfaces;
    zlb::os::mutex_guard g(registry.get_lock());
    return registry.find_interface(interface::IFACE_LAN)->device;
  }
  // Ends the monitor thread's current wait.
  static void wake(service& s) {
    s.monitor_wake_.signal();
    s.arena_.interfaces.wake_signaler();
  }
  static bool write_requested(service& s) {
    zlb::os::mutex_guard g(s.request_mutex_);
    return s.write_request_;
  }
  static zlb::os::thread_states monitor_thread_state(service& s) { return s.monitor_thread_.state(); }
  // The reset button as the monitor thread last read it: true = pressed.
  static bool reset_button_seen_pressed(service& s) { return s.reset_button_pressed_.load(); }
  // The power-chip emulation's count-down.
  static int countdown(service& s) { return s.power_chip_countdown_.load(); }
};

namespace testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void no_feeder(const char*, bool, const char*, bool) {}

// The test program's simulated clocks. They live as long as the program:
// the runners' client thread, once started, may sleep on whichever clock was
// installed, long after the test that installed it.
inline zt::platform::simulated_clock& manual_clock() {
  static auto* c = new zt::platform::simulated_clock(false);
  return *c;
}
inline zt::platform::simulated_clock& quick_clock() {
  static auto* c = new zt::platform::simulated_clock(true);
  return *c;
}

// A simulated clock that only the threads which own it move: their sleeps
// move the clock on by what they sleep and return at once, as on
// quick_clock(). Any other thread's sleep takes its real time and moves
// nothing, so that the service's own threads (the command runners' client
// retrying its connection every 2 s, say) never drive the test's time,
// however slowly the host runs the test.
class owners_clock : public zt::platform::simulated_clock {
 public:
  owners_clock() : simulated_clock(false) {}
  // The calling thread becomes the only one whose sleeps move the clock.
  void own() {
    std::lock_guard<std::mutex> g(owners_lock_);
    owners_.clear();
    owners_.insert(std::this_thread::get_id());
  }
  // The calling thread (one of the code under test) moves it too.
  void share() {
    std::lock_guard<std::mutex> g(owners_lock_);
    owners_.insert(std::this_thread::get_id());
  }
  void sleep(std::chrono::nanoseconds d) override {
    bool owner;
    {
      std::lock_guard<std::mutex> g(owners_lock_);
      owner = owners_.count(std::this_thread::get_id()) != 0;
    }
    if (owner)
      advance(d);
    else
      std::this_thread::sleep_for(d);
  }

 private:
  std::mutex owners_lock_;
  std::set<std::thread::id> owners_;
};
// The program's one.
inline owners_clock& owned_clock() {
  static auto* c = new owners_clock;
  return *c;
}

// The LEDs as the monitor sets them, each change with the simulated time.
class fake_leds : public monitor_leds {
 public:
  struct change {
    std::chrono::nanoseconds at;
    char led;  // 's' status, 'g' signal
    int mode;
  };
  void set_status(int mode) override { add('s', mode); }
  void set_signal(int mode) override { add('g', mode); }
  std::vector<change> changes() {
    std::lock_guard<std::mutex> g(lock_);
    return changes_;
  }
  int last_status() {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it)
      if (it->led == 's') return it->mode;
    return -1;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    changes_.clear();
  }

 private:
  void add(char led, int mode) {
    std::lock_guard<std::mutex> g(lock_);
    changes_.push_back({zt::platform::current_clock().monotonic(), led, mode});
  }
  std::mutex lock_;
  std::vector<change> changes_;
};

// A unit root holding a Belvin's factory data, the default digests and the
// simulated unit's flatfsd, which is also found on the PATH.
class unit_fixture : public ::testing::Test {
 protected:
  unit_fixture() {
    watchdog::stop_outside_feeder = &no_feeder;
    // The stand-ins here never reach the host's own interfaces.
    unsetenv("ZT_UNIT_NAMESPACE");
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    fs::create_directories(root("/bin"));
    fs::create_directories(root("/sbin"));
    fs::create_directories(root("/tmp"));
    for (const char* f : {"bin/flatfsd", "bin/brctl", "bin/ip", "bin/dhcpcd", "bin/stand-in.sh", "sbin/ifconfig"})
      fs::copy_file(std::string(ZT_SIM_DIR) + "/" + f, root("/" + std::string(f)));
    setenv("PATH", (root("/sbin") + ":" + root("/bin") + ":" + path_).c_str(), 1);
    root.write("/etc/default-digests", "admin_zt_passwd=" + std::string(32, 'a') + "\nguest_passwd=" + GUEST_DEFAULT + "\n");
    factory(FactoryConfig::FEATURE_TEMPERATURE_SENSORS);
  }
  ~unit_fixture() override {
    zt::platform::use_clock(nullptr);
    setenv("PATH", path_.c_str(), 1);
    watchdog::thread_watching.store(false);
    watchdog::block_toggle.store(false);
    watchdog::stop_outside_feeder = &kill_process;
  }

  // A maker's Belvin without a cellular module, with the features given
  // (or a unit of another product code).
  void factory(unsigned features, unsigned product_code = 2050) {
    zt::platform::factory_image image;
    image.set(FactoryConfig::ITEM_PLATFORM, 2).set(FactoryConfig::ITEM_PRODUCT_CODE, product_code);
    image.set(FactoryConfig::ITEM_VARIANT, 1).set(FactoryConfig::ITEM_MODULE_TYPE, 0);
    image.set(FactoryConfig::ITEM_FEATURE_FLAGS, features);
    fs::create_directories(root("/dev"));
    ASSERT_TRUE(image.write(root(zt::platform::FACTORY_DEVICE)));
  }

  // The stand-ins' records, one line per call.
  std::string records() { return root.read("/var/log/stand-ins.log"); }
  std::string host_records() { return root.read("/var/log/platform.log"); }

  // The newest copy of the store ("/etc/config/qnv.N"), empty when none.
  std::string newest_copy() {
    std::string best;
    fs::file_time_type when{};
    if (!fs::exists(root("/etc/config"))) return best;
    for (auto& entry : fs::directory_iterator(root("/etc/config"))) {
      auto name = entry.path().filename().string();
      if (name.rfind("qnv.", 0) != 0) continue;
      if (best.empty() || entry.last_write_time() > when) {
        best = name;
        when = entry.last_write_time();
      }
    }
    return best;
  }

  static inline const std::string GUEST_DEFAULT = std::string(32, 'b');
  zt::platform::testing::temp_root root;
  std::string path_;
};

// The host's processes are everybody's: none of them is a daemon of the
// unit under test, so none is found, signalled or stopped.
class no_programs : public services::process_table {
 public:
  int find(const char*) override { return 0; }
  void stop(const char*, const char*, bool) override {}
  void signal(int, int) override {}
};

// A unit whose service runs its monitor thread on a simulated clock that the
// test moves.
class monitor_fixture : public unit_fixture {
 protected:
  // Builds the service on the host clock (its constructor waits for the
  // monitor thread), then hands the thread the simulated clock.
  void build(bool running = true) {
    s = std::make_unique<service>("/web");
    s->links.leds.store(&leds);
    // A kernel without devices, whatever the host has.
    s->get_arena().interfaces.set_probe(&kernel);
    s->get_arena().services.set_process_table(&programs);
    zt::platform::use_clock(&clock);
    if (running) service_test_access::set_state(*s, service::running);
    // Its wait begun on the host clock ends now.
    service_test_access::wake(*s);
  }
  ~monitor_fixture() override {
    // The destructor's waits need a clock that moves by itself. A thread
    // already asleep on the simulated clock wakes only when that clock
    // moves, so it goes on moving until the service is gone.
    zt::platform::use_clock(nullptr);
    std::atomic<bool> gone{false};
    std::thread mover([&] {
      while (!gone.load()) {
        clock.advance(100ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    s.reset();
    gone.store(true);
    mover.join();
  }

  // Moves the simulated clock in small steps, letting the monitor thread
  // run between them, until done() holds; false when it did not within the
  // simulated limit. Each step waits for the service's threads to have done
  // what the last one woke them for, so that a busy host stretches no
  // simulated period.
  bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit = 60s) {
    auto end = clock.monotonic() + limit;
    while (!done()) {
      if (clock.monotonic() >= end) return false;
      clock.advance(50ms);
      settle();
    }
    return true;
  }
  // Until no other thread of the process is runnable (each is blocked on a
  // clock, a condition, a descriptor or a child), within a generous bound:
  // a thread that never blocks must not hold the test. The monitor thread
  // looks at the simulated clock every 2 ms of its wait: by the first look
  // it has seen the step, or is runnable.
  static void settle() {
    std::this_thread::sleep_for(3ms);
    for (int i = 0; i < 2000 && !others_blocked(); ++i) std::this_thread::sleep_for(200us);
  }
  static bool others_blocked() {
    const std::string self = std::to_string(::gettid());
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
      if (task.path().filename() == self) continue;
      std::ifstream in(task.path() / "stat");
      std::string line;
      std::getline(in, line);
      // The state follows the command name in parentheses.
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') return false;
    }
    return true;
  }
  bool monitor_ended() {
    auto st = service_test_access::monitor_thread_state(*s);
    return st == zlb::os::detached || st == zlb::os::uhexcept;
  }
  // Moves the clock by a span in the same steps.
  void run_for(std::chrono::nanoseconds span) {
    run_until([] { return false; }, span);
  }

  zt::platform::simulated_clock& clock = manual_clock();
  no_programs programs;
  fake_leds leds;
  interface::testing::fake_kernel kernel;
  std::unique_ptr<service> s;
};

}  // namespace testing
}  // namespace zt::qnv
