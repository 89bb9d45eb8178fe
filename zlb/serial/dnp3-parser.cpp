// Finding DNP3 link frames in a byte stream: hunting for the start bytes,
// the header and its check value, then the data blocks and theirs. A byte
// that cannot belong to a frame sends the parser back to hunting, so noise,
// short lengths and bad checks never hold it up.
#include "zlb/serial/dnp3-parser.h"

#include <algorithm>

namespace zlb::serial::filter::dnp3 {

namespace {

constexpr unsigned char START1 = 0x05;
constexpr unsigned char START2 = 0x64;
constexpr crc REVERSED_POLYNOMIAL = 0xA6BC;
constexpr int MIN_LENGTH = 5;
constexpr int HEADER_SIZE = 10;
// The header's checked bytes: start bytes to source.
constexpr int HEADER_CHECKED = 8;
constexpr int BLOCK_DATA = 16;
constexpr int CHECK_SIZE = 2;

int data_and_checks(int length) {
  int data = length - MIN_LENGTH;
  return data + CHECK_SIZE * ((data + BLOCK_DATA - 1) / BLOCK_DATA);
}

std::uint16_t read_check(unsigned char const* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

}  // namespace

void compute_crc(crc& value, unsigned char byte) {
  value ^= byte;
  for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? static_cast<crc>((value >> 1) ^ REVERSED_POLYNOMIAL) : static_cast<crc>(value >> 1);
}

crc check_value(unsigned char const* bytes, int count) {
  crc value = 0;
  for (int i = 0; i < count; ++i) compute_crc(value, bytes[i]);
  return static_cast<crc>(~value);
}

int frame_size(int length) { return length < MIN_LENGTH ? 0 : HEADER_SIZE + data_and_checks(length); }

void dnp_parser::reset() {
  complete = false;
  length = 0;
  control = 0;
  destination = 0;
  source = 0;
  check_ = 0;
  left_ = block_start_ = block_left_ = 0;
  hunt();
}

int dnp_parser::data_in(unsigned char const* bytes, int count) {
  if (complete) return 0;
  int used = 0;
  while (used < count && !complete) take(bytes[used++]);
  return used;
}

void dnp_parser::take(unsigned char byte) {
  if (position < 2) {
    // Hunting for 0x05 0x64; a second 0x05 may be the real first start byte.
    if (byte == START1) {
      frame_[0] = byte;
      position = 1;
    } else if (position == 1 && byte == START2) {
      frame_[1] = byte;
      position = 2;
    } else {
      hunt();
    }
    return;
  }
  frame_[position++] = byte;
  if (position == 3) {
    if (byte < MIN_LENGTH) hunt();
    return;
  }
  if (position < HEADER_SIZE) return;
  if (position == HEADER_SIZE) {
    check_ = read_check(frame_ + HEADER_CHECKED);
    if (check_ != check_value(frame_, HEADER_CHECKED)) {
      ++check_failures_;
      hunt();
      return;
    }
    length = frame_[2];
    control = frame_[3];
    destination = static_cast<std::uint16_t>(frame_[4] | frame_[5] << 8);
    source = static_cast<std::uint16_t>(frame_[6] | frame_[7] << 8);
    left_ = data_and_checks(length);
    if (left_ == 0) {
      complete = true;
      return;
    }
    block_start_ = HEADER_SIZE;
    block_left_ = std::min(left_, BLOCK_DATA + CHECK_SIZE);
    return;
  }
  --left_;
  if (--block_left_ > 0) return;
  int data = position - block_start_ - CHECK_SIZE;
  check_ = read_check(frame_ + position - CHECK_SIZE);
  if (check_ != check_value(frame_ + block_start_, data)) {
    ++check_failures_;
    hunt();
    return;
  }
  if (left_ == 0) {
    complete = true;
    return;
  }
  block_start_ = position;
  block_left_ = std::min(left_, BLOCK_DATA + CHECK_SIZE);
}

}  // namespace zlb::serial::filter::dnp3
