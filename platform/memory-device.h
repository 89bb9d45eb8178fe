// Physical memory for the system-on-chip's registers: the unit's "/dev/mem",
// opened and mapped so that a register change is one load and one store.
//
// A host's own physical memory is never opened. There the device is a plain
// file at the same unit path under the root that stands for the chip's
// register block: offset 0 of the file is physical address
// MEMORY_FILE_BASE, and the file is MEMORY_FILE_SIZE octets long. It is
// mapped shared, so what the daemon writes is in the file at once and a test
// reads the lines there, or sets an input line, as another mapping would.
// Anything but a regular file (the host's own /dev/mem) is refused with
// ENODEV.
#pragma once

#include <cstddef>
#include <string_view>

namespace zt::platform {

inline constexpr unsigned long MEMORY_FILE_BASE = 0x03FF0000UL;
inline constexpr std::size_t MEMORY_FILE_SIZE = 0x10000;

// Opens the memory device for reading and writing: a descriptor, or -1
// with errno set.
int memory_device_open(std::string_view device);
// Maps length octets of physical memory from physical for reading and
// writing, shared: the start, or null with errno set (EINVAL for a range
// the device does not hold).
void* memory_device_map(int fd, unsigned long physical, std::size_t length);
// Ends a mapping made by memory_device_map.
void memory_device_unmap(void* start, std::size_t length);
void memory_device_close(int fd);

}  // namespace zt::platform
