// The library's reports to standard output.
#include "zlb/dump/report.h"

#include <iostream>

namespace zlb {

namespace {

// One unformatted write per report keeps its lines together and leaves the
// stream's shared formatting state alone when threads report at once.
void put(std::string const& text) {
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

std::string where(char const* file, unsigned int line, char const* function) {
  return std::string(file) + ":" + std::to_string(line) + " " + function + "(...)\n";
}

}  // namespace

void __zlb_debug_msg(char const* message, char const* file, unsigned int line, char const* function) {
  put(std::string("Debug: \t") + message + "\n\t" + where(file, line, function));
}

void __zlb_debug_msg(std::string const& message, char const* file, unsigned int line, char const* function) {
  __zlb_debug_msg(message.c_str(), file, line, function);
}

bool __zlb_warning_failed(char const* message) {
  put(std::string("Warning: ") + message + "\n");
  return false;
}

bool __zlb_warning_failed(std::string const& message) { return __zlb_warning_failed(message.c_str()); }

bool __zlb_assert_failed(char const* file, unsigned int line, char const* function) {
  put("ASSERT FAILED: \t" + where(file, line, function));
  return false;
}

}  // namespace zlb
