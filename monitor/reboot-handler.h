// The one clean way the daemon restarts the unit: the shell's reboot
// command, the thread watchdog and the power functions all come here.
#pragma once

// Makes the flash file system safe ("/bin/flatfsd -b", whatever its
// result), waits 10 s and restarts the unit; returns only when the restart
// did not happen.
void reboot_handler();
