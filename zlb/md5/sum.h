// The MD5 message digest (RFC 1321), in binary or as 32 lower-case
// hexadecimal characters.
#pragma once

#include <cstdint>

namespace zlb::md5 {

// One digest computation: append the message in pieces of any size, then
// finish. finish() leaves the object as it is; init() makes it reusable.
class sum {
 public:
  sum();

  // The initial state, with nothing appended.
  void init();
  // Feeds length octets; a length below 1 does nothing.
  void append(const unsigned char* data, int length);
  void append(const char* data, int length);
  // Pads the message and writes the 16-octet digest; false (nothing
  // written) when size is below 16.
  bool finish(unsigned char* out, int size);
  // The same as 32 lower-case hexadecimal characters and a NUL; false
  // (nothing written) when size is below 33.
  bool finish(char* out, int size);

 private:
  void transform(const unsigned char* block);

  std::uint32_t count_[2];  // bits appended so far: low, high
  std::uint32_t state_[4];  // A, B, C, D
  unsigned char buffer_[64];
};

}  // namespace zlb::md5
