// The module's serial functions as the hso driver names them: each
// /sys/class/tty/ttyHS<n>/hsotype says which function /dev/ttyUSB<n> is.
#pragma once

#include <string>

namespace zt::qnv::wls_3g {

// Loads the driver and waits for its first port; false when none came.
bool HSOStartDriver();
// The unit paths of the ports found ("" for a function not found).
void HSOFindDevices(std::string& modem, std::string& application, std::string& diagnostic, std::string& control,
                    std::string& gps);
void HSOFindDevices(std::string& modem, std::string& application, std::string& diagnostic, std::string& control);

}  // namespace zt::qnv::wls_3g
