// The three calls of the flash file-system saver `flatfsd`, which keeps the
// configuration partition ("/etc/config") in flash. No result is examined.
#pragma once

namespace zt::qnv {

class process;

namespace flatfs {

// "/bin/flatfsd -s": run to its end through the runner, without time limit;
// afterwards the partition as it is now is what the next start finds.
void save(process& runner);
// "flatfsd -w" through the runner: the saved configuration is cleared, so
// that the next start begins from the defaults.
void clear(process& runner);
// "/bin/flatfsd -b", run here through the shell: makes the partition safe
// before a restart.
void prepare_restart();

}  // namespace flatfs
}  // namespace zt::qnv
