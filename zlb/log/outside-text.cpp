// The filter for outside text.
#include "zlb/log/outside-text.h"

namespace zt::qnv::log {

// Copies the text octet by octet and spells out the unprintable ones: 0x1b becomes the four
// characters \x1b, high digit first.
std::string outside_text(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A negative char would give a negative index into digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7e) {
      out += ch;
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }
  return out;
}

}  // namespace zt::qnv::log
