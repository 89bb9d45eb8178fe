// Reading the factory items, one driver request per item.
#include "hardware/factory-config.h"

#include "platform/factory-device.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace zt::qnv::FactoryConfig {

namespace {

// Fetches items from the factory device, each with its own open, request and close, and turns the
// replies into fields. Numbers, the serial number and MAC addresses go through read_item, while
// the boot-loader text uses request directly. Two outcomes are kept apart: a failed open or
// request ends the read, whereas an absent number or serial number leaves the earlier value
// standing.
constexpr const char* LOG_NAME = "FactoryConfig";

// The text brings its own colon and space, since nothing is put between it and the name.
void report(const char* what) { std::cout << LOG_NAME << what << std::endl; }

// Opens the device, issues one request, closes it. False (after its line)
// when the device cannot be opened or the request fails.
bool request(unsigned long number, zt::platform::factory_request_buffer& buffer) {
  int fd = zt::platform::factory_device_open();
  if (fd < 0) {
    report(": Failed to open config device");
    return false;
  }
  bool ok = zt::platform::factory_device_request(fd, number, buffer) == 0;
  if (!ok) report(": ioctl failed");
  zt::platform::factory_device_close(fd);
  return ok;
}

// Joining single octets makes the result independent of host byte order and alignment: DA 07 00 00
// gives 0x7DA, which is 2010.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// One item; on true, valid tells whether the unit holds it and data points
// at its 32 octets inside buffer.
bool read_item(unsigned id, zt::platform::factory_request_buffer& buffer, bool& valid, const unsigned char*& data) {
  std::memset(buffer, 0, sizeof(buffer));
  // The id goes out lowest octet first, and the reply arrives in the same buffer.
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<unsigned char>(id >> (8 * i));
  if (!request(zt::platform::FACTORY_ITEM_REQUEST, buffer)) return false;
  valid = le32(buffer + 4) == 1;
  data = buffer + zt::platform::FACTORY_ITEM_DATA_OFFSET;
  return true;
}

}  // namespace

bool ReadUINT32Value(unsigned id, unsigned& value) {
  zt::platform::factory_request_buffer buffer;
  bool valid = false;
  const unsigned char* data = nullptr;
  if (!read_item(id, buffer, valid, data)) return false;
  if (valid) value = le32(data);
  return true;
}

Parser::Parser()
    : platform(0),
      product_code(DEFAULT_PRODUCT_CODE),
      variant(0),
      feature_flags(0),
      module_type(MODULE_NONE),
      brand(0),
      item_42(0),
      serial_number("N/A"),
      bootloader_major(0),
      bootloader_minor(0) {
  // The defaults must be in place first, because absent items keep them. The result is dropped, so
  // a caller who needs it runs ReadConfig again.
  ReadConfig();
}

bool Parser::ReadConfig() {
  // A local copy keeps an out-of-range number away from module_type; starting from the current
  // value preserves it when the item is absent.
  unsigned module = module_type;
  struct {
    unsigned id;
    unsigned* field;
  } const words[] = {
      {ITEM_PLATFORM, &platform},         {ITEM_PRODUCT_CODE, &product_code}, {ITEM_VARIANT, &variant},
      {ITEM_FEATURE_FLAGS, &feature_flags}, {ITEM_MODULE_TYPE, &module},      {ITEM_BRAND, &brand},
      {ITEM_42, &item_42},
  };
  // A failure partway leaves the fields already read with their new values.
  for (const auto& w : words)
    if (!ReadUINT32Value(w.id, *w.field)) return false;

  zt::platform::factory_request_buffer buffer;
  bool valid = false;
  const unsigned char* data = nullptr;
  if (!read_item(ITEM_SERIAL_NUMBER, buffer, valid, data)) return false;
  if (valid && data[0] != 0xFF) {
    std::string serial;
    for (std::size_t i = 0; i < MAX_SERIAL_NUMBER; ++i) {
      unsigned char c = data[i];
      if (c == 0x00 || c == 0xFF || !std::isprint(c)) break;
      serial += static_cast<char>(c);
    }
    serial_number = serial;
  }

  // data still points into this buffer, so the serial number has to be copied out before the
  // clearing.
  std::memset(buffer, 0, sizeof(buffer));
  if (!request(zt::platform::FACTORY_BOOTLOADER_REQUEST, buffer)) return false;
  std::string text(reinterpret_cast<const char*>(buffer),
                   strnlen(reinterpret_cast<const char*>(buffer), zt::platform::FACTORY_BOOTLOADER_TEXT_SIZE));
  if (!text.empty() && text[0] == 'B') {
    unsigned number = 0;
    for (std::size_t i = 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
    bootloader_major = number / 100;
    bootloader_minor = number % 100;
  } else {
    bootloader_major = 1;
    bootloader_minor = 0;
  }

  // Checking this last means a refused module type still leaves the other fields filled.
  if (module > MAX_MODULE_TYPE) {
    std::cout << LOG_NAME << ": Invalid Module ID specified - " << module << std::endl;
    return false;
  }
  module_type = static_cast<ModuleType>(module);
  return true;
}

bool Parser::ReadMacAddress(unsigned n, unsigned char* mac) const {
  zt::platform::factory_request_buffer buffer;
  bool valid = false;
  const unsigned char* data = nullptr;
  if (!read_item(ITEM_MAC_BASE + n, buffer, valid, data) || !valid) return false;
  std::memcpy(mac, data, 6);
  return true;
}

std::string Parser::BootloaderVersion() const {
  char text[32];
  std::snprintf(text, sizeof(text), "%d.%02d", static_cast<int>(bootloader_major), static_cast<int>(bootloader_minor));
  return text;
}

bool Parser::IsBootloaderNewerThan(unsigned major, unsigned minor) const {
  // Major 0 is also what a parser holds if the boot-loader text was never read.
  if (bootloader_major == 0) return false;
  if (bootloader_major != major) return bootloader_major > major;
  return bootloader_minor > minor;
}

}  // namespace zt::qnv::FactoryConfig
