// Making a child that its caller waits for itself, out of reach of the
// process manager's reaping (which takes only the children nobody waits for).
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace zlb::os {

// posix_spawn of path, the pid listed as waited for before the manager can
// see the child. Returns posix_spawn's result.
int spawn_waited(pid_t& pid, char const* path, const posix_spawn_file_actions_t* files,
                 const posix_spawnattr_t* attr, char* const argv[]);

// Takes the pid off the list once the caller has reaped the child (or given
// it up), and has the manager look again at children that ended meanwhile.
void unlist_waited(pid_t pid);

}  // namespace zlb::os
