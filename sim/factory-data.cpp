// zt-factory-data: writes the factory data of any product, in the form the
// simulated unit's factory device reads, so tests and the simulated unit can
// be any product.
#include "hardware/factory-config.h"
#include "hardware/product-codes.h"
#include "platform/factory-device.h"
#include "platform/root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace fc = zt::qnv::FactoryConfig;

namespace {

// Turns command-line options into one factory image and writes it to a file. main starts the image
// with a default platform and product code, then applies the options to it in command-line order,
// with the helpers below checking and converting the values. The file is written only after the
// whole command line has been accepted, so a usage error or --help leaves an existing file as it
// was. Exit status 2 means a usage error, 1 a failure to create the directory or write the file.
const char* const USAGE =
    "usage: zt-factory-data [options] [FILE]\n"
    "Writes factory data to FILE, by default dev/qnvconf under $ZT_ROOT.\n"
    "  --product LINE   a product code of a line: alvora, belvin-pair, belvin3,\n"
    "                   belvin, corvath or dastrel (default alvora); for the\n"
    "                   Belvin pair, Belvin3 and Corvath the code of their\n"
    "                   current board revision\n"
    "  --code N         the product code itself (item 3)\n"
    "  --brand N        item 5: 1 is the partner brand (default 0)\n"
    "  --variant N      item 2 (default 0)\n"
    "  --platform N     item 1 (default 2)\n"
    "  --module N       item 40, the cellular module (default 0)\n"
    "  --features N     item 41, feature flags (default 0)\n"
    "  --item42 N       item 42 (default 0)\n"
    "  --serial TEXT    item 10\n"
    "  --mac N=MAC      MAC address N (item 20 + N), as six hex octets xx:xx:xx:xx:xx:xx\n"
    "  --bootloader T   the boot-loader version text, such as B105\n"
    "  --omit ITEM      leave an item out (absent on the unit)\n"
    "Numbers are decimal or 0x hexadecimal.\n";

// Returns the exit status instead of exiting, so main can report and leave with "return
// fail(...)".
int fail(const std::string& why) {
  std::cerr << "zt-factory-data: " << why << "\n" << USAGE;
  return 2;
}

// Base 0 lets strtoul pick the base from the prefix: 0x10 is 16, and a leading 0 means octal, so
// 010 is 8. out is written only on success.
bool number(const char* text, unsigned& out) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  // strtoul sets errno on overflow but never clears it, so an old value would look like a failure
  // here.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 0);
  // The explicit limit matters where unsigned long has 64 bits: 0x100000000 converts without an
  // error there but does not fit the 32-bit result.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFUL) return false;
  out = static_cast<unsigned>(v);
  return true;
}

// Matches the whole name, case included; code stays untouched when no line matches.
bool product_code_of(const std::string& line, unsigned& code) {
  struct {
    const char* name;
    unsigned code;
  } const lines[] = {
      {"alvora", fc::DEFAULT_PRODUCT_CODE},     {"belvin-pair", zt::qnv::BELVIN_REV3_CODE_A},
      {"belvin3", zt::qnv::BELVIN3_CODE},       {"belvin", zt::qnv::BELVIN3_RANGE.last + 1},
      {"corvath", zt::qnv::CORVATH_REV3_CODE},  {"dastrel", zt::qnv::DASTREL_BLOCK.first},
  };
  for (const auto& l : lines)
    if (line == l.name) {
      code = l.code;
      return true;
    }
  return false;
}

// Splits "3=02:00:00:00:00:01" into n = 3 and six octets. The limit of 19 keeps the item, 20 + n,
// at 39 or below, clear of item 40, the cellular module.
bool mac_of(const std::string& text, unsigned& n, unsigned char (&mac)[6]) {
  std::size_t eq = text.find('=');
  if (eq == std::string::npos || !number(text.substr(0, eq).c_str(), n) || n > 19) return false;
  unsigned o[6];
  char tail;
  // The extra %c catches trailing text: exactly six octets give 6, anything after them gives 7,
  // and a missing octet gives less than 6.
  if (std::sscanf(text.c_str() + eq + 1, "%2x:%2x:%2x:%2x:%2x:%2x%c", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5],
                  &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(o[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zt::platform::factory_image image;
  // Set before the options are read, so that --code, --product, --platform or --omit can still
  // change them.
  image.set(fc::ITEM_PLATFORM, 2).set(fc::ITEM_PRODUCT_CODE, fc::DEFAULT_PRODUCT_CODE);
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      std::cout << USAGE;
      return 0;
    }
    if (opt.rfind("--", 0) != 0) {
      if (!file.empty()) return fail("more than one file given");
      file = opt;
      continue;
    }
    // Every option that gets this far takes a value, so this check comes before the name is looked
    // up.
    if (i + 1 >= argc) return fail("option " + opt + " needs a value");
    // The value is consumed whatever it looks like, even when it starts with "--".
    const char* value = argv[++i];
    unsigned n = 0;
    struct {
      const char* option;
      unsigned item;
    } const words[] = {{"--code", fc::ITEM_PRODUCT_CODE}, {"--brand", fc::ITEM_BRAND},
                       {"--variant", fc::ITEM_VARIANT},   {"--platform", fc::ITEM_PLATFORM},
                       {"--module", fc::ITEM_MODULE_TYPE}, {"--features", fc::ITEM_FEATURE_FLAGS},
                       {"--item42", fc::ITEM_42}};
    // A continue inside the table loop would only move to the next table entry, so the flag
    // carries the match out to the argument loop.
    bool done = false;
    for (const auto& w : words)
      if (opt == w.option) {
        if (!number(value, n)) return fail("bad number for " + opt + ": " + value);
        image.set(w.item, n);
        done = true;
      }
    if (done) continue;
    if (opt == "--product") {
      if (!product_code_of(value, n)) return fail(std::string("unknown product line: ") + value);
      image.set(fc::ITEM_PRODUCT_CODE, n);
    } else if (opt == "--serial") {
      if (std::strlen(value) > fc::MAX_SERIAL_NUMBER) return fail("serial number longer than 31 characters");
      image.set_text(fc::ITEM_SERIAL_NUMBER, value);
    } else if (opt == "--mac") {
      unsigned char mac[6];
      if (!mac_of(value, n, mac)) return fail(std::string("bad MAC address: ") + value);
      image.set_mac(n, mac);
    } else if (opt == "--bootloader") {
      if (std::strlen(value) > zt::platform::FACTORY_BOOTLOADER_TEXT_SIZE)
        return fail("boot-loader text longer than 8 characters");
      image.set_bootloader(value);
    } else if (opt == "--omit") {
      if (!number(value, n)) return fail(std::string("bad item number: ") + value);
      // Acts at its place in the command line, so it does not hold back an option for the same
      // item that comes later.
      image.erase(n);
    } else {
      return fail("unknown option " + opt);
    }
  }
  if (file.empty()) {
    // Directories are created only for the default path, not for a FILE given by name.
    if (!zt::platform::make_parent_dirs(zt::platform::FACTORY_DEVICE)) {
      std::cerr << "zt-factory-data: cannot create the directory of " << zt::platform::unit_path(zt::platform::FACTORY_DEVICE) << "\n";
      return 1;
    }
    file = zt::platform::unit_path(zt::platform::FACTORY_DEVICE);
  }
  if (!image.write(file)) {
    std::cerr << "zt-factory-data: cannot write " << file << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}
