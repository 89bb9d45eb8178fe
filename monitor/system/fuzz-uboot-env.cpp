// Fuzz target: the walk over the boot loader's environment, with the name
// taken from the front of the input and a small value buffer.
#include "monitor/system/uboot-env.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t name_length = data[0] % 16;
  if (size < 1 + name_length) return 0;
  std::string name(reinterpret_cast<const char*>(data + 1), name_length);
  const char* env = reinterpret_cast<const char*>(data + 1 + name_length);
  std::size_t n = size - 1 - name_length;
  char value[8];
  if (zt::qnv::uboot::find_variable(env, n, name.c_str(), value, sizeof value) == 0 &&
      std::memchr(value, 0, sizeof value) == nullptr)
    __builtin_trap();
  return 0;
}
