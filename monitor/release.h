// The release number of this build and the date it was built, for the
// banner and for what a save records of the build that wrote it.
#pragma once

namespace zt::qnv {

inline constexpr const char* RELEASE_NUMBER = "1.0.0";

// The compiler's date of the build, "Mmm dd yyyy".
const char* build_date();

}  // namespace zt::qnv
