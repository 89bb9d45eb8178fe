// Quoting values for command lines.
#include "monitor/shell-escape.h"

#include "zlb/os/error.h"

namespace zt::qnv {

namespace {

// Text made only of plain characters passes unchanged and other text is wrapped in single quotes,
// but a control character anywhere raises an error first.
bool plain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '-': case '_':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool has_control_characters(std::string_view text) {
  for (char c : text) {
    // Where char is signed, UTF-8 bytes are negative and would pass for values below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string EscapeShellCharacters(std::string_view text) {
  if (has_control_characters(text))
    throw zlb::os::error("EscapeShellCharacters", "control character in a value for the shell");
  bool quote = text.empty();
  for (char c : text) quote = quote || !plain(c);
  if (!quote) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote closes, an escaped one follows and
    // a new one opens: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string EscapeShellCharacters(char const* text) {
  return EscapeShellCharacters(std::string_view(text ? text : ""));
}

}  // namespace zt::qnv
