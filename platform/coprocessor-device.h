// The drivers of the Belvin3's two co-processors: "/dev/varnomb" on the main
// board (the status LED) and "/dev/varno3g" on the radio board (the signal
// LED, the cellular module's power and reset, the SIM selector and switch,
// and the programming of its own flash). Each is reached by ioctl requests on
// its device file; every request number below follows the Linux layout with
// type 0, and a request with an argument passes a pointer to a buffer at
// least as large as the size the number encodes: a word buffer (a 32-bit
// little-endian word in its first four octets) for size 5, a data record for
// size 37.
//
// On a host each device is a model of its co-processor: the device file under
// the root is a text file holding the co-processor's state, which the model
// reads and writes back at every request, so that tests set it and read it:
//
//   version=2        the firmware version (main board: the protocol version)
//   mode=2           radio: 2 while the application runs, 1 in the boot loader
//   led=0            the last LED-mode word
//   details=0        radio: the last signal-LED connection-details word
//   power=0          radio: the module power, 1 on
//   resets=0         radio: module resets asked for so far
//   sim=0            radio: the selected SIM (0 or 1)
//   switch=0         radio: the SIM switch, 1 when set
//   stored=0         radio: 1 while a switch operation is stored; reading it
//                    clears it, as the co-processor does
//   address=0x0000   radio, boot loader: the programming address
//   buffer=<hex>     radio, boot loader: the temporary page, 64 octets
//   page 0x0580 <hex>  radio: one programmed flash page (128 hex digits);
//                    pages not listed are erased (every octet 0xff)
//
// Lines starting with "#" and keys the model does not know are ignored; a
// value is decimal or, with "0x", hexadecimal. A file the model cannot read
// fails the request with EIO. Requests of the application (LED, module,
// SIM) work only in mode 2, the programming requests only in mode 1; others
// fail with EIO. The flash is RADIO_FLASH_SIZE octets in pages of
// COPROCESSOR_PAGE_SIZE; writing a page stores the temporary page over the
// erased one (bits are only cleared, as in flash), then the temporary page is
// erased. Invalidating the application enters the boot loader; a reset from
// the boot loader starts the application with the version its image carries
// in flash at RADIO_VERSION_ADDRESS, the last octet of the image's first
// page, which the programmer writes last. In the boot loader the version
// request answers RADIO_BOOTLOADER_INFORMATION, whose low octet 0 is no
// firmware version.
//
// Each flash change is recorded (platform/host-record.h), one line each:
//   "varno3g invalidate", "varno3g reset",
//   "varno3g load 0x05c0 32"  (programming address, octets),
//   "varno3g erase 0x05c0", "varno3g write 0x05c0"  (page address).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zt::platform {

inline constexpr const char* MAINBOARD_COPROCESSOR = "/dev/varnomb";
inline constexpr const char* RADIO_COPROCESSOR = "/dev/varno3g";

// Both co-processors.
inline constexpr unsigned long COPROCESSOR_READ_VERSION = 0x80050000UL;
inline constexpr unsigned long COPROCESSOR_SET_LED_MODE = 0x40050010UL;
// The radio co-processor's application.
inline constexpr unsigned long RADIO_READ_MODE = 0x80050001UL;
inline constexpr unsigned long RADIO_SET_CONNECTION_DETAILS = 0x40050011UL;
inline constexpr unsigned long RADIO_SET_MODULE_POWER = 0x40050020UL;
inline constexpr unsigned long RADIO_READ_MODULE_POWER = 0x80050021UL;
inline constexpr unsigned long RADIO_RESET_MODULE = 0x40050022UL;  // no argument
inline constexpr unsigned long RADIO_SELECT_SIM = 0x40050030UL;
inline constexpr unsigned long RADIO_READ_SIM = 0x80050031UL;
inline constexpr unsigned long RADIO_READ_SIM_SWITCH = 0x80050040UL;
inline constexpr unsigned long RADIO_READ_SIM_SWITCH_STORED = 0x80050041UL;
// The radio co-processor's boot loader.
inline constexpr unsigned long RADIO_SET_PROGRAMMING_ADDRESS = 0x400500F0UL;
inline constexpr unsigned long RADIO_READ_DATA = 0x800500F1UL;    // a 16-bit word
inline constexpr unsigned long RADIO_LOAD_PAGE_DATA = 0x402500F2UL;  // a data record
inline constexpr unsigned long RADIO_ERASE_PAGE = 0x400500F3UL;     // no argument
inline constexpr unsigned long RADIO_WRITE_PAGE = 0x400500F4UL;     // no argument
inline constexpr unsigned long RADIO_INVALIDATE_APPLICATION = 0x40250080UL;  // the guard record
inline constexpr unsigned long RADIO_RESET = 0x402500FFUL;                 // the guard record

// A word buffer; a data record: the octet count (32-bit little-endian), then
// at most COPROCESSOR_RECORD_DATA octets of data, zero after them.
inline constexpr std::size_t COPROCESSOR_WORD_BUFFER = 8;
inline constexpr std::size_t COPROCESSOR_RECORD_SIZE = 37;
inline constexpr std::size_t COPROCESSOR_RECORD_DATA = 32;
// The four data octets of the invalidate and reset records, agreed with the
// driver so that no stray request can wipe the application.
inline constexpr unsigned char COPROCESSOR_GUARD_PATTERN[4] = {0x5A, 0xA5, 0xC3, 0x3C};

inline constexpr unsigned COPROCESSOR_PAGE_SIZE = 64;
inline constexpr unsigned RADIO_FLASH_SIZE = 32768;
inline constexpr unsigned RADIO_VERSION_ADDRESS = 0x05BF;
inline constexpr std::uint32_t RADIO_BOOTLOADER_INFORMATION = 0x1E950200;
// The radio co-processor's modes.
inline constexpr std::uint32_t RADIO_MODE_BOOTLOADER = 1;
inline constexpr std::uint32_t RADIO_MODE_APPLICATION = 2;

// Opens a co-processor's device for reading and writing: a descriptor, or -1
// with errno set (ENODEV on a host for a device that is neither of the two).
int coprocessor_device_open(std::string_view device);
// One request: 0, or -1 with errno set. argument may be null where the
// request takes none.
int coprocessor_device_request(int fd, unsigned long request, void* argument);
// 0, or -1 with errno set.
int coprocessor_device_close(int fd);

// The state of a co-processor model, as its file holds it.
struct coprocessor_model {
  using page = std::array<unsigned char, COPROCESSOR_PAGE_SIZE>;

  std::uint32_t version = 0;
  std::uint32_t mode = RADIO_MODE_APPLICATION;
  std::uint32_t led = 0;
  std::uint32_t details = 0;
  std::uint32_t power = 0;
  std::uint32_t resets = 0;
  std::uint32_t sim = 0;
  std::uint32_t sim_switch = 0;
  std::uint32_t stored = 0;
  std::uint32_t address = 0;
  page buffer = erased();
  // Programmed pages by page address; every other page is erased.
  std::map<unsigned, page> pages;

  static page erased();
  // False for a line the model cannot read (a bad number or page).
  static bool parse(std::string_view text, coprocessor_model& out);
  // The radio's form (every key), or the main board's (version and led).
  std::string text(bool radio) const;
  // The flash octet at an address; 0xff where erased or outside the flash.
  unsigned char flash(unsigned address) const;
};

}  // namespace zt::platform
