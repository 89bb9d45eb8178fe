// The VT100 filter: bytes in, key codes out, sequences split over reads.
#include "zlb/command/vt100.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zlb::command::terminal::VT100;

namespace {

using bytes = std::vector<unsigned char>;

bytes b(std::string const& s) { return bytes(s.begin(), s.end()); }

// Feeds each chunk in its own call, as separate reads would.
bytes filter(std::vector<bytes> const& chunks, bool* ended = nullptr) {
  // One filter serves the whole list of chunks, since the level reached in a sequence is kept in
  // the object between calls.
  VT100 f;
  bytes out;
  for (auto const& chunk : chunks) {
    unsigned char buf[256];
    int in_len = static_cast<int>(chunk.size());
    int out_len = sizeof buf;
    if (!f.Filter(chunk.data(), in_len, buf, out_len)) {
      // Output of earlier chunks is kept, but the chunk holding Ctrl-D adds nothing, not even the
      // bytes before it.
      if (ended) *ended = true;
      return out;
    }
    // Output cannot outgrow input: a two-byte key code takes at least three input bytes, such as
    // ESC [ A. The 256-byte buffer therefore holds these short chunks completely, and no input is
    // left over.
    EXPECT_EQ(in_len, 0);
    out.insert(out.end(), buf, buf + out_len);
  }
  if (ended) *ended = false;
  return out;
}

struct key_case {
  char const* what;
  std::vector<bytes> in;
  bytes out;
};

class Vt100Keys : public ::testing::TestWithParam<key_case> {};

TEST_P(Vt100Keys, Translates) { EXPECT_EQ(filter(GetParam().in), GetParam().out) << GetParam().what; }

// Each case gives the input chunks and the exact output. For ESC [5~ the byte 5 has no entry after
// ESC [, so it ends the sequence and is dropped, and the ~ that follows passes as plain text. For
// ESC [2x the 2 leads one level further, and there x is the byte dropped.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Vt100Keys,
    ::testing::Values(
        key_case{"plain text passes", {b("ls -l\r")}, b("ls -l\r")},
        key_case{"up", {b("\x1b[A")}, {255, 72}},
        key_case{"up, split over three reads", {b("\x1b"), b("["), b("A")}, {255, 72}},
        key_case{"up in application mode", {b("\x1bOA")}, {255, 72}},
        key_case{"down, right, left", {b("\x1b[B\x1b[C\x1b[D")}, {255, 80, 255, 77, 255, 75}},
        key_case{"insert", {b("\x1b[2~")}, {255, 82}},
        key_case{"delete", {b("\x1b[3~")}, {255, 83}},
        key_case{"end", {b("\x1b[e")}, {255, 79}},
        key_case{"home, ESC [H", {b("\x1b[H")}, {255, 71}},
        key_case{"home, ESC [1~", {b("\x1b[1~")}, {255, 71}},
        key_case{"PF1 to PF4", {b("\x1bOP\x1bOQ\x1bOR\x1bOS")}, {255, 59, 255, 60, 255, 61, 255, 62}},
        key_case{"SS3 digits are function keys", {b("\x1bO1\x1bO:")}, {255, 59, 255, 68}},
        key_case{"SS3 Z and -", {b("\x1bOZ\x1bO-")}, {255, 104, 255, 94}},
        key_case{"ESC [2 then not ~: nothing, that byte dropped", {b("\x1b[2x" "a")}, b("a")},
        key_case{"ESC restarts a sequence", {b("\x1b\x1b[B")}, {255, 80}},
        key_case{"unknown final byte is swallowed, later bytes pass", {b("\x1b[5~")}, b("~")},
        key_case{"DEL becomes backspace", {b("a\x7f")}, {'a', 8}},
        key_case{"bytes 128 to 254 pass unchanged", {{128, 200, 254}}, {128, 200, 254}},
        key_case{"a byte 255 is dropped, never a key prefix", {{255, 'p', 'w', 'd'}}, b("pwd")}));

TEST(Vt100, CtrlDEndsTheInputEvenInTheMiddleOfABatch) {
  bool ended = false;
  // The literal is split because c and d are hex digits and would otherwise be read as part of the
  // \x04 escape.
  filter({b("ab\x04" "cd")}, &ended);
  EXPECT_TRUE(ended);
  VT100 f;
  unsigned char const in[] = {'x', 4, 'y'};
  unsigned char out[8];
  int in_len = 3, out_len = 8;
  EXPECT_FALSE(f.Filter(in, in_len, out, out_len));
  // The x was already stored in out when Ctrl-D was met; a length of 0 tells the caller to
  // disregard it.
  EXPECT_EQ(out_len, 0);  // what the call wrote is not reported
}

TEST(Vt100, FullOutputStopsTheFilterAndKeepsTheRestCounted) {
  VT100 f;
  unsigned char const in[] = {'a', 27, '[', 'A', 'b'};
  unsigned char out[2];
  int in_len = 5, out_len = 2;
  // After a, one of two places is left. ESC and [ are consumed without output, then A finds its
  // entry but needs two places, so the filter stops before consuming it.
  ASSERT_TRUE(f.Filter(in, in_len, out, out_len));
  // 'a' fits; the key code needs two places and only one is left.
  EXPECT_EQ(out_len, 1);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(in_len, 2);  // "A" and "b" wait for room
  int next_len = in_len, room = 2;
  // The caller resumes at the unconsumed tail, here in + 5 - 2, with the same filter object. It
  // still stands at the level after ESC [, so A alone completes the Up key; a new filter would
  // pass it as a letter.
  ASSERT_TRUE(f.Filter(in + 5 - in_len, next_len, out, room));
  EXPECT_EQ(room, 2);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 72);
  // The key code fills both places, so b is again left for a later call.
  EXPECT_EQ(next_len, 1);
}

}  // namespace
