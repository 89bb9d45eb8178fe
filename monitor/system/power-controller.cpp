// The power functions over the power-controller chip or its emulation, and
// the scheduled sleep controller.
#include "monitor/system/power-controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "monitor/arena.h"
#include "monitor/reboot-handler.h"
#include "monitor/service.h"
#include "platform/root.h"
#include "platform/system-clock.h"
#include "zlb/log/debug-log.h"
#include "zlb/os/time.h"
#include "zlb/os/write-all.h"

namespace zt::qnv::power {

namespace {

// The chip's commands are 10 characters, no terminator.
constexpr std::size_t COMMAND_LENGTH = 10;
constexpr const char* CANCEL_COMMAND = "0100000000";
// How long the chip waits before it powers the unit down, and how long the
// emulation waits for it before the watchdog restarts the unit instead.
constexpr unsigned long CHIP_DELAY_S = 60;
constexpr int FALL_BACK_S = 300;
constexpr int DAY_MINUTES = 1440;

void say(const std::string& line) {
  std::cout << "POWER: " << line << std::endl;
}

void log_sys(const std::string& line) {
  if (log::enabled(log::sys)) log::writer << "SYS: " << line << std::endl;
}

// Opens a sysfs attribute of the unit; -1 when it cannot.
int open_attribute(const char* path, int flags) {
  return ::open(zt::platform::unit_path(path).c_str(), flags | O_CLOEXEC);
}

// Up to size bytes; the count read.
std::size_t read_some(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The chip's command for a power-down of seconds; the chip counts in 32
// bits.
std::string sleep_command(unsigned long seconds) {
  char text[COMMAND_LENGTH + 1];
  std::snprintf(text, sizeof text, "02%08x", static_cast<unsigned>(seconds > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : seconds));
  return text;
}

// The chip's part of a power-down; false after its line when it failed.
bool command_chip(unsigned long seconds) {
  int fd = open_attribute(SQWFREQ_PATH, O_WRONLY | O_TRUNC);
  if (fd < 0) {
    say(std::string("failed to set sleep time, cannot open ") + SQWFREQ_PATH);
    return false;
  }
  zlb::os::write_all(fd, "1\n", 2);
  ::close(fd);

  const std::string command = sleep_command(seconds);
  fd = open_attribute(CONTROL_PATH, O_WRONLY | O_TRUNC);
  if (fd < 0) {
    say(std::string("failed to set sleep time, cannot write to ") + CONTROL_PATH);
    return false;
  }
  zlb::os::write_all(fd, command.data(), COMMAND_LENGTH);
  ::close(fd);

  fd = open_attribute(CONTROL_PATH, O_RDONLY);
  if (fd < 0) {
    say(std::string("failed to set sleep time, cannot read from ") + CONTROL_PATH);
    return false;
  }
  char back[COMMAND_LENGTH] = {};
  std::size_t n = read_some(fd, back, sizeof back);
  ::close(fd);
  if (n != COMMAND_LENGTH) {
    say("failed to set sleep time!");
    return false;
  }
  if (std::memcmp(back, command.data(), COMMAND_LENGTH) != 0) {
    say("failed to confirm the sleep time, set " + command + ", readback " + std::string(back, n));
    return false;
  }
  return true;
}

}  // namespace

bool valid_cycle(int minutes) {
  switch (minutes) {
    case 30:
    case 60:
    case 120:
    case 180:
    case 360:
    case 720:
    case 1440:
      return true;
    default:
      return false;
  }
}

bool reboot_now(arena& a, unsigned long seconds) {
  control* controller = a.power;
  if (controller != nullptr) controller->set_power_down(true);
  if (seconds == 0) {
    // The module detaches from the network before the power goes.
    if (auto* cellular = a.owner.links.cellular.load()) cellular->shutdown_module(true);
    say("unit will reboot now.");
    log_sys("unit will reboot now");
    reboot_handler();
    return true;
  }
  const std::string time = std::to_string(seconds);
  if (a.branding.is_alvora()) {
    say("unit entering sleep mode for " + time + " seconds.");
    log_sys("unit entering sleep mode for " + time + " seconds.");
    a.owner.emulate_power_chip(seconds > static_cast<unsigned long>(INT32_MAX) ? INT32_MAX : static_cast<int>(seconds));
    return true;
  }
  if (!command_chip(seconds)) {
    if (controller != nullptr) controller->set_power_down(false);
    return false;
  }
  // Should the chip not power the unit down, the watchdog restarts it.
  a.owner.emulate_power_chip(FALL_BACK_S);
  const std::string line = "unit will enter sleep mode in " + std::to_string(CHIP_DELAY_S) + " seconds for " + time +
                           " seconds.";
  say(line);
  log_sys(line);
  return true;
}

void cancel_reboot_now(arena& a, bool restart_module) {
  if (restart_module) {
    say("scheduled sleep cancelled.");
    log_sys("scheduled sleep cancelled.");
  }
  if (!a.branding.is_alvora()) {
    int fd = open_attribute(CONTROL_PATH, O_WRONLY | O_TRUNC);
    if (fd >= 0) {
      zlb::os::write_all(fd, CANCEL_COMMAND, COMMAND_LENGTH);
      ::close(fd);
    }
  }
  a.owner.cancel_emulate_power_chip();
  if (control* controller = a.power) controller->set_power_down(false);
  if (restart_module) {
    if (auto* cellular = a.owner.links.cellular.load()) cellular->restart_module(false);
  }
}

data::data(zlb::configs::agent& store) : element(store, ELEMENT, "") {}

control::control(arena& a) : arena_(a), data_(a.store) {}

zlb::configs::field_table data::fields() {
  using zlb::configs::unsigned_number;
  return {unsigned_number('e', enabled), unsigned_number('c', cycle, CYCLE_MINUTES), unsigned_number('o', on_time),
          unsigned_number('p', off_to_on_error), unsigned_number('s', start)};
}

void control::update() {
  zlb::configs::read_fields(data_.element, data_.fields());
  validate_config();
}

void control::validate_config() {
  // A cycle of 0 would divide by zero in every check.
  if (!valid_cycle(data_.cycle.load())) data_.cycle.store(DAY_MINUTES);
  const int cycle = data_.cycle.load();
  int on = data_.on_time.load();
  on -= on % 5;
  if (on <= 0 || on > cycle) on = cycle - 5;
  int start = data_.start.load();
  start -= start % 5;
  if (start >= cycle) start = 0;
  if (on + start > cycle) start = cycle - on;
  data_.on_time.store(on);
  data_.start.store(start);
}

void control::finalise() {
  zlb::configs::write_fields(data_.element, data_.fields());
  validate_config();
  if (sleeping_.load()) {
    cancel_reboot_now(arena_, true);
    sleeping_.store(false);
  }
  check();
}

void control::start() { cancel_reboot_now(arena_, false); }

void control::check() {
  if (data_.enabled.load() == 0) return;
  zlb::os::mutex_guard g(mutex_);
  // Values the web area set since the last validation are used as they are,
  // but for a cycle the schedule cannot run with.
  const int cycle = valid_cycle(data_.cycle.load()) ? data_.cycle.load() : DAY_MINUTES;
  const int on = data_.on_time.load();
  const int start = data_.start.load();
  const int margin = data_.off_to_on_error.load();

  // The system clock holds local time (the time service sets it).
  timeval clock{};
  zt::platform::get_time_of_day(clock);
  const long now = static_cast<long>(clock.tv_sec);
  std::time_t t = static_cast<std::time_t>(now);
  std::tm day{};
  gmtime_r(&t, &day);
  const int minute = day.tm_hour * 60 + day.tm_min;
  int x = minute - start;
  if (minute < start) x += DAY_MINUTES;
  const int position = ((x % cycle) + cycle) % cycle;

  if (position < on || position >= cycle - margin) {
    if (sleeping_.load()) {
      cancel_reboot_now(arena_, true);
      sleeping_.store(false);
    }
    if (position >= cycle - margin) {
      data_.next_shutdown.store(now + static_cast<long>(cycle - position + on) * 60);
    } else {
      long next = now + static_cast<long>(on - position) * 60;
      data_.next_shutdown.store(next - next % 60);
    }
    return;
  }

  const unsigned long up = zlb::os::uptime();
  if (up < MINIMUM_UPTIME_S) {
    data_.next_shutdown.store(now + static_cast<long>(MINIMUM_UPTIME_S - up));
    return;
  }
  data_.next_shutdown.store(now);
  const int left = cycle - 1 - position;
  if (!sleeping_.load() && left != 0) {
    const int minutes = left <= DAY_MINUTES ? left : 1;
    if (reboot_now(arena_, static_cast<unsigned long>(minutes) * 60)) sleeping_.store(true);
  }
}

data& control::get_data() {
  check();
  return data_;
}

}  // namespace zt::qnv::power
