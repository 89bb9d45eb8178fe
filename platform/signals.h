// Signals to the unit's init (process 1) and to every process of the unit
// (kill(-1, ...)), which the upgrade program sends before it writes the
// flash.
//
// Each is recorded under the root ("signal init TSTP", "signal all TERM",
// platform/host-record.h). It is sent only where the unit runs in
// namespaces of its own ($ZT_UNIT_NAMESPACE=1) and in a PID namespace that
// is not the host's initial one: there process 1 and "every process" are the
// unit's. Anywhere else the host's processes are never signalled.
#pragma once

namespace zt::platform {

// 0 when sent (or only recorded), -1 with errno set when kill failed.
int signal_init(int sig);
int signal_all(int sig);

// True when the unit has a PID namespace of its own, as above.
bool unit_owns_processes();

}  // namespace zt::platform
