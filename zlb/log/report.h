// The daemon's debug, warning and assertion reports: a line or two on
// standard output, after which the program goes on.
#pragma once

#include <string>

namespace zt {

// "Debug: \t" and the message, then "\t" file ":" line " " function "(...)".
void __zt_debug_msg(const char* msg, const char* file, unsigned line, const char* function);
void __zt_debug_msg(std::string const& msg, const char* file, unsigned line, const char* function);
// "Warning: " and the message; returns false. The place is not printed.
bool __zt_warning_failed(const char* msg);
bool __zt_warning_failed(std::string const& msg, const char* file, unsigned line, const char* function);
// "ASSERT FAILED: \t" file ":" line " " function "(...)"; returns false.
bool __zt_assert_failed(const char* file, unsigned line, const char* function);

}  // namespace zt

// Each is an expression, true when the condition holds; the code after it
// runs either way.
#define ZT_ASSERT(condition) \
  (static_cast<bool>(condition) ? true : ::zt::__zt_assert_failed(__FILE__, __LINE__, __func__))
#define ZT_WARNING(condition, message) \
  (static_cast<bool>(condition) ? true : ::zt::__zt_warning_failed((message), __FILE__, __LINE__, __func__))
#define ZT_DEBUG_MSG(message) ::zt::__zt_debug_msg((message), __FILE__, __LINE__, __func__)
