// One DNP3 data-link frame as the bytes on the wire: built for sending, or
// assembled from a received byte stream that splits or joins frames
// anywhere, with its header and block CRCs checked.
#pragma once

#include <array>
#include <cstdint>

#include "zlb/dnp3/bytes.h"

namespace zlb::dnp3 {

class Lpdu {
 public:
  // What a received frame carries: the user data without its block CRCs.
  struct UserData {
    Bytes data;
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
    void clear() {
      data.clear();
      source = destination = 0;
    }
  };

  static constexpr int HEADER_SIZE = 10;
  static constexpr int MAX_USER_DATA = 250;
  // Header, 250 user bytes and 16 block CRCs.
  static constexpr int MAX_FRAME = 292;

  // Writes a whole frame (CRCs included) in place of the old one. More than
  // 250 user bytes cannot be told by the length byte: the frame is left
  // empty and false returned.
  bool build(std::uint8_t dir, std::uint8_t prm, std::uint8_t fcb, std::uint8_t fcv, std::uint8_t function,
             std::uint16_t destination, std::uint16_t source, Bytes const& data);
  bool build(std::uint8_t dir, std::uint8_t prm, std::uint8_t fcb, std::uint8_t fcv, std::uint8_t function,
             std::uint16_t destination, std::uint16_t source);

  // Takes bytes from the front of `input` into the frame under assembly;
  // true when a whole frame with good CRCs is present. At most one frame per
  // call; every call completes a frame or removes at least one byte. A frame
  // completed earlier and not reset is dropped first.
  bool buildFromBytes(Bytes& input);
  // Clears `out`, then the user bytes of every block, source, destination.
  void getUserData(UserData& out) const;
  void reset();

  // Fields of a complete frame.
  bool getDirectionBit() const { return control() & 0x80; }
  bool getPrimaryBit() const { return control() & 0x40; }
  bool getFcb() const { return control() & 0x20; }  // valid only with FCV
  bool getFcv() const { return control() & 0x10; }
  bool getDataFlowControlBit() const { return control() & 0x10; }
  std::uint8_t getFunctionCode() const { return control() & 0x0F; }
  std::uint8_t getLenField() const { return at(2); }
  std::uint16_t getDest() const { return static_cast<std::uint16_t>(at(4) | at(5) << 8); }
  std::uint16_t getSrc() const { return static_cast<std::uint16_t>(at(6) | at(7) << 8); }

  // The frame's bytes as they stand on the wire.
  Bytes const& getBytes() const { return frame_; }

  static unsigned calculateLengthField(int user_bytes);
  static unsigned expectedLpduLength(unsigned length_field);
  static std::uint16_t calculateCrc(Bytes::const_iterator from, int n);
  // True (1) when the last two of the n bytes are the CRC of the others.
  static int checkCrc(Bytes::const_iterator from, int n);
  // On the first 10 bytes: keeps the expected total length; true when the
  // header CRC matches and the length field is at least 5.
  bool checkDatalinkHeader();

  // Trace helpers.
  void str(char* buffer, int size) const;
  void hex(char* buffer, int size) const;

  static std::array<std::uint16_t, 256> const crcTable;
  // Names of the link functions by PRM bit and function code.
  static char const fcMap[2][16][25];

 private:
  std::uint8_t at(std::size_t i) const { return i < frame_.size() ? frame_[i] : 0; }
  std::uint8_t control() const { return at(3); }
  bool complete() const { return expected_length_ >= HEADER_SIZE && frame_.size() == expected_length_; }
  bool checkBlocks() const;

  Bytes frame_;
  std::size_t expected_length_ = 0;
};

}  // namespace zlb::dnp3
