// Intel HEX records and the file read by byte address.
#include "hardware/utils-intel-hex.h"

#include "platform/root.h"
#include "zlb/log/report.h"

#include <cctype>

namespace zt::qnv::utils::intel_hex {

namespace {

// The hex digits of a field (what of it the text holds), as an unsigned
// number; conversion stops at the first character that is no hex digit.
unsigned hex_field(std::string const& text, std::size_t at, std::size_t length) {
  // A field that lies past the end or starts with another character gives 0, so callers must check
  // for missing digits themselves.
  unsigned value = 0;
  for (std::size_t i = at; i < at + length && i < text.size(); ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) break;
    // Each digit shifts in four bits: "1A" gives 1, then 1 << 4 | 10 = 26.
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return value;
}

unsigned hex_byte(std::string const& text, std::size_t at) { return hex_field(text, at, 2) & 0xFF; }

bool blank(std::string const& line) {
  for (char c : line)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

bool IntelHexLine::ValidateLine(std::string const& line) const {
  // Index 0 holds the start character, so the count is at 1, the address at 3, the type at 7 and
  // the data at 9.
  const std::size_t count = hex_byte(line, 1);
  const std::size_t body_length = 8 + 2 * count;
  // substr clips at the end of the line, so the size checks below must catch a body shorter than
  // its count.
  const std::string body = line.size() > 1 ? line.substr(1, body_length) : std::string();
  if (body.size() < 8 || body.size() % 2 != 0) return false;
  // The checksum's two characters follow a whole body.
  if (line.size() < 1 + body_length + 2) return false;
  unsigned sum = 0;
  for (std::size_t i = 0; i < body.size(); i += 2) sum += hex_byte(body, i);
  // The checksum is the two's complement of the sum. For ":0100000041BE" the body adds up to 0x42,
  // and 0x100 - 0x42 = 0xBE. The outer mask turns 256 into 0 when the sum's low byte is 0.
  const unsigned expected = (256 - (sum & 0xFF)) & 0xFF;
  return expected == hex_byte(line, 9 + 2 * count);
}

bool IntelHexLine::ParseLine(std::string const& line) {
  if (!ValidateLine(line)) return false;
  const unsigned type = hex_byte(line, 7);
  if (type >= RECORD_TYPES) return false;
  record_type_ = static_cast<std::uint8_t>(type);
  byte_count_ = static_cast<std::uint8_t>(hex_byte(line, 1));
  load_address_ = static_cast<std::uint16_t>(hex_field(line, 3, 4));
  data_ = line.substr(9, 2 * static_cast<std::size_t>(byte_count_));
  return true;
}

bool IntelHexLine::ContainsByteAddress(unsigned address) const {
  // The end is computed as unsigned, so a record reaching past 0xFFFF does not wrap. A record with
  // no data contains no address.
  return load_address_ <= address && address < static_cast<unsigned>(load_address_) + byte_count_;
}

bool IntelHexLine::ReadByteAddress(unsigned address, unsigned char& byte) const {
  if (!ContainsByteAddress(address)) return false;
  // Two characters hold a byte: address 0x12 in a record loaded at 0x10 is read from index 4.
  byte = static_cast<unsigned char>(hex_byte(data_, 2 * static_cast<std::size_t>(address - load_address_)));
  return true;
}

IntelHexFileManager::~IntelHexFileManager() { Close(); }

bool IntelHexFileManager::Init(std::string const& path) {
  if (!ZT_ASSERT(file_ == nullptr)) Close();
  line_ = IntelHexLine();
  read_address_ = 0;
  file_ = std::fopen(zt::platform::unit_path(path).c_str(), "re");
  return file_ != nullptr;
}

void IntelHexFileManager::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool IntelHexFileManager::NextLine(std::string& line) {
  char buffer[LINE_BUFFER];
  if (file_ == nullptr || std::fgets(buffer, sizeof buffer, file_) == nullptr) return false;
  line = buffer;
  return true;
}

bool IntelHexFileManager::SearchForAddress(unsigned address) {
  std::string line;
  for (;;) {
    // A failed parse leaves the previous record in line_, while the read address falls back to 0.
    if (!NextLine(line) || !line_.ParseLine(line)) {
      read_address_ = 0;
      return false;
    }
    if (line_.ContainsByteAddress(address)) {
      read_address_ = address;
      return true;
    }
  }
}

bool IntelHexFileManager::SetReadAddress(unsigned address) {
  if (file_ == nullptr) return false;
  std::rewind(file_);
  return SearchForAddress(address);
}

bool IntelHexFileManager::ReadByte(unsigned char& byte) {
  // The file is read on only when the current record lacks the address, so consecutive bytes of a
  // record need no further search.
  if (!line_.ContainsByteAddress(read_address_) && !SearchForAddress(read_address_)) return false;
  line_.ReadByteAddress(read_address_, byte);
  ++read_address_;
  return true;
}

bool IntelHexFileManager::ReadsThrough() {
  if (file_ == nullptr) return false;
  std::rewind(file_);
  IntelHexLine probe;
  std::string line;
  bool blank_seen = false, whole = true;
  while (whole && NextLine(line)) {
    if (blank(line))
      blank_seen = true;
    else
      whole = !blank_seen && probe.ParseLine(line);
  }
  // NextLine reports a read error just like the end of the file; only ferror tells them apart.
  if (std::ferror(file_)) whole = false;
  std::rewind(file_);
  // An empty record makes the next ReadByte search from the first line instead of using a record
  // kept from before.
  line_ = IntelHexLine();
  read_address_ = 0;
  return whole;
}

}  // namespace zt::qnv::utils::intel_hex
