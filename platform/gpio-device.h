// The GPIO driver "/dev/qnvgpio" of the digital inputs and outputs: two
// requests on a record of two 32-bit words in host byte order (word 0 the
// inputs, bit i set when input i is closed; word 1 the outputs, bit j set
// when output j is to be closed), and a one-byte read that blocks until the
// driver's next poll period.
//
// On a host the device is the file dev/qnvgpio under the root holding the
// two words in the same order: a test sets inputs in word 0 and reads the
// outputs from word 1; missing words read as 0. The one-byte read waits
// 0.2 s on the platform clock. A device file removed (or replaced) under
// an open descriptor fails every call, as a driver that went away would.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zt::platform {

inline constexpr const char* GPIO_DEVICE = "/dev/qnvgpio";

// Read inputs (direction write, type 15, number 1) and write outputs
// (direction read, type 16, number 1). Both encode a size of 41 bytes, so
// their buffer is that large; the record is at its start.
inline constexpr unsigned long GPIO_READ_INPUTS_REQUEST = 1076432641UL;
inline constexpr unsigned long GPIO_WRITE_OUTPUTS_REQUEST = 2150174721UL;
inline constexpr std::size_t GPIO_REQUEST_SIZE = 41;
inline constexpr std::size_t GPIO_INPUTS_WORD = 0;
inline constexpr std::size_t GPIO_OUTPUTS_WORD = 1;

// The driver's poll period that the one-byte read paces.
inline constexpr long GPIO_POLL_MS = 200;

using gpio_request_buffer = unsigned char[GPIO_REQUEST_SIZE];

// The record's words in a request buffer.
std::uint32_t gpio_word(const gpio_request_buffer& buffer, std::size_t word);
void set_gpio_word(gpio_request_buffer& buffer, std::size_t word, std::uint32_t value);

// Opens the device read-write; a descriptor, or -1 with errno set.
int gpio_device_open();
// Issues one request on an open device; 0, or -1 with errno set.
int gpio_device_request(int fd, unsigned long request, gpio_request_buffer& buffer);
// Reads the one byte that marks the driver's next poll; 1, or -1 with errno
// set.
int gpio_device_wait(int fd);
void gpio_device_close(int fd);

}  // namespace zt::platform
