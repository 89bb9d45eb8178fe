// DNP3 link frames: building, assembling from a stream, and the CRC-16/DNP
// (polynomial 0x3D65, reflected 0xA6BC, initial 0, complemented) by table.
#include "zlb/dnp3/lpdu.h"

#include <algorithm>
#include <cstdio>

namespace zlb::dnp3 {

namespace {

constexpr unsigned char START1 = 0x05;
constexpr unsigned char START2 = 0x64;
// The length byte counts the control byte and two addresses, 1 + 2 + 2, and then the user bytes;
// start bytes, the length byte itself and CRCs are left out.
constexpr unsigned MIN_LENGTH = 5;
constexpr int BLOCK = 16;
constexpr int CRC_SIZE = 2;

// Entry i is the CRC register after i has been shifted out low bit first. For 0x80 seven plain
// shifts leave 1, and the eighth gives 0xA6BC.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA6BC) : crc >> 1;
    table[i] = crc;
  }
  return table;
}

// The CRC is worked out before the first push_back, since `from` points into the same frame and
// growth may invalidate it.
void append_crc(Bytes& frame, Bytes::const_iterator from, int n) {
  std::uint16_t crc = Lpdu::calculateCrc(from, n);
  frame.push_back(static_cast<unsigned char>(crc));
  frame.push_back(static_cast<unsigned char>(crc >> 8));
}

// Moves up to n bytes from the front of `from` to the end of `to`.
void take(Bytes& from, Bytes& to, std::size_t n) {
  n = std::min(n, from.size());
  to.insert(to.end(), from.begin(), from.begin() + n);
  from.erase(from.begin(), from.begin() + n);
}

}  // namespace

std::array<std::uint16_t, 256> const Lpdu::crcTable = make_crc_table();

char const Lpdu::fcMap[2][16][25] = {
    {"ACK", "NACK", "Undefined", "Undefined", "Undefined", "Undefined", "Undefined", "Undefined", "Undefined",
     "Undefined", "Undefined", "Link Status", "Undefined", "Undefined", "Undefined", "Undefined"},
    {"Undefined", "Reset User Process", "Test Link", "User Data (Confirm)", "User Data (No Confirm)", "Undefined",
     "Undefined", "Undefined", "Undefined", "Request Link Status", "Undefined", "Undefined", "Undefined", "Undefined",
     "Undefined", "Undefined"},
};

// `data` must not be this frame's own bytes: they are cleared before `data` is read.
bool Lpdu::build(std::uint8_t dir, std::uint8_t prm, std::uint8_t fcb, std::uint8_t fcv, std::uint8_t function,
                 std::uint16_t destination, std::uint16_t source, Bytes const& data) {
  reset();
  if (data.size() > static_cast<std::size_t>(MAX_USER_DATA)) return false;
  int n = static_cast<int>(data.size());
  frame_.push_back(START1);
  frame_.push_back(START2);
  frame_.push_back(static_cast<unsigned char>(calculateLengthField(n)));
  frame_.push_back(static_cast<unsigned char>((dir & 1) << 7 | (prm & 1) << 6 | (fcb & 1) << 5 | (fcv & 1) << 4 |
                                              (function & 0x0F)));
  appendUINT16(frame_, destination);
  appendUINT16(frame_, source);
  append_crc(frame_, frame_.cbegin(), 8);
  for (int at = 0; at < n; at += BLOCK) {
    int size = std::min(BLOCK, n - at);
    // Kept as an index, because the insert may invalidate iterators.
    std::size_t block_start = frame_.size();
    frame_.insert(frame_.end(), data.begin() + at, data.begin() + at + size);
    append_crc(frame_, frame_.cbegin() + static_cast<long>(block_start), size);
  }
  // Makes complete() true, so a later buildFromBytes on a built frame starts anew.
  expected_length_ = frame_.size();
  return true;
}

bool Lpdu::build(std::uint8_t dir, std::uint8_t prm, std::uint8_t fcb, std::uint8_t fcv, std::uint8_t function,
                 std::uint16_t destination, std::uint16_t source) {
  return build(dir, prm, fcb, fcv, function, destination, source, Bytes());
}

void Lpdu::reset() {
  frame_.clear();
  expected_length_ = 0;
}

// The size of frame_ tells where assembly stands between calls: 0 hunts for the start, 1 holds a
// lone 05, below 10 fills the header, and from 10 on the blocks are filled up to expected_length_.
bool Lpdu::buildFromBytes(Bytes& input) {
  if (complete()) reset();
  for (;;) {
    if (input.empty()) return false;
    std::size_t have = frame_.size();
    if (have == 0) {
      // Hunting for 0x05 0x64.
      while (!input.empty()) {
        if (input.front() != START1) {
          input.pop_front();
        } else if (input.size() == 1) {
          take(input, frame_, 1);
          return false;
        } else if (input[1] == START2) {
          take(input, frame_, 2);
          break;
        } else {
          // Only one byte goes, as the next may be the real start: 05 05 64.
          input.pop_front();
        }
      }
      if (frame_.empty()) return false;
      continue;
    }
    if (have == 1) {
      // A 0x05 left by the last call: the next byte decides.
      if (input.front() == START2)
        take(input, frame_, 1);
      else
        reset();
      // A byte that did not fit is still in the input and is looked at again as a possible start.
      continue;
    }
    if (have < static_cast<std::size_t>(HEADER_SIZE)) {
      take(input, frame_, HEADER_SIZE - have);
      if (frame_.size() < static_cast<std::size_t>(HEADER_SIZE)) return false;
      if (!checkDatalinkHeader()) {
        reset();
        continue;
      }
      // Returning here matters when the input is used up: another pass would return false, and the
      // next call would drop the finished frame.
      if (expected_length_ == static_cast<std::size_t>(HEADER_SIZE)) return true;
      continue;
    }
    // The difference is above zero here, as a complete frame was either reset on entry or returned
    // after its header.
    take(input, frame_, expected_length_ - have);
    if (frame_.size() < expected_length_) return false;
    if (checkBlocks()) return true;
    reset();
    return false;
  }
}

bool Lpdu::checkBlocks() const {
  for (std::size_t at = HEADER_SIZE; at < frame_.size();) {
    int size = static_cast<int>(std::min<std::size_t>(BLOCK + CRC_SIZE, frame_.size() - at));
    // A block needs at least one user byte before its CRC. In a 31-byte frame the blocks are 18
    // bytes at 10 and 3 bytes at 28.
    if (size <= CRC_SIZE || !checkCrc(frame_.cbegin() + static_cast<long>(at), size)) return false;
    at += size;
  }
  return true;
}

void Lpdu::getUserData(UserData& out) const {
  out.clear();
  out.source = getSrc();
  out.destination = getDest();
  // More than a CRC must be left, which keeps the subtraction below from wrapping; an empty frame
  // gives no data and zero addresses.
  for (std::size_t at = HEADER_SIZE; at + CRC_SIZE < frame_.size();) {
    std::size_t size = std::min<std::size_t>(BLOCK, frame_.size() - at - CRC_SIZE);
    out.data.insert(out.data.end(), frame_.begin() + static_cast<long>(at),
                    frame_.begin() + static_cast<long>(at + size));
    at += size + CRC_SIZE;
  }
}

unsigned Lpdu::calculateLengthField(int user_bytes) { return static_cast<unsigned>(user_bytes) + MIN_LENGTH; }

// The added 5 is two start bytes, the length byte and the header CRC. A field of 22 has n = 17: 22
// + 5 + 2 + 2 = 31. Below 5, n is held at 0 so that it can't wrap.
unsigned Lpdu::expectedLpduLength(unsigned length_field) {
  unsigned n = length_field < MIN_LENGTH ? 0 : length_field - MIN_LENGTH;
  return length_field + 5 + CRC_SIZE * (n / BLOCK) + (n % BLOCK ? CRC_SIZE : 0);
}

std::uint16_t Lpdu::calculateCrc(Bytes::const_iterator from, int n) {
  std::uint16_t crc = 0;
  for (int i = 0; i < n; ++i, ++from) crc = crcTable[(crc ^ *from) & 0xFF] ^ (crc >> 8);
  return static_cast<std::uint16_t>(~crc);
}

// n must be at least 2, as the CRC is read from the last two bytes, low byte first.
int Lpdu::checkCrc(Bytes::const_iterator from, int n) {
  std::uint16_t crc = calculateCrc(from, n - CRC_SIZE);
  auto low = from[n - 2];
  auto high = from[n - 1];
  return (low | high << 8) == crc ? 1 : 0;
}

bool Lpdu::checkDatalinkHeader() {
  if (frame_.size() < static_cast<std::size_t>(HEADER_SIZE)) return false;
  // Set even when the check fails, so the caller has to reset the frame then.
  expected_length_ = expectedLpduLength(frame_[2]);
  return checkCrc(frame_.cbegin(), HEADER_SIZE) && frame_[2] >= MIN_LENGTH;
}

void Lpdu::str(char* buffer, int size) const {
  if (buffer == nullptr || size <= 0) return;
  std::snprintf(buffer, static_cast<std::size_t>(size), "%s [Dir:%d,Prm:%d,Fcv:%d] Len=%d, Dest=%d, Src=%d\n",
                fcMap[getPrimaryBit()][getFunctionCode()], getDirectionBit(), getPrimaryBit(), getFcv(), getLenField(),
                getDest(), getSrc());
}

void Lpdu::hex(char* buffer, int size) const {
  // Without the test a negative size would turn into a huge unsigned one.
  if (size > 0) hex_repr(frame_, buffer, static_cast<unsigned>(size));
}

}  // namespace zlb::dnp3
