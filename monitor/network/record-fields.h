// Reading the fields of a key=value settings record apart from its field
// table: numbers in decimal (text that is no number reads as 0), flags (any
// number but 0 is set) and IPv4 addresses in dotted form only, never names:
// nothing is looked up. The table's value kinds read them.
#pragma once

#include "monitor/network/interface-data.h"
#include "zlb/configs/field-table.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::record {

// A decimal number, held to the range of an int; 0 for text that is none.
inline int number(const char* text) { return zlb::configs::read_number(text); }

inline bool flag(const char* text) { return number(text) != 0; }

// A dotted address; anything else leaves the address not valid.
inline void address(const char* text, zlb::tcpip::address& out) {
  if (!zlb::configs::read_dotted(text, out)) out.invalidate();
}

}  // namespace zt::qnv::record
