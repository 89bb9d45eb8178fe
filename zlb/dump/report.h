// The library's debug, warning and assertion reports: a line or two on
// standard output, after which the program goes on.
#pragma once

#include <string>

namespace zlb {

// "Debug: \t" and the message, then "\t" file ":" line " " function "(...)".
void __zlb_debug_msg(char const* message, char const* file, unsigned int line, char const* function);
void __zlb_debug_msg(std::string const& message, char const* file, unsigned int line, char const* function);
// "Warning: " and the message; returns false.
bool __zlb_warning_failed(char const* message);
bool __zlb_warning_failed(std::string const& message);
// "ASSERT FAILED: \t" file ":" line " " function "(...)"; returns false.
bool __zlb_assert_failed(char const* file, unsigned int line, char const* function);

}  // namespace zlb

// Each is an expression, true when the condition holds; the code after it
// runs either way.
#define ZLB_ASSERT(condition) \
  (static_cast<bool>(condition) ? true : ::zlb::__zlb_assert_failed(__FILE__, __LINE__, __func__))
#define ZLB_WARNING(condition, message) \
  (static_cast<bool>(condition) ? true : ::zlb::__zlb_warning_failed(message))
#define ZLB_DEBUG_MSG(message) ::zlb::__zlb_debug_msg((message), __FILE__, __LINE__, __func__)
