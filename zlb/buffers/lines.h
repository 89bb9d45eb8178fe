// Lines taken off the front of a buffer of received text, for the readers of
// programs' output, drivers' status files and peers' answers.
#pragma once

#include <string>

namespace zt::qnv {

// Takes one line (ended by "\n", "\r", "\r\n" or "\n\r") off the front of
// buffer; false when no line end is there yet.
bool read_line(std::string& buffer, std::string& line);
// As read_line; at the end of input a last unterminated line is taken too.
bool read_line_until_eof(bool at_eof, std::string& buffer, std::string& line);

}  // namespace zt::qnv
