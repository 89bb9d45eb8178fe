// Making a child that its caller waits for itself, out of reach of the
// process manager's reaping (which takes only the children nobody waits for).
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace zlb::os {

// Starts "/bin/sh" "-c" command: standard streams on stdio_path (a terminal
// opened after POSIX_SPAWN_SETSID becomes the controlling terminal), every
// other descriptor closed, SIGQUIT, SIGINT and SIGCHLD at their defaults and
// no signal blocked. extra_flags may add POSIX_SPAWN_SETSID, or
// POSIX_SPAWN_SETPGROUP for a new process group. Returns 0 or the error.
int spawn_shell(char const* command, char const* stdio_path, short extra_flags, pid_t& pid);

// spawn_shell with the pid listed as waited for before the manager can see
// the child.
int spawn_waited_shell(char const* command, char const* stdio_path, short extra_flags, pid_t& pid);

// Takes the pid off the list once the caller has reaped the child (or given
// it up), and has the manager look again at children that ended meanwhile.
void unlist_waited(pid_t pid);

}  // namespace zlb::os
