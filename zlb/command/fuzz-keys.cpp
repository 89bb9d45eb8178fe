// Fuzz target: a terminal's keys of any kind through the VT100 filter and the
// line editor. The filter must give the same bytes however its input is cut,
// and let a byte 255 out only as the prefix of a key code; every line the
// editor returns fits its buffer, and the input always comes to an end.
#include "zlb/command/line-editor.h"
#include "zlb/command/terminal-in.h"
#include "zlb/command/vt100.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t LONGEST_INPUT = 4096;

// The filter's output for the input cut after every `step` bytes (0: whole),
// and whether it reported the end of input.
std::string filtered(const std::uint8_t* data, std::size_t size, std::size_t step, bool& ended) {
  zlb::command::terminal::VT100 f;
  std::string out;
  ended = false;
  std::size_t at = 0;
  while (at < size && !ended) {
    std::size_t n = step == 0 ? size - at : std::min(step, size - at);
    int left = static_cast<int>(n);
    while (left > 0) {
      unsigned char buffer[64];
      int room = sizeof buffer;
      int before = left;
      if (!f.Filter(data + at + (n - static_cast<std::size_t>(left)), left, buffer, room)) {
        ended = true;
        break;
      }
      out.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(room));
      if (left == before && room == 0) std::abort();  // no progress
    }
    at += n;
  }
  return out;
}

bool is_key_code(unsigned char c) {
  switch (c) {
    case 71: case 72: case 75: case 77: case 79: case 80: case 82: case 83: case 94: case 104:
      return true;
    default:
      return c >= 59 && c <= 68;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > LONGEST_INPUT) return 0;
  bool ended_whole = false, ended_bytes = false, ended_pieces = false;
  std::string whole = filtered(data, size, 0, ended_whole);
  std::string bytes = filtered(data, size, 1, ended_bytes);
  std::string pieces = filtered(data, size, 5, ended_pieces);
  // Cut where Ctrl-D ends the input, all three have seen the same keys.
  if (ended_whole != ended_bytes || ended_whole != ended_pieces) std::abort();
  if (!ended_whole && (whole != bytes || whole != pieces)) std::abort();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) != zlb::command::terminal::KEY_PREFIX) continue;
    if (i + 1 >= bytes.size() || !is_key_code(static_cast<unsigned char>(bytes[i + 1]))) std::abort();
    ++i;
  }

  // The editor reads everything typed, then the input ends.
  zlb::command::terminal::in keyboard(static_cast<int>(LONGEST_INPUT) + 1, "vt100");
  if (size > 0) keyboard.write(data, static_cast<int>(size));
  keyboard.terminate();
  zlb::command::line_editor editor(keyboard, 256, 20);
  std::ostringstream screen;
  char* line = nullptr;
  for (std::size_t lines = 0; editor.read(screen, line); ++lines) {
    if (line == nullptr || strnlen(line, 256) > 255) std::abort();
    if (lines > size) std::abort();  // more lines than keys
  }
  editor.show_history(screen);
  return 0;
}
