// The line editor: key handling, echo, the history ring and the command "h".
#include "zlb/command/line-editor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zlb/command/kept-commands.h"
#include "zlb/command/shell.h"

namespace zlb::command {

namespace {
constexpr int BATCH = 256;
constexpr unsigned char CTRL_C = 3;
constexpr unsigned char BACKSPACE = 8;
constexpr char BLANK = ' ';

// Key codes after the prefix (PC scan codes, as the filter makes them).
constexpr unsigned char KEY_HOME = 71;
constexpr unsigned char KEY_UP = 72;
constexpr unsigned char KEY_LEFT = 75;
constexpr unsigned char KEY_RIGHT = 77;
constexpr unsigned char KEY_END = 79;
constexpr unsigned char KEY_DOWN = 80;
constexpr unsigned char KEY_INSERT = 82;
constexpr unsigned char KEY_DELETE = 83;

void write_text(std::ostream& out, char const* from, int n) {
  if (n > 0) out.write(from, n);
}

}  // namespace

// The input is borrowed: the destructor frees the filter and the buffers but not in, so in has to
// outlive the editor.
line_editor::line_editor(terminal::in& in, int line_size, int history_lines) : line_editor(line_size, history_lines) {
  in_ = &in;
}

// The minimums keep the arithmetic below valid: two characters leave room for one key and the
// terminating zero, and one ring line keeps lines_[0] and every modulo by history_lines_ defined.
line_editor::line_editor(int line_size, int history_lines)
    : in_(nullptr),
      filter_(new terminal::VT100),
      line_size_(std::max(line_size, 2)),
      history_lines_(std::max(history_lines, 1)) {
  // The trailing () zeroes the block, so a slot that was never used reads as an empty line.
  storage_ = new char[static_cast<std::size_t>(line_size_) * history_lines_]();
  lines_ = new char*[history_lines_];
  for (int i = 0; i < history_lines_; ++i) lines_[i] = storage_ + static_cast<std::size_t>(i) * line_size_;
  current_ = lines_[0];
}

line_editor::~line_editor() {
  delete[] lines_;
  delete[] storage_;
  delete filter_;
}

// cursor_ and length_ stay as they are, because the copy has the same text. current_ may move, so
// callers run this before they work out addresses from it.
void line_editor::edit_line() {
  if (shown_slot_ == edit_slot_) return;
  std::memcpy(lines_[edit_slot_], lines_[shown_slot_], static_cast<std::size_t>(line_size_));
  shown_slot_ = edit_slot_;
  current_ = lines_[edit_slot_];
}

void line_editor::backup(std::ostream& out) {
  for (int i = cursor_; i < length_; ++i) out << '\b';
  out.flush();
}

// Writing the tail first brings the screen cursor to the end, from where each character is wiped
// backwards. The text and length_ stay, but cursor_ is left at the end.
void line_editor::hide(std::ostream& out) {
  write_text(out, current_ + cursor_, length_ - cursor_);
  cursor_ = length_;
  for (int i = 0; i < length_; ++i) out << '\b' << BLANK << '\b';
  out.flush();
}

void line_editor::show(std::ostream& out) {
  write_text(out, current_, length_);
  out.flush();
  backup(out);
}

void line_editor::clear_line(std::ostream& out) {
  edit_line();
  hide(out);
  cursor_ = length_ = 0;
  current_[0] = 0;
  show(out);
}

// hide has to come first, as it wipes by the old text and length. The edit slot is not touched, so
// an unfinished line comes back with the Down key unless a recalled entry was edited meanwhile.
void line_editor::show_slot(std::ostream& out, int slot) {
  hide(out);
  shown_slot_ = slot;
  current_ = lines_[slot];
  length_ = cursor_ = static_cast<int>(std::strlen(current_));
  show(out);
}

void line_editor::backspace(std::ostream& out) {
  if (cursor_ == 0) return;
  edit_line();
  // The count includes the terminating zero. With "abcd" and the cursor at 2, three bytes move to
  // give "acd"; the blank written below covers the old last character on the screen.
  std::memmove(current_ + cursor_ - 1, current_ + cursor_, static_cast<std::size_t>(length_ - cursor_ + 1));
  --cursor_;
  --length_;
  out << '\b';
  write_text(out, current_ + cursor_, length_ - cursor_);
  out << BLANK << '\b';
  out.flush();
  backup(out);
}

void line_editor::type(std::ostream& out, char c) {
  int const full = line_size_ - 1;
  // A full line still accepts overwriting before its end, since that does not lengthen it;
  // inserting is refused.
  if (cursor_ >= full || (insert_mode_ && length_ >= full)) return;
  edit_line();
  if (insert_mode_ && cursor_ < length_) {
    ++length_;
    // The terminating zero moves with the text.
    std::memmove(current_ + cursor_ + 1, current_ + cursor_, static_cast<std::size_t>(length_ - cursor_));
    // The old character is still at the cursor here, so "abd" with c typed at 2 first shows as
    // "abdd"; after backup, the c echoed below overwrites the first d.
    write_text(out, current_ + cursor_, length_ - cursor_);
    out.flush();
    backup(out);
  }
  current_[cursor_] = c;
  if (cursor_ >= length_) {
    length_ = cursor_ + 1;
    current_[length_] = 0;
  }
  ++cursor_;
  out << c;
  out.flush();
}

void line_editor::key(std::ostream& out, unsigned char code) {
  switch (code) {
    case KEY_HOME:
      for (int i = 0; i < cursor_; ++i) out << '\b';
      out.flush();
      cursor_ = 0;
      break;
    case KEY_UP: {
      // Going back stops before wrapping onto the edit slot: with 4 lines and edit slot 0, Up
      // visits 3, 2, 1 and then does nothing.
      int const back = (shown_slot_ + history_lines_ - 1) % history_lines_;
      if (back != edit_slot_) show_slot(out, back);
      break;
    }
    case KEY_DOWN:
      if (shown_slot_ != edit_slot_) show_slot(out, (shown_slot_ + 1) % history_lines_);
      break;
    case KEY_LEFT:
      if (cursor_ > 0) {
        --cursor_;
        out << '\b';
        out.flush();
      }
      break;
    case KEY_RIGHT:
      if (cursor_ < length_) {
        out << current_[cursor_];
        out.flush();
        ++cursor_;
      }
      break;
    case KEY_END:
      write_text(out, current_ + cursor_, length_ - cursor_);
      out.flush();
      cursor_ = length_;
      break;
    case KEY_INSERT: insert_mode_ = !insert_mode_; break;
    case KEY_DELETE:
      if (cursor_ < length_) {
        edit_line();
        std::memmove(current_ + cursor_, current_ + cursor_ + 1, static_cast<std::size_t>(length_ - cursor_));
        --length_;
        write_text(out, current_ + cursor_, length_ - cursor_);
        out << BLANK << '\b';
        out.flush();
        backup(out);
      }
      break;
    default: break;  // function keys and the rest
  }
}

int line_editor::slot_of_age(int age) const {
  // The remainder of a negative number is negative in C++, hence the second step: with 5 lines,
  // edit slot 1 and age 3, -2 becomes slot 3.
  return ((edit_slot_ - age) % history_lines_ + history_lines_) % history_lines_;
}

// Needs edit_line to have run, or it would overwrite a history entry. With 5 lines and count_ 10,
// numbers 7 to 10 are accepted, 7 being age 4. Any other number leaves the typed text alone.
void line_editor::recall(int number) {
  // Only the entries still in the ring: the last history_lines - 1.
  if (number < 1 || number > count_ || number < count_ + 2 - history_lines_) return;
  char const* entry = lines_[slot_of_age(count_ + 1 - number)];
  std::memmove(current_, entry, static_cast<std::size_t>(line_size_));
  current_[line_size_ - 1] = 0;
  length_ = static_cast<int>(std::strlen(current_));
  cursor_ = length_;
}

void line_editor::enter(std::ostream& out, char*& line) {
  out << std::endl;
  edit_line();
  // Set before recall, which rewrites this same buffer, so the caller gets the recalled text and
  // the history stores that instead of the "!" line. The digits may stand anywhere after the "!".
  line = current_;
  if (current_[0] == '!') {
    char const* digit = std::strpbrk(current_, "0123456789");
    if (digit != nullptr) recall(std::atoi(digit));
  }
  // An empty line is returned to the caller but takes neither a slot nor a number.
  if (length_ == 0) return;
  edit_slot_ = (edit_slot_ + 1) % history_lines_;
  // Once the ring is full, this drops the oldest entry.
  lines_[edit_slot_][0] = 0;
  current_ = lines_[edit_slot_];
  shown_slot_ = edit_slot_;
  ++count_;
  cursor_ = length_ = 0;
}

bool line_editor::read(std::ostream& out, char*& line) {
  if (in_ == nullptr) return false;
  // Kept outside the loop because a prefix can end one batch and its key code start the next.
  bool key_prefix = false;
  unsigned char raw[BATCH];
  unsigned char keys[BATCH];
  for (;;) {
    int got;
    try {
      got = in_->read(raw, BATCH);
    } catch (zlb::os::pipe::errors e) {
      if (e != zlb::os::pipe::interrupted) return false;
      clear_line(out);
      continue;
    }
    int left = got;
    while (left > 0) {
      int n = BATCH;
      // The filter reports Ctrl-D; what it translated in the same pass goes.
      if (!filter_->Filter(raw + (got - left), left, keys, n)) return false;
      for (int i = 0; i < n; ++i) {
        unsigned char const c = keys[i];
        // Tested before anything else, since key codes are also ordinary characters: 75 is Left
        // after a prefix but the letter K without one.
        if (key_prefix) {
          key_prefix = false;
          key(out, c);
        } else if (c == terminal::KEY_PREFIX) {
          key_prefix = true;
        } else if (c == '\n' || c == '\r') {
          enter(out, line);
          return true;  // the rest of the batch is dropped
        } else if (c == CTRL_C) {
          clear_line(out);
        } else if (c == BACKSPACE) {
          backspace(out);
        } else {
          type(out, static_cast<char>(c));
        }
      }
    }
  }
}

int line_editor::get_char(unsigned long timeout) { return in_ ? in_->get_char(timeout) : -1; }

int line_editor::check_char() { return in_ ? in_->check_char() : -1; }

void line_editor::flush() {
  if (in_) in_->flush();
}

void line_editor::terminate() {
  if (in_) in_->terminate();
}

bool line_editor::terminated() { return in_ != nullptr && in_->terminated(); }

void line_editor::show_history(std::ostream& out) {
  for (int i = 1; i < history_lines_; ++i) {
    // Ages run from the oldest down to 1, and the numbers printed are those recall accepts. With 5
    // lines and count_ 2, ages 4 and 3 are skipped and entries 1 and 2 are listed.
    int const age = history_lines_ - i;
    if (age > count_) continue;
    out << (count_ + 1 - age) << ' ' << lines_[slot_of_age(age)] << std::endl;
  }
}

bool line_editor::insert_history_cmd(shell& sh, std::string const& path) {
  // The first one inserted serves every session of the tree for the
  // program's life.
  return insert_kept<history_cmd>(sh, path.c_str());
}

// The handler is bound to this object's address, and the destructor deletes it.
history_cmd::history_cmd() : command_(new item_handler<history_cmd>("h", *this, &history_cmd::cmd, nullptr)) {}

history_cmd::~history_cmd() { delete command_; }

// The history comes from the shell passed in, not from this object, so one holder can serve many
// sessions.
void history_cmd::cmd(std::ostream&, shell& sh, int, char**) { sh.show_history(); }

}  // namespace zlb::command
