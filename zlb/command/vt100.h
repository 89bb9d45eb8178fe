// Input filters of the shell's terminals: the VT100 filter turns the escape
// sequences of cursor, editing and function keys into two-byte key codes
// (255, then a PC scan code), DEL into backspace, and reports Ctrl-D. A
// byte 255 in the input is dropped, so that only key codes carry one.
#pragma once

namespace zlb::command::terminal {

// The byte that announces a key code in the filtered stream.
constexpr unsigned char KEY_PREFIX = 255;

// One entry of a translation level: a key byte leads either to a further
// level or, at a leaf, to a key code. Key and code both 0 end a level.
struct trans_entry {
  unsigned char key;
  trans_entry const* next;
  unsigned char code;
};

extern trans_entry const vt100_trans_tab[];      // after ESC
extern trans_entry const vt100_trans_tab_csi[];  // after ESC "["
extern trans_entry const vt100_trans_tab_O[];    // after ESC "O"
extern trans_entry const vt100_trans_tab_1[];    // after ESC "[1"
extern trans_entry const vt100_trans_tab_2[];    // after ESC "[2"
extern trans_entry const vt100_trans_tab_3[];    // after ESC "[3"

class TerminalFilter {
 public:
  virtual ~TerminalFilter() = default;
  // Translates in[0..in_len) into out. On entry out_len is the room in out;
  // on return it is the number of bytes written, and in_len the number of
  // input bytes not consumed (they are the last in_len bytes of in). False
  // means the end of input.
  virtual bool Filter(unsigned char const* in, int& in_len, unsigned char* out, int& out_len) = 0;
};

class VT100 : public TerminalFilter {
 public:
  VT100() = default;
  bool Filter(unsigned char const* in, int& in_len, unsigned char* out, int& out_len) override;

 private:
  // The level of the sequence being read; null outside a sequence. Kept
  // between calls, so a sequence may arrive split over several reads.
  trans_entry const* current_ = nullptr;
};

}  // namespace zlb::command::terminal
