// One variable of the boot loader's environment, read from the first flash
// partition: records "name=value", each ended by a NUL, behind the block's
// 4-byte checksum at 0x20000 (not verified).
#pragma once

#include <cstddef>

namespace zt::qnv::uboot {

// Where the environment's data start in "/dev/mtd0", and how much is read.
inline constexpr long ENV_DATA_OFFSET = 0x20004;
inline constexpr unsigned ENV_READ_SIZE = 2048;

// The walk over environment data already read (n octets), with the result
// of uboot_env_lookup; it never reads outside data.
int find_variable(const char* data, std::size_t n, const char* name, char* value, unsigned len);

}  // namespace zt::qnv::uboot

// 0 when the variable name is there: its value, cut to len - 1 characters,
// is in value and always ends with a NUL (len 0 copies nothing). 1 when the
// partition cannot be opened or positioned, nothing could be read, or the
// variable is not there.
int uboot_env_lookup(char const* name, char* value, unsigned len);
