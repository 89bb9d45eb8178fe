// Hex text to and from byte strings for the stack's tests.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

#include "zlb/dnp3/bytes.h"

namespace zlb::dnp3::testing {

// "05 64 0a" (blanks optional) to bytes.
inline Bytes hex(std::string const& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(Bytes const& bytes) {
  std::string out;
  char two[4];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, out.empty() ? "%02x" : " %02x", b);
    out += two;
  }
  return out;
}

inline Bytes counting(int n, int first = 0) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(first + i));
  return out;
}

}  // namespace zlb::dnp3::testing
