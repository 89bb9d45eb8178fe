// The unit's own processes, as the daemon finds its outside programs by their
// command lines. On the unit, and where the unit runs in a PID namespace of its
// own (whose first process was started with the unit's root), these are all
// the processes of "/proc". Where the unit runs on a host without one (a test
// fixture under a root of its own), they are the processes started with the
// unit's root in their environment ($ZT_ROOT, which every program the unit or
// its test starts inherits): another unit's or another test's programs, even
// of the same name, are never the unit's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zt::platform {

struct unit_process {
  int pid = 0;
  // The arguments joined by blanks.
  std::string command_line;
};

// The unit's processes in the order of "/proc"; processes with an empty
// command line (kernel threads, zombies) are left out. False when "/proc"
// cannot be read (errno says why).
bool list_unit_processes(std::vector<unit_process>& out);

// True when the command line's leading words are those of command: the line
// is command, or begins with it followed by a blank. "/dev/ttyS1" is not a
// leading word of "/dev/ttyS10"; an empty command matches nothing.
bool leading_words_match(std::string_view command_line, std::string_view command);

// How the /proc files are read. A command line's arguments, each ended by a
// NUL ("/proc/<pid>/cmdline"), as one text with blanks between them.
std::string command_line_text(std::string_view raw);
// True when one of the NUL-separated entries of an environment
// ("/proc/<pid>/environ") is entry ("ZT_ROOT=/some/root").
bool environment_holds(std::string_view environment, std::string_view entry);

// The pid of the first of the unit's processes whose command line begins
// with the words of command; 0 when none does, -1 when "/proc" cannot be read
// (errno says why).
int find_unit_process(std::string_view command);

// Waits until the process has ended (a zombie has ended), for at most limit
// of the host's own time: a process sent SIGKILL ends as soon as the kernel
// next runs it, which no clock of the unit's can hasten, so callers that go
// on as if it were gone wait for it here. True when it has ended (or never
// was); false when it still runs at the limit.
bool wait_for_process_end(int pid, std::chrono::milliseconds limit);

}  // namespace zt::platform
