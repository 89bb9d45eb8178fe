// The VT100 key translation tables and the filter that walks them.
#include "zlb/command/vt100.h"

namespace zlb::command::terminal {

namespace {
constexpr unsigned char ESC = 27;
constexpr unsigned char CTRL_D = 4;
constexpr unsigned char DEL = 127;
constexpr unsigned char BACKSPACE = 8;

bool ends_level(trans_entry const& e) { return e.key == 0 && e.code == 0 && e.next == nullptr; }
}  // namespace

trans_entry const vt100_trans_tab_1[] = {
    {'~', nullptr, 71},  // Home, as ESC "[1~"
    {0, nullptr, 0},
};

trans_entry const vt100_trans_tab_2[] = {
    {'~', nullptr, 82},  // Insert
    {0, nullptr, 0},
};

trans_entry const vt100_trans_tab_3[] = {
    {'~', nullptr, 83},  // Delete
    {0, nullptr, 0},
};

trans_entry const vt100_trans_tab_csi[] = {
    {'1', vt100_trans_tab_1, 0},
    {'2', vt100_trans_tab_2, 0},
    {'3', vt100_trans_tab_3, 0},
    {'A', nullptr, 72},  // Up
    {'B', nullptr, 80},  // Down
    {'D', nullptr, 75},  // Left
    {'C', nullptr, 77},  // Right
    {'e', nullptr, 79},  // End
    {'H', nullptr, 71},  // Home
    {0, nullptr, 0},
};

trans_entry const vt100_trans_tab_O[] = {
    {'1', nullptr, 59}, {'2', nullptr, 60}, {'3', nullptr, 61}, {'4', nullptr, 62},
    {'5', nullptr, 63}, {'6', nullptr, 64}, {'7', nullptr, 65}, {'8', nullptr, 66},
    {'9', nullptr, 67}, {':', nullptr, 68}, {';', nullptr, 104}, {'<', nullptr, 94},
    {'A', nullptr, 72}, {'B', nullptr, 80}, {'D', nullptr, 75}, {'C', nullptr, 77},
    {'P', nullptr, 59}, {'Q', nullptr, 60}, {'R', nullptr, 61}, {'S', nullptr, 62},
    {'T', nullptr, 63}, {'U', nullptr, 64}, {'V', nullptr, 65}, {'W', nullptr, 66},
    {'X', nullptr, 67}, {'Y', nullptr, 68}, {'Z', nullptr, 104}, {'-', nullptr, 94},
    {0, nullptr, 0},
};

trans_entry const vt100_trans_tab[] = {
    {'[', vt100_trans_tab_csi, 0},
    {'O', vt100_trans_tab_O, 0},
    {0, nullptr, 0},
};

bool VT100::Filter(unsigned char const* in, int& in_len, unsigned char* out, int& out_len) {
  int const room = out_len;
  int const total = in_len;
  int written = 0;
  int pos = total - in_len;
  while (in_len > 0 && written < room) {
    unsigned char const c = in[pos];
    if (c == ESC) {
      current_ = vt100_trans_tab;
      ++pos;
      --in_len;
      continue;
    }
    if (current_ != nullptr) {
      trans_entry const* e = current_;
      while (!ends_level(*e) && e->key != c) ++e;
      if (ends_level(*e)) {
        current_ = nullptr;  // not a known sequence: it ends, the byte is dropped
      } else if (e->next != nullptr) {
        current_ = e->next;
      } else {
        if (room - written < 2) break;  // the byte stays for the next call
        out[written++] = KEY_PREFIX;
        out[written++] = e->code;
        current_ = nullptr;
      }
      ++pos;
      --in_len;
      continue;
    }
    ++pos;
    --in_len;
    if (c == CTRL_D) {
      out_len = 0;
      return false;
    }
    // A byte 255 of the input (a telnet client's data byte 255) would read
    // as the prefix of a key code and take the next byte with it: it goes.
    if (c == KEY_PREFIX) continue;
    out[written++] = c == DEL ? BACKSPACE : c;
  }
  out_len = written;
  return true;
}

}  // namespace zlb::command::terminal
