// The DNP3 link frame as the gateway's framer checks it, and the parser that
// finds whole frames with correct check values in a byte stream.
//
// A frame: 0x05 0x64, the length (control byte to the end of the user data,
// check bytes not counted; at least 5), control, destination and source
// (low byte first), the header's check value, then the user data in blocks
// of 16 bytes (the last one shorter), each followed by its check value. Check
// values are the DNP3 CRC, low byte first.
#pragma once

#include <cstdint>

namespace zlb::serial::filter::dnp3 {

// A running DNP3 CRC (CRC-16/DNP: polynomial 0x3D65 bit-reversed, initial
// value 0); the check value is its complement.
using crc = std::uint16_t;
void compute_crc(crc& value, unsigned char byte);
// The check value of a block of bytes, as it appears in a frame.
crc check_value(unsigned char const* bytes, int count);

// The longest frame: header, 250 data bytes, 16 block checks.
inline constexpr int MAX_FRAME = 292;
// The bytes a frame of this length byte spans.
int frame_size(int length);

// The header of the frame being parsed.
struct dnp_packet {
  bool complete = false;
  std::uint8_t length = 0;
  std::uint8_t control = 0;
  std::uint16_t destination = 0;
  std::uint16_t source = 0;
  // -1 while hunting for a start byte.
  int position = -1;
};

class dnp_parser : public dnp_packet {
 public:
  static constexpr int BUFFER_SIZE = 364;

  // Feeds bytes; returns how many were consumed. It stops after the byte
  // that completes a frame, which then stays in frame() until reset().
  int data_in(unsigned char const* bytes, int count);
  // Back to hunting; the check failures stay counted.
  void reset();

  unsigned char const* frame() const { return frame_; }
  // The complete frame's size (0 while none is complete).
  int frame_size() const { return complete ? position : 0; }
  int check_failures() const { return check_failures_; }

 private:
  void hunt() { position = -1; }
  void take(unsigned char byte);

  unsigned char frame_[BUFFER_SIZE] = {};
  std::uint16_t check_ = 0;
  // Bytes still to come in the frame, and in the current data block (its
  // check bytes included), which starts at block_start_.
  int left_ = 0;
  int block_start_ = 0;
  int block_left_ = 0;
  int check_failures_ = 0;
};

}  // namespace zlb::serial::filter::dnp3
