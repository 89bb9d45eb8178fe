// The programmer of the radio co-processor's flash, page by page through its
// driver's boot-loader requests (platform/coprocessor-device.h), and the
// whole firmware upgrade from an Intel HEX file.
//
// The flash is written in pages of 64 bytes; the driver takes page data in
// chunks of at most 32 bytes. The programmer writes no messages of its own
// (but its assertion report); the caller tells the outcome.
#pragma once

#include <cstdint>
#include <string>

namespace zt::qnv::atmel_programmer {

class AtmelProgrammer {
 public:
  static constexpr unsigned PAGE_SIZE = 64;
  static constexpr unsigned CHUNK_SIZE = 32;
  // The co-processor's modes.
  static constexpr std::uint32_t MODE_BOOTLOADER = 1;
  static constexpr std::uint32_t MODE_APPLICATION = 2;

  explicit AtmelProgrammer(std::string const& device);
  ~AtmelProgrammer();
  AtmelProgrammer(const AtmelProgrammer&) = delete;
  AtmelProgrammer& operator=(const AtmelProgrammer&) = delete;

  // Opens the device; a device already open gets an assertion report and is
  // closed first. True when it opened.
  bool Init();
  void Close();
  // The information and mode requests; the mode is kept only when it is 1
  // or 2. True when both requests worked and the mode is one of them.
  bool ReadInformationFromDevice();
  // The guard record's requests.
  bool InvalidateApplication();
  bool ResetAtmel();
  bool SetProgrammingAddress(unsigned address);
  bool ReadData(unsigned short& word);
  bool ErasePage();
  bool WriteTempPageToFlash();
  bool ReadWord(unsigned address, unsigned short& word);
  // Loads at most 32 bytes at the programming address; the data is copied
  // in 16-bit units, so an odd count takes one byte more from data.
  bool WriteToTempData(unsigned count, unsigned char* data);
  // One byte at its offset in the page (address mod 64); the page address
  // becomes the address's page, and the fill covers the byte.
  void SetTempData(unsigned address, unsigned char byte);
  // The page address becomes address; min(count, 64) bytes, the fill that
  // number.
  void SetTempData(unsigned address, unsigned char* data, unsigned count);
  // The page zeroed and empty; the page address stays.
  void ResetTempData();
  // The page at its address (in two chunks when it holds more than 32
  // bytes), then erase and write.
  bool WriteTempDataToAtmel();

  std::uint32_t Mode() const { return mode_; }
  std::uint32_t DeviceInformation() const { return device_information_; }
  unsigned PageAddress() const { return page_address_; }
  unsigned Fill() const { return fill_; }

 private:
  bool Request(unsigned long request, void* argument);
  // The invalidate or reset request with the guard pattern.
  bool Guarded(unsigned long request);

  const std::string device_;
  int fd_ = -1;
  std::uint32_t mode_ = MODE_APPLICATION;
  std::uint32_t device_information_ = 0;
  std::uint32_t page_address_ = 0;
  unsigned char page_[PAGE_SIZE] = {};
  std::uint32_t fill_ = 0;
};

}  // namespace zt::qnv::atmel_programmer

namespace zthw::Atmel {

// Where an image's pages are written from: its second page to its end first,
// then its first page (and everything after it once more), so that an image
// is whole only once its first page is in.
inline constexpr unsigned FIRST_PASS_ADDRESS = 1472;
inline constexpr unsigned SECOND_PASS_ADDRESS = 1408;

// Reprograms the co-processor on device from the HEX file (both paths of
// the unit). The file is read through first: a damaged one, or one without
// the image's first two pages, is refused with the co-processor untouched.
// A running application is invalidated first; a co-processor already in its
// boot loader (an earlier run that stopped) is programmed at once. True when
// every page was written and the co-processor reset.
bool UpgradeAtmelFirmware(std::string const& device, std::string const& hexfile);

}  // namespace zthw::Atmel
