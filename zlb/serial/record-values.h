// The values of the handlers' one-letter records, read so that no record
// text can give a size below zero or make the event loop wait for a name.
#pragma once

#include "zlb/tcpip/address.h"

namespace zlb::serial {

// Decimal digits after optional blanks: 0 without any, at most INT_MAX.
int record_unsigned(char const* text);
// As record_unsigned, with an optional sign; within INT_MIN..INT_MAX.
int record_signed(char const* text);
// Anything but 0 is on.
inline bool record_flag(char const* text) { return record_unsigned(text) != 0; }
// A local address: dotted text, or a name from the name cache (never looked
// up here), with an optional ":port". An empty text, or a name not in the
// cache, gives the any-address; the port stays unless one is given.
void record_local_address(char const* text, zlb::tcpip::address& out);

}  // namespace zlb::serial
