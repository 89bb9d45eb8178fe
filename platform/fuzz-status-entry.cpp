// Fuzz target: a line of a serial driver status file. Whatever parses must
// print back in the kernel's form and parse again to the same entry.
#include "platform/serial-port.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  zt::platform::serial_status_entry_line entry;
  if (!zt::platform::serial_status_entry_line::parse(line, entry)) return 0;
  std::string text = entry.text();
  zt::platform::serial_status_entry_line again;
  if (!zt::platform::serial_status_entry_line::parse(text, again)) std::abort();
  if (again.number != entry.number || again.lines != entry.lines || again.fields != entry.fields) std::abort();
  if (again.text() != text) std::abort();
  (void)entry.number_field("port", 16);
  (void)entry.field("uart");
  return 0;
}
