// Values placed inside command lines for the system shell: each one becomes
// exactly one shell word and never adds shell syntax.
#pragma once

#include <string>
#include <string_view>

namespace zt::qnv {

// The text as one shell word: unchanged when it holds only letters, digits
// and @%+=:,./-_ ; otherwise in single quotes, an embedded quote written as
// '\'' (the empty text gives ''). A control character (newline, tab, any
// other below 0x20, DEL) cannot be made safe for every reader of a command
// line and is refused: throws zlb::os::error ("EscapeShellCharacters", ...).
std::string EscapeShellCharacters(std::string_view text);
std::string EscapeShellCharacters(char const* text);

// True when the text holds a control character (below 0x20, or DEL).
bool has_control_characters(std::string_view text);

}  // namespace zt::qnv
