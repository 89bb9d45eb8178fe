// The unit's flash partitions: "/dev/mtd0" holds the boot loader and, at
// 0x20000, its environment; "/dev/mtd1" takes the firmware image. The daemon
// only reads them and asks their size; writing them is the upgrade program's.
//
// A host's own flash is never opened. There each partition is a regular file
// at the same unit path under the root, as long as the partition (the size
// request answers the file's size); anything but a regular file is refused
// with ENODEV.
#pragma once

#include <string_view>

namespace zt::platform {

inline constexpr const char* FLASH_BOOT_PARTITION = "/dev/mtd0";
inline constexpr const char* FLASH_IMAGE_PARTITION = "/dev/mtd1";

// Opens a partition with the open flags given (O_RDONLY or O_RDWR): a
// descriptor, or -1 with errno set.
int flash_partition_open(std::string_view device, int flags);
// The partition's size in octets, as the MTD driver's MEMGETINFO gives it:
// 0, or -1 with errno set.
int flash_partition_size(int fd, unsigned long& size);
void flash_partition_close(int fd);

}  // namespace zt::platform
