// The yes/no, number and string questions.
#include "zlb/command/dialogues.h"

#include <cctype>
#include <string>

#include "zlb/command/shell.h"

namespace zlb::command {

namespace {
constexpr char BELL = 7;
constexpr char BACKSPACE = 8;

bool is_enter(int key) { return key == 10 || key == 13; }

// Erases the number shown: one backspace per character, at least one.
void erase_number(std::ostream& out, int value) {
  std::size_t const n = std::to_string(value).size();
  for (std::size_t i = 0; i < n; ++i) out << BACKSPACE;
}
}  // namespace

// The question's text shows the pre-set answer ("(y/N)"); the line shows only
// what the user types, the last y or n over the one before, so what is on
// the line is the answer Enter takes. Enter alone takes the pre-set answer.
bool user_yes_no(std::ostream& out, shell& sh, unsigned long timeout, bool& value) {
  out << std::flush;
  bool typed = false;
  for (;;) {
    int const key = sh.get_char(timeout);
    if (key < 0) {
      out << std::endl;
      return false;
    }
    if (is_enter(key)) {
      out << std::endl;
      return true;
    }
    if (key == 'y' || key == 'Y' || key == 'n' || key == 'N') {
      if (typed) out << BACKSPACE;
      out << static_cast<char>(key) << std::flush;
      typed = true;
      value = key == 'y' || key == 'Y';
    } else {
      out << BELL << std::flush;
    }
  }
}

bool user_confirms(std::ostream& out, shell& sh, bool preset) {
  bool yes = preset;
  if (user_yes_no(out, sh, YES_NO_TIMEOUT, yes)) return yes;
  out << "No response. ";
  return false;
}

bool user_number(std::ostream& out, shell& sh, unsigned long timeout, int& value, int min, int max) {
  out << value << std::flush;
  for (;;) {
    int const key = sh.get_char(timeout);
    if (key < 0) {
      out << std::endl;
      return false;
    }
    if (is_enter(key)) {
      out << std::endl;
      return true;
    }
    if (key == BACKSPACE) {
      erase_number(out, value);
      value /= 10;
      out << value << std::flush;
    } else if (key >= '0' && key <= '9') {
      // Wide enough that no typed digit can overflow it.
      long long const candidate = static_cast<long long>(value) * 10 + (key - '0');
      if (candidate >= min && candidate <= max) {
        erase_number(out, value);
        value = static_cast<int>(candidate);
        out << value << std::flush;
      } else {
        out << BELL << std::flush;
      }
    } else {
      out << BELL << '[' << std::hex << key << std::dec << ']' << std::flush;
    }
  }
}

bool user_string(std::ostream& out, shell& sh, unsigned long timeout, std::string& value, bool echo,
                 int max_length) {
  for (;;) {
    int const key = sh.get_char(timeout);
    if (key < 0) {
      out << std::endl;
      return false;
    }
    if (is_enter(key)) {
      out << std::endl;
      return true;
    }
    if (key == BACKSPACE) {
      if (echo && !value.empty()) {
        value.pop_back();
        out << BACKSPACE << std::flush;
      }
    } else if (std::isprint(key)) {
      value += static_cast<char>(key);
      if (echo) out << static_cast<char>(key) << std::flush;
      if (static_cast<long long>(value.size()) > max_length) return false;
    }
  }
}

}  // namespace zlb::command
