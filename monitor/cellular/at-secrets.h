// AT command lines as the debug log may show them: the value of every
// command that carries a PIN or a password is masked, in what the unit
// writes and in the module's echo of it.
#pragma once

#include <string>

namespace zt::qnv::wls_3g {

// The line with each secret-carrying item's value ("+CPIN=", "+CPWD=",
// "+CLCK=", "+CGAUTH=", "$QCPDPP=", in any case, also after ";") replaced
// by "****"; every other item as it is.
std::string masked_secrets(std::string const& line);

}  // namespace zt::qnv::wls_3g
