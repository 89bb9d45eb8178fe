// The checks of what the network pages type where another program or a
// peer would read it: an address field, a MAC address for the DHCP
// server's file, a poll's remote end for the link tester's sockets and log.
#pragma once

#include <string>

#include "zlb/tcpip/address.h"

namespace zt::qnv::web {

// An address field of a page: a dotted address is taken into out (its port
// kept); an empty text, or blanks only, clears out (no address); anything
// else is refused (false) and out stays as it was, so that a typing slip
// is never stored as 0.0.0.0. Nothing is looked up.
bool page_address(char const* text, zlb::tcpip::address& out);

// Six hex pairs, each followed by ':' or '-' but the last, nothing else:
// true and "xx:xx:xx:xx:xx:xx" in lower case in out; false otherwise.
bool canonical_mac(const char* text, std::string& out);

// A dotted address or a host name (letters, digits, '-', '.'), with a
// decimal ":port" after it.
bool valid_poll_address(char const* text);

// Whether the text holds a control character (below 0x20, or DEL).
bool has_control_characters(char const* text);

}  // namespace zt::qnv::web
