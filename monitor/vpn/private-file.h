// Owner-only files of the VPN managers: configurations, credentials, keys.
#pragma once

#include <string>

namespace zt::qnv::vpn {

// A unit file created or truncated owner-only (0600) holding the text;
// false on any failure.
bool write_private_file(const std::string& unit, const std::string& text);

}  // namespace zt::qnv::vpn
