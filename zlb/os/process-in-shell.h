// A command run interactively for a shell session: on a pseudo-terminal of
// its own, the session's keys forwarded to it, its output copied to the
// session, Ctrl-C forwarded as an interrupt when allowed, and the command
// stopped when the session ends.
#pragma once

#include <ostream>

namespace zlb::command {
class shell;
}

namespace zlb::os {

// Runs "/bin/sh" "-c" command as the leader of a new session on a new
// pseudo-terminal. False when no pseudo-terminal can be opened or no child
// made; true once the command has ended or been stopped.
bool process_in_shell(std::ostream& out, zlb::command::shell& session, char const* command,
                      bool allow_interrupt);

}  // namespace zlb::os
