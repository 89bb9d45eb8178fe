// Bytes written as hex text in the protocol tests ("05 64 05 C0"), and back.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

namespace zlb::serial::testing {

// Pairs of hex digits; blanks between them are ignored.
inline std::string hex(std::string const& text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

// Upper-case pairs separated by blanks.
inline std::string to_hex(std::string const& bytes) {
  std::string out;
  char pair[4];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, out.empty() ? "%02X" : " %02X", b);
    out += pair;
  }
  return out;
}

}  // namespace zlb::serial::testing
