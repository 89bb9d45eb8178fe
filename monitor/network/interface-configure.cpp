// Applying the addressing settings of the configurable interfaces: the
// command lines of ip, ifconfig and the DHCP client, each awaited before the
// next, and the Loopback's own rules.
#include <unistd.h>

#include <string>

#include "monitor/arena.h"
#include "monitor/network/interface-dhcp.h"
#include "monitor/network/interface-manager.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::interface {

namespace {

constexpr unsigned long SETTLE_US = 500000;
constexpr const char* LOOPBACK_ALIAS_ADDRESS = "127.0.0.1";
constexpr const char* LOOPBACK_ALIAS_NETMASK = "255.0.0.0";

// One shell word, or empty when the text cannot be one (a control
// character): the command is then not run.
std::string word(const std::string& text) {
  if (text.empty() || has_control_characters(text)) return std::string();
  return EscapeShellCharacters(text);
}

std::string program(const char* unit_path) { return word(zt::platform::unit_path(unit_path)); }

std::string ifconfig() { return program("/sbin/ifconfig"); }

bool same_addressing(const data& d) {
  return d.current_address.get_host_address() == d.address.get_host_address() &&
         d.current_netmask.get_host_address() == d.netmask.get_host_address();
}

}  // namespace

void manager::set_configuration(bool force) {
  zlb::os::mutex_guard g(lock);
  for (auto& entry : registry) {
    data& d = *entry.second;
    if (!d.active) continue;
    evaluate_interface(d);
    if (!d.configurable) continue;
    if (d.id == IFACE_LOOPBACK)
      configure_loopback(d, force);
    else
      configure_device(d);
    d.applied_mode = d.mode;
    if (d.mtu != d.applied_mtu) {
      d.applied_mtu = d.mtu;
      std::string dev = word(d.device);
      if (!dev.empty()) run(ifconfig() + " " + dev + " mtu " + std::to_string(d.mtu));
    }
    // What the commands changed is queued now, not at the next check.
    evaluate_interface(d);
  }
}

void manager::configure_loopback(data& d, bool force) {
  std::string dev = word(d.device);
  if (dev.empty()) return;
  std::string flush = program("/bin/ip") + " addr flush dev " + dev;
  std::string alias = ifconfig() + " " + dev + ":1 " + LOOPBACK_ALIAS_ADDRESS + " netmask " + LOOPBACK_ALIAS_NETMASK +
                      " up";
  switch (d.mode) {
    case MODE_OFF:
      if (!force && d.applied_mode == MODE_OFF) return;
      run(flush);
      run(ifconfig() + " " + dev + " up");
      run(alias);
      return;
    case MODE_STATIC:
      if (!force && d.applied_mode == MODE_STATIC && same_addressing(d)) return;
      run(flush);
      run(ifconfig() + " " + dev + " " + d.address.get_address_str() + " netmask " + d.netmask.get_address_str() +
          " up");
      run(alias);
      return;
    case MODE_DHCP:
      // The Loopback has no DHCP server to ask.
      __zt_assert_failed(__FILE__, __LINE__, "set_configuration");
      return;
    default:
      return;
  }
}

void manager::configure_device(data& d) {
  std::string dev = word(d.device);
  if (dev.empty()) return;
  const bool up = d.link_up.load() == 1;
  switch (d.mode) {
    case MODE_STATIC:
      if (up && d.applied_mode == MODE_STATIC && same_addressing(d)) return;
      lan_power_control(d, true);
      stop_dhcp_client(d);
      run(ifconfig() + " " + dev + " " + d.address.get_address_str() + " netmask " + d.netmask.get_address_str());
      return;
    case MODE_DHCP: {
      if (up && d.applied_mode == MODE_DHCP) return;
      lan_power_control(d, true);
      // A client still running from an earlier lease would go on beside the
      // new one and fight it for the interface.
      stop_dhcp_client(d);
      run(ifconfig() + " " + dev + " 0.0.0.0");
      zlb::os::delay(SETTLE_US);
      run(ifconfig() + " " + dev + " down");
      zlb::os::delay(SETTLE_US);
      ::unlink(zt::platform::unit_path(dhcp_info_path(d.device)).c_str());
      ::unlink(zt::platform::unit_path(dhcp_cache_path(d.device)).c_str());
      write_dhcp_up_script(d.device);
      std::string script = word(zt::platform::unit_path(dhcp_up_script_path(d.device)));
      if (!script.empty()) run(program("/bin/dhcpcd") + " -R -G -t 0 -c " + script + " " + dev + " &");
      return;
    }
    case MODE_OFF:
      if (!up) return;
      kill_process_by_pid_file(dhcp_pid_path(d.device).c_str(), true);
      ::unlink(zt::platform::unit_path(dhcp_pid_path(d.device)).c_str());
      run(ifconfig() + " " + dev + " down");
      lan_power_control(d, false);
      return;
    default:
      return;
  }
}

void manager::stop_dhcp_client(data& d) {
  std::string pid_file = dhcp_pid_path(d.device);
  if (!kill_process_by_pid_file(pid_file.c_str(), true)) return;
  ::unlink(zt::platform::unit_path(pid_file).c_str());
  zlb::os::delay(SETTLE_US);
}

void manager::run(const std::string& command) { launcher.start(command.c_str(), 0, false); }

void manager::lan_power_control(data& d, bool on) {
  if (d.id != IFACE_LAN) return;
  if (auto* board = arena_.board_support.get()) board->LANPowerControl(on);
}

}  // namespace zt::qnv::interface
