// Ethernet addresses as the settings hold them: checked with the C
// library's reader and kept in one canonical form, the only form that
// reaches a command line.
#pragma once

#include <string>

namespace zt::qnv::services {

// True when the text reads as an Ethernet address (six hexadecimal bytes
// joined by colons); the text is then rewritten as six two-digit lower-case
// bytes joined by colons ("00:1a:2b:3c:4d:5e"). False leaves it as it was.
bool validate_mac_address(std::string& text);

// Whether the text is already in that canonical form.
bool is_canonical_mac_address(const std::string& text);

}  // namespace zt::qnv::services
