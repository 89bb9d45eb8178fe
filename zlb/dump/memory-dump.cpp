// Hexadecimal dumps of memory.
#include "zlb/dump/memory-dump.h"

#include "zlb/dump/report.h"

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string>

namespace zlb::os {

namespace {

// Prints memory as lines of hexadecimal units followed by the same bytes as characters. The main
// dump checks its arguments, then walks the data unit by unit, collecting each line's bytes for
// the character column, which is written once the line is over. The other entry points only
// convert the pointer or choose standard output.
void write_characters(std::ostream& out, std::string const& line) {
  out << ':';
  for (unsigned char c : line) out << (c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '.');
}

}  // namespace

memory_dump::memory_dump(std::ostream& out, unsigned int bytes_per_line) : out_(out), bytes_per_line_(bytes_per_line) {}

void memory_dump::dump(char const* prefix, char const* line_end, unsigned char const* data, unsigned int length,
                       int width, bool absolute) {
  const unsigned w = static_cast<unsigned>(width);
  // The width is tested first, so a width of 0 never reaches the remainder.
  if ((width != 1 && width != 2 && width != 4) || bytes_per_line_ == 0 || bytes_per_line_ % w != 0) {
    ZLB_ASSERT(false);
    return;
  }
  if (length % w != 0) {
    ZLB_ASSERT(false);
    length -= length % w;
  }
  if (length == 0) return;

  const unsigned per_line = bytes_per_line_;
  std::string line;  // the current line's bytes, for the character column
  line.reserve(per_line);
  out_ << std::hex << std::setfill('0');
  for (unsigned i = 0; i < length; i += w) {
    if (i % per_line == 0) {
      // A line is closed only when the next one starts, which is why the last line, closed after
      // the loop, gets no line_end.
      if (i != 0) {
        write_characters(out_, line);
        out_ << line_end << '\n';
        line.clear();
      }
      // An address is never cut to eight digits: x86-64 addresses need more.
      out_ << prefix << std::setw(8)
           << (absolute ? reinterpret_cast<std::uintptr_t>(data + i) : static_cast<std::uintptr_t>(i));
    }
    out_ << (i % per_line == per_line / 2 ? '-' : ' ');
    std::uint32_t value = 0;
    // Goes from the highest byte down: 34 12 becomes 0x1234.
    for (unsigned b = w; b-- > 0;) value = value << 8 | data[i + b];
    // The width applies to one output only, so it is set again for each value.
    out_ << std::setw(static_cast<int>(2 * w)) << value;
    for (unsigned b = w; b-- > 0;) line.push_back(static_cast<char>(data[i + b]));
  }
  // One two-byte unit on a 16-byte line leaves seven missing, each padded with five blanks.
  for (unsigned missing = static_cast<unsigned>(line.size()); missing < per_line; missing += w)
    out_ << std::string(1 + 2 * w, ' ');
  write_characters(out_, line);
  out_ << std::dec << std::setfill(' ') << std::endl;
}

void memory_dump::dump(char const* prefix, char const* line_end, char const* data, unsigned int length, int width,
                       bool absolute) {
  dump(prefix, line_end, reinterpret_cast<unsigned char const*>(data), length, width, absolute);
}

}  // namespace zlb::os

void zlb_os_memory_dump(char const* prefix, char const* line_end, unsigned char const* data, unsigned int length,
                        int width, bool absolute) {
  zlb::os::memory_dump(std::cout, 16).dump(prefix, line_end, data, length, width, absolute);
}
