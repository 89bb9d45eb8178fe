// The application-layer header: control byte, function code, IIN.
#include "zlb/dnp3/application.h"

namespace zlb::dnp3::application {

namespace {

// Builds, appends and strips the header at the front of a fragment. Bit 7 of the function code
// alone decides between 2 and 4 bytes, both in the constructor and in decode, so encode's output
// decodes to the same size. The free readers look at a raw fragment without consuming it.
bool has_iin(std::uint8_t function) { return function & 0x80; }

std::uint8_t byte_at(Bytes const& fragment, std::size_t at) { return at < fragment.size() ? fragment[at] : 0; }

}  // namespace

header::header(bool fir, bool fin, bool con, bool uns, std::uint8_t sequence, function_codes function,
               std::uint16_t iin) {
  // The mask keeps the sequence out of the flag bits: FIR and FIN with sequence 5 give 0xC5, and
  // sequence 16 becomes 0.
  bytes_[0] = static_cast<std::uint8_t>((fir ? FIR : 0) | (fin ? FIN : 0) | (con ? CON : 0) | (uns ? UNS : 0) |
                                        (sequence & 0x0F));
  bytes_[1] = static_cast<std::uint8_t>(function);
  size_ = 2;
  if (has_iin(bytes_[1])) {
    bytes_[2] = static_cast<std::uint8_t>(iin);
    bytes_[3] = static_cast<std::uint8_t>(iin >> 8);
    size_ = 4;
  }
}

void header::encode(Bytes& fragment) const {
  for (int i = 0; i < size_; ++i) fragment.push_back(bytes_[i]);
}

void header::decode(Bytes& fragment) {
  if (fragment.size() < 2) throw 276;
  int size = has_iin(fragment[1]) ? 4 : 2;
  // Still nothing changed here, so a throw leaves this header as it was too.
  if (fragment.size() < static_cast<std::size_t>(size)) throw 276;
  *this = header();
  // After the reset above, a 2-byte header leaves bytes 2 and 3 zero and get_iin returns 0.
  for (int i = 0; i < size; ++i) bytes_[i] = fragment[i];
  size_ = size;
  fragment.erase(fragment.begin(), fragment.begin() + size);
}

void header::set_confirm(bool on) {
  if (on)
    bytes_[0] |= CON;
  else
    bytes_[0] &= static_cast<std::uint8_t>(~CON);
}

std::uint8_t inc_seq_num(std::uint8_t sequence) { return (sequence + 1) & 0x0F; }
// Adding 15 steps back by one modulo 16, so 0 gives 15.
std::uint8_t dec_seq_num(std::uint8_t sequence) { return (sequence + 15) & 0x0F; }
void set_nothing_expected(std::uint8_t& sequence) { sequence = 255; }
bool is_nothing_expected(std::uint8_t sequence) { return sequence > 254; }

function_codes get_function_code(Bytes const& fragment) { return static_cast<function_codes>(byte_at(fragment, 1)); }
std::uint8_t get_sequence_number(Bytes const& fragment) { return byte_at(fragment, 0) & 0x0F; }
std::uint16_t get_iin(Bytes const& fragment) {
  return static_cast<std::uint16_t>(byte_at(fragment, 2) | byte_at(fragment, 3) << 8);
}

}  // namespace zlb::dnp3::application
