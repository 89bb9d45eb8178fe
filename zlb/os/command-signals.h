// The signal dispositions while outside commands run: SIGINT and SIGQUIT
// ignored (as system() does) and SIGCHLD at its default, so that a child can
// be waited for although the daemon lets its children be reaped
// automatically. Several threads may run commands at once: the first one in
// saves the dispositions and the last one out restores them, so that no run
// restores over another's and loses its child to the automatic reaping.
#pragma once

namespace zlb::os {

// Holds the command-time dispositions for its life.
class command_signals {
 public:
  command_signals();
  ~command_signals();
  command_signals(const command_signals&) = delete;
  command_signals& operator=(const command_signals&) = delete;
};

// Makes handler the SIGCHLD disposition: at once, or, while commands run,
// the one that the last of them restores.
void install_sigchld_handler(void (*handler)(int));

}  // namespace zlb::os
