// The line reader: printable characters, Backspace, Enter, Ctrl-C.
#include "zlb/command/line-editor.h"

#include <algorithm>
#include <cctype>

namespace zlb::command {

namespace {
constexpr int BATCH = 256;
constexpr unsigned char CTRL_C = 3;
constexpr unsigned char BACKSPACE = 8;
}  // namespace

line_editor::line_editor(terminal::in& in, int line_size, int)
    : in_(&in), line_size_(std::max(line_size, 1)), line_(new char[line_size_]()) {}

line_editor::line_editor(int line_size, int)
    : in_(nullptr), line_size_(std::max(line_size, 1)), line_(new char[line_size_]()) {}

line_editor::~line_editor() { delete[] line_; }

void line_editor::wipe(std::ostream& out) {
  for (int i = 0; i < length_; ++i) out << '\b' << ' ' << '\b';
  out.flush();
  length_ = 0;
  line_[0] = 0;
}

bool line_editor::read(std::ostream& out, char*& line) {
  if (in_ == nullptr) return false;
  length_ = 0;
  line_[0] = 0;
  bool key_prefix = false;
  unsigned char raw[BATCH];
  unsigned char keys[BATCH];
  for (;;) {
    int got;
    try {
      got = in_->read(raw, BATCH);
    } catch (zlb::os::pipe::errors e) {
      if (e != zlb::os::pipe::interrupted) return false;
      wipe(out);
      continue;
    }
    if (got <= 0) continue;
    int left = got;
    while (left > 0) {
      int n = BATCH;
      if (!filter_.Filter(raw + (got - left), left, keys, n)) return false;
      for (int i = 0; i < n; ++i) {
        unsigned char const c = keys[i];
        if (key_prefix) {
          key_prefix = false;  // cursor and editing keys: not handled here
          continue;
        }
        if (c == terminal::KEY_PREFIX) {
          key_prefix = true;
        } else if (c == '\n' || c == '\r') {
          out << std::endl;
          line = line_;
          return true;  // the rest of the batch is dropped
        } else if (c == CTRL_C) {
          wipe(out);
        } else if (c == BACKSPACE) {
          if (length_ > 0) {
            line_[--length_] = 0;
            out << '\b' << ' ' << '\b' << std::flush;
          }
        } else if (std::isprint(c) && length_ < line_size_ - 1) {
          line_[length_++] = static_cast<char>(c);
          line_[length_] = 0;
          out << static_cast<char>(c) << std::flush;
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

void line_editor::show_history(std::ostream&) {}

bool line_editor::insert_history_cmd(shell&, std::string const&) { return false; }

}  // namespace zlb::command
