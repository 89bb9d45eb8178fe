// Masking the values of the AT commands that carry secrets.
#include "monitor/cellular/at-secrets.h"

#include <cctype>
#include <cstddef>

namespace zt::qnv::wls_3g {

namespace {

// Names as they follow "AT" or ";", with their "=".
char const* const secret_commands[] = {"+CPIN=", "+CPWD=", "+CLCK=", "+CGAUTH=", "$QCPDPP="};

bool starts_with_nocase(std::string const& s, std::size_t at, char const* name) {
  for (std::size_t i = 0; name[i] != '\0'; ++i) {
    if (at + i >= s.size()) return false;
    if (std::toupper(static_cast<unsigned char>(s[at + i])) != name[i]) return false;
  }
  return true;
}

// The length of the secret name at, 0 when none starts there.
std::size_t secret_name(std::string const& s, std::size_t at) {
  for (char const* name : secret_commands) {
    if (starts_with_nocase(s, at, name)) {
      std::size_t n = 0;
      while (name[n] != '\0') ++n;
      return n;
    }
  }
  return 0;
}

}  // namespace

std::string masked_secrets(std::string const& line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  // Items begin at the line's start (after "AT") and after each ";" outside quotes.
  bool item_start = true;
  bool quoted = false;
  while (i < line.size()) {
    if (item_start) {
      item_start = false;
      std::size_t at = i;
      if (at == 0 && starts_with_nocase(line, 0, "AT")) at = 2;
      while (at < line.size() && line[at] == ' ') ++at;
      if (std::size_t n = secret_name(line, at)) {
        out.append(line, i, at + n - i);
        out += "****";
        // The value runs to the end of the item: a ";" outside quotes.
        i = at + n;
        bool q = false;
        while (i < line.size() && (q || line[i] != ';')) {
          if (line[i] == '"') q = !q;
          ++i;
        }
        continue;
      }
    }
    char c = line[i++];
    out += c;
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) item_start = true;
  }
  return out;
}

}  // namespace zt::qnv::wls_3g
