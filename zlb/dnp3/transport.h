// The DNP3 transport layer: joins the segments that arrive in link frames
// into application fragments, and cuts fragments into segments.
#pragma once

#include <cstdint>

#include "zlb/dnp3/bytes.h"
#include "zlb/dnp3/datalink.h"
#include "zlb/dnp3/lpdu.h"

namespace zlb::dnp3::transport {

// The one byte at the front of every segment.
class header {
 public:
  static constexpr std::uint8_t FIN = 0x80;
  static constexpr std::uint8_t FIR = 0x40;

  header() = default;
  header(bool fin, bool fir, std::uint8_t sequence);
  explicit header(std::uint8_t raw) : byte_(raw) {}

  void encode(Bytes& out) const;
  // Throws the codec's code on an empty string.
  void decode(Bytes& in);

  bool get_final() const { return byte_ & FIN; }
  bool get_first() const { return byte_ & FIR; }
  std::uint8_t get_seq_num() const { return byte_ & 0x3F; }

 private:
  std::uint8_t byte_ = 0;
};

// Sequence numbers are 6 bits.
std::uint8_t inc_seq_num(std::uint8_t sequence);

// Fragment bytes one segment carries after its header.
inline constexpr int MAX_SEGMENT_DATA = 233;
// A fragment that would grow past this is dropped with the rest of its
// segments.
inline constexpr std::size_t MAX_FRAGMENT = 2048;

class function {
 public:
  function() = default;
  virtual ~function() = default;

  void set_datalink(datalink& link) { this->link = &link; }
  // Unbinds only the bound datalink; true when it was.
  bool clear_datalink(datalink& link);
  bool has_datalink() const { return link != nullptr; }

  // One frame's user data (its transport header is removed from it); sets
  // `from` to the frame's source. True when `fragment` now holds a whole
  // fragment. Empty user data is dropped.
  bool receive(std::uint16_t& from, Lpdu::UserData& user_data);
  // Sends `data` in segments through the bound datalink; nothing without one.
  void transmit(std::uint16_t destination, Bytes& data);

  std::uint16_t source = 0;
  Bytes fragment;
  bool assembling = false;
  std::uint8_t next_sequence = 0;
  datalink* link = nullptr;

 private:
  void abandon();
};

}  // namespace zlb::dnp3::transport
