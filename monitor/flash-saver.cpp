// Running flatfsd. The program is found under the unit root, so on the host
// the stand-in of the simulated unit is run.
#include "monitor/flash-saver.h"

#include "monitor/process.h"
#include "monitor/shell-escape.h"

#include <string>

#include "platform/root.h"
#include "zlb/os/process.h"

namespace zt::qnv::flatfs {

namespace {

std::string save_command() { return EscapeShellCharacters(zt::platform::unit_path("/bin/flatfsd")) + " -s"; }

// Named without a path, as the unit runs it: found along PATH.
std::string clear_command() { return "flatfsd -w"; }

std::string prepare_restart_command() {
  return EscapeShellCharacters(zt::platform::unit_path("/bin/flatfsd")) + " -b";
}

}  // namespace

void save(process& runner) { runner.start(save_command().c_str(), 0, false); }

void clear(process& runner) { runner.start(clear_command().c_str(), 0, false); }

void prepare_restart() {
  // Through the one place that starts programs, not system(): the same
  // "/bin/sh" "-c", waited for, without the launcher (the unit is going down).
  zlb::os::process local(false);
  local.start(prepare_restart_command().c_str(), false);
}

}  // namespace zt::qnv::flatfs
