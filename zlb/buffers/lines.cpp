// Lines taken off the front of a buffer of received text.
#include "zlb/buffers/lines.h"

#include <algorithm>

namespace zt::qnv {

bool read_line(std::string& buffer, std::string& line) {
  std::size_t lead = buffer.find_first_not_of('\0');
  buffer.erase(0, lead == std::string::npos ? buffer.size() : lead);
  std::size_t lf = buffer.find('\n'), cr = buffer.find('\r');
  if (lf == std::string::npos && cr == std::string::npos) return false;
  // npos is the largest value, so min picks whichever line end exists.
  std::size_t end = std::min(lf, cr), other = std::max(lf, cr);
  line = buffer.substr(0, end);
  std::size_t cut = end;
  // Only two different characters side by side count as one line end: in "ab\r\ncd" end is 2 and
  // other is 3, so four characters go; in "\n\nx" cr is npos and one goes.
  if (other != std::string::npos && other == end + 1) cut = other;
  buffer.erase(0, cut + 1);
  std::size_t first = line.find_first_not_of('\0');
  line.erase(0, first == std::string::npos ? line.size() : first);
  return true;
}

bool read_line_until_eof(bool at_eof, std::string& buffer, std::string& line) {
  if (read_line(buffer, line)) return true;
  // An empty buffer at the end of input yields no line, which lets a reading loop finish.
  if (!at_eof || buffer.empty()) return false;
  line = buffer;
  buffer.clear();
  return true;
}

}  // namespace zt::qnv
