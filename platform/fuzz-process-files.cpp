// Fuzz target: a process's command line and environment as /proc gives them
// (another process chooses both). The text keeps every octet but the NULs,
// each of its leading words matches, and every entry is found again.
#include "platform/processes.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = zt::platform::command_line_text(raw);
  if (text.size() + 1 < raw.size() || text.size() > raw.size() || text.find('\0') != std::string::npos) std::abort();
  for (std::size_t blank = text.find(' '); blank != std::string::npos; blank = text.find(' ', blank + 1))
    if (blank > 0 && !zt::platform::leading_words_match(text, text.substr(0, blank))) std::abort();
  if (!text.empty() && !zt::platform::leading_words_match(text, text)) std::abort();
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\0', pos);
    if (end == std::string_view::npos) end = raw.size();
    if (!zt::platform::environment_holds(raw, raw.substr(pos, end - pos))) std::abort();
    pos = end + 1;
  }
  return 0;
}
