// Reading the fields of a key=value settings record: numbers in decimal
// (text that is no number reads as 0), flags (any number but 0 is set) and
// IPv4 addresses in dotted form only, never names: nothing is looked up.
#pragma once

#include <climits>
#include <cstdlib>

#include "monitor/network/interface-data.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::record {

// A decimal number, held to the range of an int; 0 for text that is none.
inline int number(const char* text) {
  if (text == nullptr) return 0;
  long v = std::strtol(text, nullptr, 10);
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

inline bool flag(const char* text) { return number(text) != 0; }

// A dotted address; anything else leaves the address not valid.
inline void address(const char* text, zlb::tcpip::address& out) {
  if (!interface::parse_dotted(text, out)) out.invalidate();
}

}  // namespace zt::qnv::record
