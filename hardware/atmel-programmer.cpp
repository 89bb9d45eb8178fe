// The radio co-processor's programmer and its firmware upgrade.
#include "hardware/atmel-programmer.h"

#include "hardware/utils-intel-hex.h"
#include "platform/coprocessor-device.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

#include <algorithm>
#include <cstring>

namespace zt::qnv::atmel_programmer {

namespace zp = zt::platform;

namespace {

// Least significant byte first, whatever the host's byte order: 0x1234 is stored as 34 12 00 00.
void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

AtmelProgrammer::AtmelProgrammer(std::string const& device) : device_(device) {}

AtmelProgrammer::~AtmelProgrammer() { Close(); }

bool AtmelProgrammer::Init() {
  // A descriptor left from an earlier Init is closed before its number is overwritten, so it does
  // not leak.
  if (!ZT_ASSERT(fd_ == -1)) Close();
  fd_ = zp::coprocessor_device_open(device_);
  return fd_ >= 0;
}

void AtmelProgrammer::Close() {
  if (fd_ >= 0) zp::coprocessor_device_close(fd_);
  // Resetting to -1 makes Close repeatable: the destructor calls it again after an explicit Close,
  // and Request then fails without touching the device.
  fd_ = -1;
}

bool AtmelProgrammer::Request(unsigned long request, void* argument) {
  return fd_ >= 0 && zp::coprocessor_device_request(fd_, request, argument) == 0;
}

bool AtmelProgrammer::ReadInformationFromDevice() {
  unsigned char word[zp::COPROCESSOR_WORD_BUFFER] = {};
  if (!Request(zp::COPROCESSOR_READ_VERSION, word)) return false;
  device_information_ = get_le32(word);
  std::memset(word, 0, sizeof word);
  if (!Request(zp::RADIO_READ_MODE, word)) return false;
  std::uint32_t mode = get_le32(word);
  // A word that is neither known mode fails the read and leaves mode_ at its former value.
  if (mode != MODE_BOOTLOADER && mode != MODE_APPLICATION) return false;
  mode_ = mode;
  return true;
}

// The record is a 4-byte little-endian length followed by the guard pattern itself. Invalidation
// and reset both send it and differ only in the request code.
bool AtmelProgrammer::Guarded(unsigned long request) {
  unsigned char record[zp::COPROCESSOR_RECORD_SIZE] = {};
  put_le32(record, sizeof zp::COPROCESSOR_GUARD_PATTERN);
  std::memcpy(record + 4, zp::COPROCESSOR_GUARD_PATTERN, sizeof zp::COPROCESSOR_GUARD_PATTERN);
  return Request(request, record);
}

bool AtmelProgrammer::InvalidateApplication() { return Guarded(zp::RADIO_INVALIDATE_APPLICATION); }

bool AtmelProgrammer::ResetAtmel() { return Guarded(zp::RADIO_RESET); }

bool AtmelProgrammer::SetProgrammingAddress(unsigned address) {
  unsigned char word[zp::COPROCESSOR_WORD_BUFFER] = {};
  put_le32(word, address);
  return Request(zp::RADIO_SET_PROGRAMMING_ADDRESS, word);
}

bool AtmelProgrammer::ReadData(unsigned short& word) {
  unsigned char buffer[zp::COPROCESSOR_WORD_BUFFER] = {};
  if (!Request(zp::RADIO_READ_DATA, buffer)) return false;
  // The low byte comes first: 0x34 then 0x12 gives 0x1234. On a failed request the caller's word
  // is left unchanged.
  word = static_cast<unsigned short>(buffer[0] | buffer[1] << 8);
  return true;
}

bool AtmelProgrammer::ErasePage() { return Request(zp::RADIO_ERASE_PAGE, nullptr); }

bool AtmelProgrammer::WriteTempPageToFlash() { return Request(zp::RADIO_WRITE_PAGE, nullptr); }

bool AtmelProgrammer::ReadWord(unsigned address, unsigned short& word) {
  return SetProgrammingAddress(address) && ReadData(word);
}

bool AtmelProgrammer::WriteToTempData(unsigned count, unsigned char* data) {
  count = std::min(count, CHUNK_SIZE);
  unsigned char record[zp::COPROCESSOR_RECORD_SIZE] = {};
  // The length field keeps the true count while the copy below rounds up to an even number. For a
  // count of 5 the record says 5 but 6 bytes are copied, so data must be readable one byte past an
  // odd count.
  put_le32(record, count);
  // Whole 16-bit units: at most 32 bytes, since an odd count is at most 31.
  std::memcpy(record + 4, data, (count + 1) / 2 * 2);
  return Request(zp::RADIO_LOAD_PAGE_DATA, record);
}

void AtmelProgrammer::SetTempData(unsigned address, unsigned char byte) {
  const unsigned offset = address % PAGE_SIZE;
  page_[offset] = byte;
  // The mask agrees with the remainder above only while PAGE_SIZE is a power of two. The bytes
  // collected between two resets must belong to one page, as only the last page address is kept.
  page_address_ = address & ~(PAGE_SIZE - 1);
  // fill_ is the highest offset set plus one, not a count of calls: bytes at offsets 0 and 9 give
  // 10, and the gap is sent as the zeros left by ResetTempData.
  if (fill_ < offset + 1) fill_ = offset + 1;
}

void AtmelProgrammer::SetTempData(unsigned address, unsigned char* data, unsigned count) {
  // Unlike the single-byte overload, this one takes the address as given, without rounding down to
  // a page.
  page_address_ = address;
  fill_ = std::min(count, PAGE_SIZE);
  std::memcpy(page_, data, fill_);
}

void AtmelProgrammer::ResetTempData() {
  std::memset(page_, 0, sizeof page_);
  fill_ = 0;
}

bool AtmelProgrammer::WriteTempDataToAtmel() {
  if (!SetProgrammingAddress(page_address_)) return false;
  // A load request carries at most CHUNK_SIZE bytes, so a longer page goes in two, each after its
  // own address. With 32-byte chunks, a fill of 40 is sent as 32 bytes and then 8.
  if (fill_ > CHUNK_SIZE) {
    if (!WriteToTempData(CHUNK_SIZE, page_) || !SetProgrammingAddress(page_address_ + CHUNK_SIZE) ||
        !WriteToTempData(fill_ - CHUNK_SIZE, page_ + CHUNK_SIZE))
      return false;
  } else if (!WriteToTempData(fill_, page_)) {
    return false;
  }
  // The erase comes only after every load has succeeded, so a failed load returns before the page
  // is erased.
  return ErasePage() && WriteTempPageToFlash();
}

}  // namespace zt::qnv::atmel_programmer

namespace zthw::Atmel {

namespace {

using zt::qnv::atmel_programmer::AtmelProgrammer;
using zt::qnv::utils::intel_hex::IntelHexFileManager;

constexpr unsigned long SETTLE_US = 500000;

// Pages from start to the end of the data at start: each page is written
// once at least one byte of it was read.
bool write_pages(IntelHexFileManager& hex, AtmelProgrammer& programmer, unsigned start) {
  // start must lie on a page boundary, because SetTempData places each byte by its address modulo
  // PAGE_SIZE.
  if (!hex.SetReadAddress(start)) return false;
  for (;;) {
    programmer.ResetTempData();
    bool last = false;
    unsigned read = 0;
    for (unsigned i = 0; i < AtmelProgrammer::PAGE_SIZE; ++i) {
      unsigned char byte = 0;
      // A false return is taken as the end of the data, not as an error, which is why the caller
      // checks the whole file with ReadsThrough first.
      if (!hex.ReadByte(byte)) {
        last = true;
        break;
      }
      programmer.SetTempData(start + i, byte);
      ++read;
    }
    // When the data ends exactly on a page boundary, the next round reads nothing; the check on
    // read keeps it from erasing and writing an empty page.
    if (read > 0 && !programmer.WriteTempDataToAtmel()) return false;
    if (last) return true;
    start += AtmelProgrammer::PAGE_SIZE;
  }
}

bool fail(AtmelProgrammer& programmer) {
  programmer.Close();
  return false;
}

}  // namespace

bool UpgradeAtmelFirmware(std::string const& device, std::string const& hexfile) {
  IntelHexFileManager hex;
  if (!hex.Init(hexfile)) return false;
  // Once invalidated the co-processor runs nothing until it is programmed
  // whole: a file that would stop short is refused before anything changes.
  if (!hex.ReadsThrough() || !hex.SetReadAddress(FIRST_PASS_ADDRESS) || !hex.SetReadAddress(SECOND_PASS_ADDRESS))
    return false;

  AtmelProgrammer programmer(device);
  if (!programmer.Init()) return false;
  if (!programmer.ReadInformationFromDevice()) return fail(programmer);
  // A co-processor already in the bootloader skips the invalidation, so an upgrade that stopped
  // after this step can be run again.
  if (programmer.Mode() == AtmelProgrammer::MODE_APPLICATION) {
    if (!programmer.InvalidateApplication()) return fail(programmer);
    zlb::os::delay(SETTLE_US);
    // mode_ is a stored copy, so it has to be read again for the check below to see the change of
    // mode.
    if (!programmer.ReadInformationFromDevice()) return fail(programmer);
  }
  if (programmer.Mode() != AtmelProgrammer::MODE_BOOTLOADER) return fail(programmer);
  if (!write_pages(hex, programmer, FIRST_PASS_ADDRESS) || !write_pages(hex, programmer, SECOND_PASS_ADDRESS))
    return fail(programmer);
  // Reached only when both passes were written in full; any earlier failure closes the device
  // without requesting a reset.
  if (!programmer.ResetAtmel()) return fail(programmer);
  zlb::os::delay(SETTLE_US);
  programmer.Close();
  return true;
}

}  // namespace zthw::Atmel
