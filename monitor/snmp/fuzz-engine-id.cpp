// The engine identifier read back from the library's store file, whatever
// the file holds: never more octets than the buffer, never fewer than five.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/snmp/agent-controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  unsigned char out[32];
  const unsigned n = zt::qnv::snmp::StoredEngineID(text, out, sizeof out);
  if (n != 0 && (n < 5 || n > sizeof out)) std::abort();
  return 0;
}
