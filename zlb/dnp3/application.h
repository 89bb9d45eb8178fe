// The application-layer header of a DNP3 fragment: control byte, function
// code and, in responses, the internal indications.
#pragma once

#include <cstdint>

#include "zlb/dnp3/bytes.h"

namespace zlb::dnp3::application {

enum class function_codes : std::uint8_t {
  confirm = 0,
  read = 1,
  write = 2,
  select = 3,
  operate = 4,
  direct_operate = 5,
  direct_operate_no_ack = 6,
  immediate_freeze = 7,
  immediate_freeze_no_ack = 8,
  freeze_clear = 9,
  freeze_clear_no_ack = 10,
  enable_unsolicited = 20,
  disable_unsolicited = 21,
  assign_class = 22,
  response = 129,
  unsolicited_response = 130,
};

// Internal indications the stack raises (IIN1 is the low byte).
inline constexpr std::uint16_t IIN_CLASS_1_EVENTS = 0x0002;
inline constexpr std::uint16_t IIN_CLASS_2_EVENTS = 0x0004;
inline constexpr std::uint16_t IIN_CLASS_3_EVENTS = 0x0008;
inline constexpr std::uint16_t IIN_DEVICE_RESTART = 0x0080;
inline constexpr std::uint16_t IIN_FUNCTION_UNKNOWN = 0x0100;
inline constexpr std::uint16_t IIN_PARAMETER_ERROR = 0x0400;

class header {
 public:
  static constexpr std::uint8_t FIR = 0x80;
  static constexpr std::uint8_t FIN = 0x40;
  static constexpr std::uint8_t CON = 0x20;
  static constexpr std::uint8_t UNS = 0x10;

  header() = default;
  // The IIN is kept only for function codes with bit 7 set (responses).
  header(bool fir, bool fin, bool con, bool uns, std::uint8_t sequence, function_codes function,
         std::uint16_t iin);

  // Appends the 2 or 4 bytes; callers hand an empty fragment.
  void encode(Bytes& fragment) const;
  // Removes 2 bytes, or 4 for function codes with bit 7 set. On a shorter
  // fragment throws the codec's code and removes nothing.
  void decode(Bytes& fragment);

  bool get_first() const { return bytes_[0] & FIR; }
  bool get_final() const { return bytes_[0] & FIN; }
  bool get_confirm() const { return bytes_[0] & CON; }
  bool get_unsolicited() const { return bytes_[0] & UNS; }
  std::uint8_t get_seq_num() const { return bytes_[0] & 0x0F; }
  function_codes get_function_code() const { return static_cast<function_codes>(bytes_[1]); }
  std::uint16_t get_iin() const { return static_cast<std::uint16_t>(bytes_[2] | bytes_[3] << 8); }
  void set_confirm(bool on);
  // 2, or 4 with the internal indications.
  int size() const { return size_; }

 private:
  std::uint8_t bytes_[4] = {};
  int size_ = 0;
};

// Sequence numbers are 4 bits; 255 stands for "nothing expected".
std::uint8_t inc_seq_num(std::uint8_t sequence);
std::uint8_t dec_seq_num(std::uint8_t sequence);
void set_nothing_expected(std::uint8_t& sequence);
bool is_nothing_expected(std::uint8_t sequence);

// Readers of a raw fragment that leave it as it is; a byte the fragment
// lacks reads as 0.
function_codes get_function_code(Bytes const& fragment);
std::uint8_t get_sequence_number(Bytes const& fragment);
std::uint16_t get_iin(Bytes const& fragment);

}  // namespace zlb::dnp3::application
