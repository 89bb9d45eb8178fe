// Time-limited questions that commands ask the user through their shell.
// The time-out, in microseconds, applies to each key; false means no answer
// (time-out, no line editor, or a string grown past max_length).
#pragma once

#include <ostream>
#include <string>

namespace zlb::command {

class shell;

// Time-outs the system's commands use.
constexpr unsigned long YES_NO_TIMEOUT = 15000000;
constexpr unsigned long STRING_TIMEOUT = 30000000;

bool user_yes_no(std::ostream& out, shell& sh, unsigned long timeout, bool& value);
bool user_number(std::ostream& out, shell& sh, unsigned long timeout, int& value, int min, int max);
bool user_string(std::ostream& out, shell& sh, unsigned long timeout, std::string& value, bool echo,
                 int max_length);

// A yes/no question of the commands, pre-set as given: the answer, or no
// after writing "No response. " when none came in time.
bool user_confirms(std::ostream& out, shell& sh, bool preset);

}  // namespace zlb::command
