// The web vocabulary of one packet match (firewall entries, policy and QoS
// routes): the get and set keys of its criteria, and the texts of addresses
// with prefixes and of port ranges. The callers hold their list's lock.
#pragma once

#include "monitor/network/firewall-match.h"
#include "zlb/tcpip/address.h"
#include "zlb/web/request.h"

namespace zt::qnv::web {

// argv[0] is the key; answers through the request and returns true.
bool firewall_match_get_handler(firewall::packet_match& match, zlb::web::request& request, int argc,
                                char const** argv);
// argv[0] the key, argv[1] the value, argv[2] the "enable" flag; "0" when
// changed, "-10" for an unknown key, "-25" for fewer than three arguments.
// Returns true.
bool firewall_match_set_handler(firewall::packet_match& match, zlb::web::request& request, int argc,
                                char const** argv);

// "A.B.C.D", "A.B.C.D/N" or "A.B.C.D/M.M.M.M": the address (masked when a
// prefix is given) and the prefix (-1: none). A bare '/' keeps the prefix
// as it was; an empty address part gives no address. An address or dotted
// mask that does not parse is refused: false, both left as they were. The
// text is given back unchanged.
bool parse_ip_mask(char* text, zlb::tcpip::address& address, int& prefix);
// "P", "L-H" or "L:H"; without a digit both are -1, without a high part it
// is -1. The separator is overwritten with a NUL.
void parse_port_range(char* text, int& low, int& high);
// "%d" of low when high is -1, else "%d-%d"; out holds at least 24 bytes.
void format_port_range(char* out, int low, int high);

}  // namespace zt::qnv::web
