// The line reader of an interactive shell: reads the session's terminal
// input through the VT100 filter and returns one typed line at a time.
// This reader takes printable characters, Backspace and Enter only; cursor
// keys and history come with the full editor, which keeps this interface.
#pragma once

#include <ostream>
#include <string>

#include "zlb/command/terminal-in.h"
#include "zlb/command/vt100.h"

namespace zlb::command {

class shell;

class line_editor {
 public:
  // line_size includes the terminating zero.
  line_editor(terminal::in& in, int line_size, int history_lines);
  // Without terminal input: read fails at once, keys are -1.
  line_editor(int line_size, int history_lines);
  virtual ~line_editor();
  line_editor(line_editor const&) = delete;
  line_editor& operator=(line_editor const&) = delete;

  // One line, echoed to out; false when the input has ended (Ctrl-D, the
  // terminal input terminated, a pipe error other than an interrupt).
  bool read(std::ostream& out, char*& line);

  // Raw keys of the terminal input, not filtered.
  int get_char(unsigned long timeout);
  int check_char();
  void flush();
  void terminate();
  // Whether the terminal input has been terminated; false without one.
  bool terminated();

  void show_history(std::ostream& out);
  // Puts the history command into the shell tree; false when one is there
  // already. This reader keeps no history, so it offers no command.
  bool insert_history_cmd(shell& sh, std::string const& path);

 private:
  void wipe(std::ostream& out);

  terminal::in* in_;
  terminal::VT100 filter_;
  int line_size_;
  int length_ = 0;
  char* line_;
};

}  // namespace zlb::command
