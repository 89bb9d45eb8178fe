// The factory data of the unit (platform, product, variant, brand, serial
// number, cellular module, feature flags, MAC addresses, boot-loader version),
// read from the factory-configuration device.
#pragma once

#include <cstdint>
#include <string>

namespace zt::qnv::FactoryConfig {

// The cellular module fitted, 0 (none) to 10.
enum ModuleType : std::uint32_t { MODULE_NONE = 0 };
inline constexpr std::uint32_t MAX_MODULE_TYPE = 10;

// The product code a unit without that item gets: one of the Alvora line.
inline constexpr unsigned DEFAULT_PRODUCT_CODE = 1000;

// Factory items.
inline constexpr unsigned ITEM_PLATFORM = 1;
inline constexpr unsigned ITEM_VARIANT = 2;
inline constexpr unsigned ITEM_PRODUCT_CODE = 3;
inline constexpr unsigned ITEM_BRAND = 5;
inline constexpr unsigned ITEM_SERIAL_NUMBER = 10;
inline constexpr unsigned ITEM_MAC_BASE = 20;  // MAC address n is item 20 + n
inline constexpr unsigned ITEM_MODULE_TYPE = 40;
inline constexpr unsigned ITEM_FEATURE_FLAGS = 41;
inline constexpr unsigned ITEM_42 = 42;

// Feature flags the system reads.
inline constexpr unsigned FEATURE_TEMPERATURE_SENSORS = 0x10000;
inline constexpr unsigned FEATURE_POWER_CONTROLLER = 0x40000;
inline constexpr unsigned FEATURE_RTC = 0x80000;
inline constexpr unsigned FEATURE_WAN_PORT = 0x1000000;

inline constexpr unsigned MAX_SERIAL_NUMBER = 31;

// Reads a 32-bit item. False only when the device cannot be opened or the
// request fails; an absent item gives true and leaves value as it was, so
// callers preload their default.
bool ReadUINT32Value(unsigned id, unsigned& value);

// All items the system needs, read once at construction and read-only
// afterwards, so any thread may read the fields.
class Parser {
 public:
  Parser();

  // Reads every item into the fields; true when every step succeeded.
  bool ReadConfig();
  // MAC address number n (item 20 + n) into mac; false when absent or
  // unreadable, and mac is then left as it was.
  bool ReadMacAddress(unsigned n, unsigned char* mac) const;
  // "%d.%02d" of the boot-loader version.
  std::string BootloaderVersion() const;
  bool IsBootloaderNewerThan(unsigned major, unsigned minor) const;

  unsigned platform;
  unsigned product_code;
  unsigned variant;
  unsigned feature_flags;
  ModuleType module_type;
  unsigned brand;
  unsigned item_42;
  std::string serial_number;
  unsigned bootloader_major;
  unsigned bootloader_minor;
};

}  // namespace zt::qnv::FactoryConfig
