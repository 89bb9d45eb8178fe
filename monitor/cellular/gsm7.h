// The GSM 7-bit default alphabet with its extension table: septets to UTF-8
// for received messages, UTF-8 to septets for outgoing ones.
#pragma once

#include <string>
#include <vector>

namespace zt::qnv::GSM7 {

// Collects the UTF-8 text of a septet stream, one septet at a time; an
// escape (0x1B) selects the extension table for the next septet.
class GSM7ToUTF8Builder {
 public:
  void MapCharacter(unsigned char septet);
  // Moves the text out (a dangling escape becomes "?") and starts afresh.
  void GetUTF8(std::string& out);

 private:
  std::string text_;
  bool escape_ = false;
};

// Appends the septet(s) of one code point: false, with "?", when the
// alphabet has no such character.
bool MapUTF32ToGSM7(unsigned code_point, std::vector<unsigned char>& out);

// The septets of a UTF-8 text (invalid sequences become "?"), up to the end
// or a code point 0; true when every character mapped. name only labels the
// failure line.
bool MapUTF8ToGSM7(std::string const& name, char const* data, unsigned length, std::vector<unsigned char>& out);
bool MapUTF8ToGSM7(std::string const& name, std::string const& text, std::vector<unsigned char>& out);

// Appends a code point (up to U+10FFFF) as UTF-8.
void AppendUTF8(unsigned code_point, std::string& out);

}  // namespace zt::qnv::GSM7
