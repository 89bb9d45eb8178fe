// The line editor of an interactive shell: keys from the session's terminal
// input through the VT100 filter, a cursor within the line, echo with
// backspaces and blanks only, and a ring of the last lines for recall.
#pragma once

#include <ostream>
#include <string>

#include "zlb/command/item-handler.h"
#include "zlb/command/terminal-in.h"
#include "zlb/command/vt100.h"

namespace zlb::command {

class shell;

class line_editor {
 public:
  // line_size includes the terminating zero; the ring holds history_lines
  // lines, one of which is the line being typed.
  line_editor(terminal::in& in, int line_size, int history_lines);
  // Without terminal input: read fails at once, keys are -1.
  line_editor(int line_size, int history_lines);
  virtual ~line_editor();
  line_editor(line_editor const&) = delete;
  line_editor& operator=(line_editor const&) = delete;

  // One line, echoed to out; false when the input has ended (Ctrl-D, the
  // terminal input terminated, a pipe error other than an interrupt). The
  // text stays valid until its slot is reused history_lines lines later.
  bool read(std::ostream& out, char*& line);

  // Raw keys of the terminal input, not filtered.
  int get_char(unsigned long timeout);
  int check_char();
  void flush();
  void terminate();
  // Whether the terminal input has been terminated; false without one.
  bool terminated();

  // The entries still recallable, oldest first, each as its number, a
  // blank and its text.
  void show_history(std::ostream& out);
  // Puts the command "h" into path of the shell tree; false when one is
  // there already (or the directory refuses it). The first one inserted
  // serves every shell sharing the tree, and stays for the program's life.
  bool insert_history_cmd(shell& sh, std::string const& path);

 private:
  // Makes the shown line the one being edited, copying a recalled entry
  // into the edit slot so that history entries are never changed.
  void edit_line();
  // Moves the screen cursor back from the end of the line to the cursor.
  void backup(std::ostream& out);
  // Wipes the line from the screen.
  void hide(std::ostream& out);
  // Writes the whole line and puts the screen cursor back at the cursor.
  void show(std::ostream& out);
  void clear_line(std::ostream& out);
  void show_slot(std::ostream& out, int slot);
  void key(std::ostream& out, unsigned char code);
  void type(std::ostream& out, char c);
  void backspace(std::ostream& out);
  // Ends the line (Enter): recall by number, then into the history.
  void enter(std::ostream& out, char*& line);
  // Copies entry number over the line being typed, when still in the ring.
  void recall(int number);
  // The slot of the entry entered age lines ago (1 is the newest).
  int slot_of_age(int age) const;

  terminal::in* in_;
  terminal::VT100* filter_;
  int line_size_;
  int history_lines_;
  int cursor_ = 0;
  int length_ = 0;
  int edit_slot_ = 0;
  int shown_slot_ = 0;
  int count_ = 0;
  bool insert_mode_ = true;
  char* current_;
  char** lines_;
  char* storage_;
};

// The holder of the command "h", which lists the history of the shell that
// runs it.
class history_cmd {
 public:
  history_cmd();
  virtual ~history_cmd();
  history_cmd(history_cmd const&) = delete;
  history_cmd& operator=(history_cmd const&) = delete;

  void cmd(std::ostream& out, shell& sh, int argc, char** argv);
  item& command() { return *command_; }

 private:
  item_handler<history_cmd>* command_;
};

}  // namespace zlb::command
