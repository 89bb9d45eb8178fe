// Finding the module's ports through the hso driver's sysfs files.
#include "monitor/cellular/wls-3g-hso-devices.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "monitor/process.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/os/time.h"

namespace zt::qnv::wls_3g {

namespace {

// The ports are looked for 50 times, 250000 µs apart: 12.5 s at most, after a first pause of 2 s.
constexpr unsigned long SETTLE_US = 2000000;
constexpr unsigned long LOOK_US = 250000;
constexpr int LOOKS = 50;
constexpr int MAX_PORTS = 10;

// Looked at, not opened: opening a terminal may make it ours.
bool device_exists(std::string const& device) {
  struct stat st;
  return ::stat(zt::platform::unit_path(device).c_str(), &st) == 0;
}

}  // namespace

bool HSOStartDriver() {
  process loader;
  // 188 is the major number Linux gives the ttyUSB devices, so the /dev/ttyUSB<n> nodes lead to
  // the hso ports.
  loader.start("modprobe hso tty_major=188", 0, false);
  zlb::os::delay(SETTLE_US);
  for (int i = 0; i < LOOKS; ++i) {
    if (FileExists("/sys/class/tty/ttyHS0/hsotype")) {
      // Only port 0 has been seen so far; the second pause leaves time before the caller looks for
      // the others.
      zlb::os::delay(SETTLE_US);
      return true;
    }
    zlb::os::delay(LOOK_US);
  }
  return false;
}

void HSOFindDevices(std::string& modem, std::string& application, std::string& diagnostic, std::string& control,
                    std::string& gps) {
  modem.clear();
  application.clear();
  diagnostic.clear();
  control.clear();
  gps.clear();
  for (int n = 0; n < MAX_PORTS; ++n) {
    const std::string device = "/dev/ttyUSB" + std::to_string(n);
    std::ifstream type(zt::platform::unit_path("/sys/class/tty/ttyHS" + std::to_string(n) + "/hsotype"));
    // A number without a type file or device node is skipped and the scan goes on, so gaps in the
    // numbering do no harm.
    if (!type || !device_exists(device)) continue;
    std::stringstream whole;
    whole << type.rdbuf();
    // The added newline ends the last line even when the file's own text does not.
    std::string buffer = whole.str() + "\n", line;
    while (read_line(buffer, line)) {
      std::string* out = line == "Modem"         ? &modem
                         : line == "Application" ? &application
                         : line == "Diagnostic"  ? &diagnostic
                         : line == "Control"     ? &control
                         : line == "GPS"         ? &gps
                                                 : nullptr;
      // The first known name in a file decides for that port. If two ports name the same function,
      // the higher number wins, since it is stored later.
      if (out != nullptr) {
        *out = device;
        break;
      }
    }
  }
}

void HSOFindDevices(std::string& modem, std::string& application, std::string& diagnostic, std::string& control) {
  std::string gps;
  HSOFindDevices(modem, application, diagnostic, control, gps);
}

}  // namespace zt::qnv::wls_3g
