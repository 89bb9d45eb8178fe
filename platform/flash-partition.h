// The unit's flash partitions: "/dev/mtd0" holds the boot loader and, at
// 0x20000, its environment; "/dev/mtd1" takes the firmware image. The daemon
// only reads them and asks their size; writing them is the upgrade program's.
//
// A host's own flash is never opened. There each partition is a regular file
// at the same unit path under the root, as long as the partition (the size
// request answers the file's size); anything but a regular file is refused
// with ENODEV. Its erase blocks are 65536 octets unless
// $ZT_FLASH_ERASE_SIZE names another power of two from 4 KiB to 1 MiB; an
// unlock is recorded ("flash unlock /dev/mtd1 OFFSET LENGTH"), an erase
// fills its range with 0xFF and is recorded ("flash erase ...") too.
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

inline constexpr const char* FLASH_ERASE_SIZE_VARIABLE = "ZT_FLASH_ERASE_SIZE";
// The size of the partition's erase block (MEMGETINFO's erasesize): 0, or
// -1 with errno set.
int flash_partition_erase_size(int fd, unsigned long& size);
// MEMUNLOCK over [offset, offset + length): 0, or -1 with errno set.
int flash_partition_unlock(int fd, unsigned long offset, unsigned long length);
// MEMERASE over [offset, offset + length), which must lie inside the
// partition on erase-block boundaries (else EINVAL): 0, or -1 with errno set.
int flash_partition_erase(int fd, unsigned long offset, unsigned long length);
// On the unit a write has reached the chip when it returns; a partition
// file on the host reaches its disk later. Once flash_partition_sync returns
// 0 all that was written outlasts a loss of power: 0, or -1 with errno set.
int flash_partition_sync(int fd);
// flash_partition_sync in two halves, for a writer that has work to do
// while the disk takes what was written: the start hands the flush of all
// that was written so far on and returns at once; the wait returns when it
// is done, with the answer flash_partition_sync would have given (0, or -1
// with errno set). On a host a child process flushes; where none can be
// started, or its answer is lost, the wait flushes. One flush at a time per
// descriptor (else EBUSY); closing the descriptor waits for it.
int flash_partition_sync_start(int fd);
int flash_partition_sync_wait(int fd);

}  // namespace zt::platform
