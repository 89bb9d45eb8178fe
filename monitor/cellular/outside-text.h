// Text from the module on its way to a log: printable ASCII as it is,
// anything else as \xNN.
#pragma once

#include <cstdio>
#include <string>

namespace zt::qnv::wls_3g {

inline std::string shown(std::string const& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace zt::qnv::wls_3g
