// The build's date, taken when this file is compiled.
#include "monitor/release.h"

namespace zt::qnv {

const char* build_date() { return __DATE__; }

}  // namespace zt::qnv
