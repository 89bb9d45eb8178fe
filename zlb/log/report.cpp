// The daemon's reports share the library's output format.
#include "zlb/log/report.h"

#include "zlb/dump/report.h"

namespace zt {

// Each function passes its arguments on to the library's counterpart, which builds the text and
// writes it, and the warnings and assertions hand its result back.
void __zt_debug_msg(const char* msg, const char* file, unsigned line, const char* function) {
  zlb::__zlb_debug_msg(msg, file, line, function);
}

void __zt_debug_msg(std::string const& msg, const char* file, unsigned line, const char* function) {
  zlb::__zlb_debug_msg(msg, file, line, function);
}

bool __zt_warning_failed(const char* msg) { return zlb::__zlb_warning_failed(msg); }

// Takes the place because ZT_WARNING passes it, and drops it, as the library's warning takes only
// a message.
bool __zt_warning_failed(std::string const& msg, const char*, unsigned, const char*) {
  return zlb::__zlb_warning_failed(msg);
}

bool __zt_assert_failed(const char* file, unsigned line, const char* function) {
  return zlb::__zlb_assert_failed(file, line, function);
}

}  // namespace zt
