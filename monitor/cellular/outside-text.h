// Text from the module on its way to a log: the unit's one filter for text
// from outside (printable ASCII as it is, anything else as \xNN).
#pragma once

#include <string>

#include "zlb/log/outside-text.h"

namespace zt::qnv::wls_3g {

inline std::string shown(std::string const& text) { return log::outside_text(text); }

}  // namespace zt::qnv::wls_3g
