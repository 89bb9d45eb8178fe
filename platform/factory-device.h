// The factory-configuration device: the driver calls the factory reader makes,
// and the file that stands for the device's storage on a host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zt::platform {

inline constexpr const char* FACTORY_DEVICE = "/dev/qnvconf";

// Requests of the driver (read/write type 0x7F number 1, and type 0x80
// number 1, both with a size field of 47) and the size of their buffer.
inline constexpr unsigned long FACTORY_ITEM_REQUEST = 0xC02F7F01UL;
inline constexpr unsigned long FACTORY_BOOTLOADER_REQUEST = 0x402F8001UL;
inline constexpr std::size_t FACTORY_REQUEST_SIZE = 47;

// The item request record at the start of the buffer, little-endian:
// item number (set by the caller), valid word (1 when the unit holds the
// item), then the item's data.
inline constexpr std::size_t FACTORY_ITEM_DATA_OFFSET = 8;
inline constexpr std::size_t FACTORY_ITEM_DATA_SIZE = 32;
// The boot-loader version request fills the first 8 octets with text.
inline constexpr std::size_t FACTORY_BOOTLOADER_TEXT_SIZE = 8;

using factory_request_buffer = unsigned char[FACTORY_REQUEST_SIZE];

// Opens the device read/write; a descriptor, or -1 with errno set.
int factory_device_open();
// Issues one request on an open device; 0, or -1 with errno set.
int factory_device_request(int fd, unsigned long request, factory_request_buffer& buffer);
void factory_device_close(int fd);

// On a host the device is the file dev/qnvconf under the root, in the form the
// driver keeps its storage: the 8-octet magic below, then 40-octet records laid
// out as the item request record (item number, valid word, 32 data octets). The
// boot-loader version is the record of item FACTORY_BOOTLOADER_ITEM, its text in
// the first 8 data octets. The first record of an item answers for it; an item
// without a record is absent; a cut-off last record is lost. A file too short
// for the magic, or with another magic, fails every request with EIO.
inline constexpr char FACTORY_FILE_MAGIC[8] = {'Z', 'T', 'Q', 'N', 'V', 'C', 'F', '1'};
inline constexpr std::size_t FACTORY_FILE_RECORD_SIZE = 40;
inline constexpr std::uint32_t FACTORY_BOOTLOADER_ITEM = 0x80000001U;

// The content of such a file, built item by item (the tool that makes factory
// data and the tests use it).
class factory_image {
 public:
  // A 32-bit item (little-endian in the data), valid.
  factory_image& set(std::uint32_t item, std::uint32_t value);
  // An item with raw data (at most 32 octets kept) and a valid word.
  factory_image& set_raw(std::uint32_t item, const std::vector<unsigned char>& data, std::uint32_t valid = 1);
  factory_image& set_text(std::uint32_t item, const std::string& text);
  factory_image& set_mac(unsigned n, const unsigned char (&mac)[6]);
  // The boot-loader version text (at most 8 characters kept).
  factory_image& set_bootloader(const std::string& text);
  factory_image& erase(std::uint32_t item);

  // The file's octets, records in ascending item number.
  std::vector<unsigned char> bytes() const;
  // Writes the file (a host path), replacing it; false on failure.
  bool write(const std::string& host_path) const;

 private:
  struct record {
    std::uint32_t valid = 1;
    std::vector<unsigned char> data;
  };
  std::map<std::uint32_t, record> items_;
};

}  // namespace zt::platform
