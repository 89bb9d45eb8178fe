// Modbus RTU and ASCII check values.
#include "zlb/serial/modbus-checks.h"

#include <array>

namespace zlb::serial::filter::modbus {

namespace {

// The recommendation's two tables: for every index, the two bytes of the
// reflected CRC step of polynomial 0xA001. "High" holds each step's low
// byte, "low" its high byte, which is how the table-driven loop below uses
// them.
struct crc_tables {
  std::array<unsigned char, 256> high{};
  std::array<unsigned char, 256> low{};
};

constexpr crc_tables make_tables() {
  crc_tables t;
  for (unsigned i = 0; i < 256; ++i) {
    unsigned step = i;
    for (int bit = 0; bit < 8; ++bit) step = (step & 1) ? (step >> 1) ^ 0xA001u : step >> 1;
    t.high[i] = static_cast<unsigned char>(step & 0xFF);
    t.low[i] = static_cast<unsigned char>(step >> 8);
  }
  return t;
}

constexpr crc_tables TABLES = make_tables();
static_assert(TABLES.high[1] == 0xC1 && TABLES.low[1] == 0xC0 && TABLES.high[255] == 0x40 && TABLES.low[255] == 0x40,
              "the tables of the recommendation");

}  // namespace

std::uint16_t compute_crc(unsigned char const* bytes, int count) {
  unsigned char high = 0xFF;
  unsigned char low = 0xFF;
  for (int i = 0; i < count; ++i) {
    unsigned index = high ^ bytes[i];
    high = static_cast<unsigned char>(low ^ TABLES.high[index]);
    low = TABLES.low[index];
  }
  return static_cast<std::uint16_t>(high << 8 | low);
}

unsigned char compute_lrc(unsigned char const* bytes, int count) {
  unsigned char sum = 0;
  for (int i = 0; i < count; ++i) sum = static_cast<unsigned char>(sum + bytes[i]);
  return static_cast<unsigned char>(-sum);
}

}  // namespace zlb::serial::filter::modbus
