// Hexadecimal dumps of memory: lines of one-, two- or four-byte values
// followed by the bytes as characters.
#pragma once

#include <ostream>

namespace zlb::os {

class memory_dump {
 public:
  // bytes_per_line: a power of two and a multiple of every width used (16
  // throughout the system).
  memory_dump(std::ostream& out, unsigned int bytes_per_line);

  // Writes length bytes from data as units of width 1, 2 or 4 (two- and
  // four-byte units read little-endian). Each line starts with prefix and
  // the offset from data, or with the address when absolute; every line but
  // the last ends with line_end. Bytes of a trailing partial unit are left
  // out; a bad width or line size writes nothing. Both are reported as a
  // failed assertion.
  void dump(char const* prefix, char const* line_end, unsigned char const* data, unsigned int length, int width,
            bool absolute);
  void dump(char const* prefix, char const* line_end, char const* data, unsigned int length, int width,
            bool absolute);

 private:
  std::ostream& out_;
  unsigned int bytes_per_line_;
};

}  // namespace zlb::os

// The same to standard output, 16 bytes per line.
void zlb_os_memory_dump(char const* prefix, char const* line_end, unsigned char const* data, unsigned int length,
                        int width, bool absolute);
