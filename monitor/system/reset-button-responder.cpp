// The reset button's responder thread and its actions.
#include "monitor/system/reset-button-responder.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "monitor/arena.h"
#include "monitor/network/interface-manager.h"
#include "monitor/shell-escape.h"
#include "monitor/system/power-controller.h"
#include "platform/root.h"
#include "zlb/os/process.h"
#include "zlb/os/time.h"

namespace zt::qnv {

namespace {

constexpr const char* THREAD_NAME = "RESET BUTTON ";
constexpr int THREAD_PRIORITY = 200;
constexpr int THREAD_STACK = 4096;

const reset_button_action::no_operation no_operation_trigger;
const reset_button_action::default_ip_address default_ip_address_trigger;
const reset_button_action::shutdown shutdown_trigger;

zlb::os::thread<reset_button_responder>& thread_record() {
  // Lives as long as the process: a responder may still be ending when the
  // program does.
  static auto* record = new zlb::os::thread<reset_button_responder>;
  return *record;
}

// The LED as a locker, when it can be locked.
zthw::Leds::LEDLockerInterface* locker_of(zthw::Leds::LEDInterface* led) {
  if (led == nullptr || !led->SupportsMode(zthw::Leds::MODE_LOCKABLE)) return nullptr;
  return dynamic_cast<zthw::Leds::LEDLockerInterface*>(led);
}

std::string dotted(unsigned long address) {
  char text[16];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", address >> 24 & 0xFF, address >> 16 & 0xFF, address >> 8 & 0xFF,
                address & 0xFF);
  return text;
}

// Runs an ifconfig command here, not through the launcher, and tells it.
// The line is made as the unit has it, in a buffer of the unit's size; the
// program run is the unit's, and the words after it are the shell's own.
void run_ifconfig(const char* line_format, const std::string& a, const std::string& b, const std::string& words) {
  using reset_button_action::default_ip_address;
  char line[default_ip_address::COMMAND_SIZE];
  std::snprintf(line, sizeof line, line_format, default_ip_address::IFCONFIG, a.c_str(), b.c_str());
  const std::string local = EscapeShellCharacters(zt::platform::unit_path(default_ip_address::IFCONFIG)) + words;
  zlb::os::process runner(false);
  runner.start(local.c_str(), false);
  std::cout << "RESET-BUTTON: " << line << std::endl;
}

// An interface in the subnet the default address takes: its label and
// device.
struct in_the_way {
  std::string label, device;
};

}  // namespace

std::atomic<bool> reset_button_responder::busy_{false};

const reset_button_responder::action reset_button_responder::action_list[action_list_size] = {
    {0, &no_operation_trigger},
    {20, &default_ip_address_trigger},
    {40, &shutdown_trigger},
};

void reset_button_responder::selected(arena& a) {
  bool idle = false;
  if (!busy_.compare_exchange_strong(idle, true)) return;
  try {
    new reset_button_responder(a);
  } catch (...) {
    busy_.store(false);
  }
}

reset_button_responder::reset_button_responder(arena& a) : arena_(a), thread_(thread_record()) {
  thread_.insert(THREAD_NAME, *this, &reset_button_responder::thread_main, THREAD_PRIORITY, THREAD_STACK, 0);
}

void reset_button_responder::thread_main() {
  zthw::Modems::QNV& product = *arena_.board_support;
  zthw::Leds::LEDLockerInterface* signal = locker_of(product.SignalLED());
  zthw::Leds::LEDLockerInterface* status = locker_of(product.StatusLED());
  if (signal != nullptr) signal->Lock(this);
  if (status != nullptr) status->Lock(this);
  while (product.ReadConfigResetSwitch()) {
    ++tick_count_;
    set_led(signal, status);
    zlb::os::delay(sleep_time);
  }
  busy_.store(false);
  if (signal != nullptr) signal->Unlock(this);
  if (status != nullptr) status->Unlock(this);
  trigger(arena_);
  delete this;
}

void reset_button_responder::set_led(zthw::Leds::LEDLockerInterface* signal, zthw::Leds::LEDLockerInterface* status) {
  using namespace zthw::Leds;
  const bool odd = tick_count_ % 2 != 0;
  unsigned char mode;
  if (level_ == no_action) {
    mode = odd ? MODE_OFF : MODE_A;
  } else if (tick_count_ >= action_list[level_].start_tick) {
    ++level_;
    mode = MODE_B;
  } else {
    mode = odd ? MODE_OFF : (level_ == 2 ? MODE_B : MODE_A);
  }
  zthw::Modems::QNV& product = *arena_.board_support;
  if (signal != nullptr)
    signal->Mode(mode, this);
  else if (LEDInterface* led = product.SignalLED())
    led->Mode(mode);
  if (status != nullptr)
    status->Mode(mode, this);
  else if (LEDInterface* led = product.StatusLED())
    led->Mode(mode);
}

void reset_button_responder::trigger(arena& a) const {
  if (level_ >= 0 && level_ < action_list_size) action_list[level_].trigger(a);
}

namespace reset_button_action {

void no_operation::trigger(arena&) const {}

void default_ip_address::trigger(arena& a) const {
  unsigned long address = 0, gateway = 0, pool_start = 0, pool_end = 0;
  a.branding.get_default_ip_configuration(address, gateway, pool_start, pool_end);
  const std::string text = dotted(address);
  const unsigned long mask = 0xFFFFFF00UL;

  std::vector<in_the_way> others;
  {
    interface::manager& registry = a.interfaces;
    zlb::os::mutex_guard g(registry.get_lock());
    interface::data* lan = registry.find_interface(interface::IFACE_LAN);
    // Enabled: active, and addressed (static or by DHCP).
    if (lan == nullptr || !lan->active || lan->mode == interface::MODE_OFF) {
      std::cout << "RESET-BUTTON: Unable to set " << text << ", LAN not enabled" << std::endl;
      return;
    }
    for (const auto& [id, d] : registry.get_data()) {
      // One without an address holds no network, whatever its netmask.
      if (id == interface::IFACE_LAN || d == nullptr || !d->current_address.is_valid_and_nonzero()) continue;
      // Its network under its own netmask within the default's /24.
      const unsigned long within = d->current_netmask.get_host_address() & mask;
      if ((d->current_address.get_host_address() & within) == (address & within))
        others.push_back({d->label, d->device});
    }
  }
  for (const in_the_way& other : others) {
    // Names come from the settings: the device stays one word of its own.
    if (!interface::valid_device_name(other.device)) continue;
    std::cout << "RESET-BUTTON: disabling " << text << " on interface " << other.label << std::endl;
    run_ifconfig("%s %s down", other.device, "", " " + EscapeShellCharacters(other.device) + " down");
  }
  run_ifconfig("%s eth0 add %s netmask %s", text, NETMASK, std::string(" eth0 add ") + text + " netmask " + NETMASK);
}

void shutdown::trigger(arena& a) const {
  std::cout << "RESET-BUTTON: shutdown for 1 minute" << std::endl;
  power::reboot_now(a, SECONDS);
}

}  // namespace reset_button_action
}  // namespace zt::qnv
