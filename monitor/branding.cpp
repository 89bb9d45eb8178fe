// Product identity tables, by brand, product-code range and variant.
#include "monitor/branding.h"

#include "platform/root.h"

#include <cctype>
#include <fstream>
#include <iostream>
#include <map>

namespace zt::qnv::branding {

namespace {

// Turns the brand, product code and variant of the factory data into the names, paths, images and
// network defaults of a product. The code is first mapped to a product line, and each accessor
// then picks its value by brand and line on every call, so nothing is cached. The digests differ:
// the constructor reads them from the firmware's file once and keeps those that are well formed.
// The full name can also be had without a manager, through the same identity table.
constexpr unsigned PARTNER_BRAND = 1;

// The fields point to string literals, so accessors can return them from a temporary of this type.
struct names {
  const char* full_name;
  const char* shell_path;
  const char* hostname_prefix;
};

// Full name, shell base path and host-name prefix: the partner's columns for
// its own ranges, the maker's for everything else.
names identity(unsigned brand, unsigned code, unsigned variant) {
  product_line line = line_of(code);
  // Lines without a case here fall through to the maker's table: brand 1 with code 4100 gives
  // "Vortanel Dastrel" and "/dstr".
  if (brand == PARTNER_BRAND) {
    switch (line) {
      case product_line::belvin_pair:
        return variant == 0 ? names{"Drovanti TRN-A", "/trna", "TRN-A"} : names{"Drovanti TRN-B", "/trnb", "TRN-B"};
      case product_line::belvin3:
        return {"Drovanti TRN-C", "/trnc", "TRN-C"};
      case product_line::corvath:
        return variant == 0 ? names{"Drovanti TRD-A", "/trda", "TRD-A"} : names{"Drovanti TRD-B", "/trdb", "TRD-B"};
      default:
        break;
    }
  }
  switch (line) {
    case product_line::belvin_pair:
    case product_line::belvin3:
    case product_line::belvin_other:
      return {"Vortanel Belvin", "/blvn", "BLVN"};
    case product_line::corvath:
      return {"Vortanel Corvath", "/crvt", "CRVT"};
    case product_line::dastrel:
      return {"Vortanel Dastrel", "/dstr", "DSTR"};
    case product_line::alvora:
      break;
  }
  return {"Vortanel Alvora", "/alvr", "ALVR"};
}

// Unlike identity(), this never falls back to the maker's names: code 4100 gives "TRN-A" although
// its full name stays "Vortanel Dastrel".
const char* partner_product_name(unsigned code, unsigned variant) {
  switch (line_of(code)) {
    case product_line::belvin_pair:
      return variant != 0 ? "TRN-B" : "TRN-A";
    case product_line::belvin3:
      return "TRN-C";
    case product_line::corvath:
      return variant != 0 ? "TRD-B" : "TRD-A";
    default:
      return "TRN-A";
  }
}

bool is_digest(const std::string& s) {
  if (s.size() != 32) return false;
  // isxdigit accepts capitals, so they are refused separately. The casts are needed because the
  // ctype functions are undefined for negative char values.
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  return true;
}

// The keys of the digests file with their values, as written (blanks around
// the "=" and at the ends of a line are dropped).
std::map<std::string, std::string> read_digests_file() {
  std::map<std::string, std::string> out;
  // A missing file is not reported here; it gives an empty map, and take_digest then names each
  // key it wanted.
  std::ifstream in(zt::platform::unit_path(DEFAULT_DIGESTS_PATH));
  std::string line;
  auto trim = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    return s.substr(b);
  };
  while (std::getline(in, line)) {
    // Trimming first lets an indented "#" count as a comment and drops the carriage return of a
    // DOS line ending.
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The line splits at its first "=", so "a=b=c" is key "a" with value "b=c".
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // emplace does not overwrite, so the first line wins when a key is repeated.
    out.emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return out;
}

// The digest of a key, or empty after a line naming the key (never the value).
std::string take_digest(const std::map<std::string, std::string>& file, const char* key) {
  auto it = file.find(key);
  if (it != file.end() && is_digest(it->second)) return it->second;
  std::cout << "INIT: no valid default digest " << key << " in " << DEFAULT_DIGESTS_PATH << std::endl;
  return {};
}

}  // namespace

manager::manager(const FactoryConfig::Parser& config) : config_(config) {
  auto file = read_digests_file();
  // Only the key of the unit's own brand is looked up, so a bad digest of the other brand goes
  // unreported.
  admin_digest_ = take_digest(file, config_.brand == PARTNER_BRAND ? ADMIN_PARTNER_KEY : ADMIN_MAKER_KEY);
  guest_digest_ = take_digest(file, GUEST_KEY);
  // The root digest is optional: a missing key is passed over silently, and only one that is
  // present but malformed gets a message.
  if (file.count(ROOT_KEY) != 0) root_digest_ = take_digest(file, ROOT_KEY);
}

manager::~manager() = default;

const char* manager::get_brand_name() const { return config_.brand == PARTNER_BRAND ? "Drovanti" : "Vortanel"; }

const char* manager::get_product_name() const {
  if (config_.brand == PARTNER_BRAND) return partner_product_name(config_.product_code, config_.variant);
  switch (line_of(config_.product_code)) {
    case product_line::belvin_pair:
    case product_line::belvin3:
    case product_line::belvin_other:
      return "Belvin";
    case product_line::corvath:
      return "Corvath";
    case product_line::dastrel:
      return "Dastrel";
    case product_line::alvora:
      break;
  }
  return "Alvora";
}

const char* manager::get_product_full_name() const {
  return identity(config_.brand, config_.product_code, config_.variant).full_name;
}

const char* manager::get_model_name() const {
  if (config_.brand == PARTNER_BRAND) return partner_product_name(config_.product_code, config_.variant);
  bool second = config_.variant != 0;
  unsigned module = config_.module_type;
  switch (line_of(config_.product_code)) {
    case product_line::belvin_pair:
      // The module type sets the suffix and the variant the number: code 2050 with variant 1 gives
      // "BL-2W" for module 10, "BL-2E" for 7 and "BL-2" for 3.
      if (module == 7) return second ? "BL-2E" : "BL-1E";
      if (module == 5 || module == 10) return second ? "BL-2W" : "BL-1W";
      return second ? "BL-2" : "BL-1";
    case product_line::belvin3:
      return "BL-3";
    case product_line::corvath:
      return second ? "CV-2" : "CV-1";
    case product_line::dastrel:
      return second ? "DT-2" : "DT-1";
    // This also takes the Belvin codes outside the pair and the BL-3 range, so code 2500 with
    // variant 1 is model "AV-2" though its product name is "Belvin".
    default:
      return second ? "AV-2" : "AV-1";
  }
}

const char* manager::get_shell_base_path() const {
  return identity(config_.brand, config_.product_code, config_.variant).shell_path;
}

const char* manager::get_hostname_prefix() const {
  return identity(config_.brand, config_.product_code, config_.variant).hostname_prefix;
}

const char* manager::get_product_title_image() const {
  if (config_.brand == PARTNER_BRAND) return "/images/drov-title.gif";
  switch (line_of(config_.product_code)) {
    case product_line::belvin_pair:
    case product_line::belvin3:
    case product_line::belvin_other:
      return "/images/zt-blvn.gif";
    case product_line::corvath:
      return "/images/zt-crvt.gif";
    case product_line::dastrel:
      return "/images/zt-dstr.gif";
    case product_line::alvora:
      break;
  }
  return "/images/zt-alvr.gif";
}

// The brand plays no part: a partner unit with code 3200 gets the same upgrade code as the maker's
// Corvath.
unsigned manager::get_upgrade_product_code() const {
  switch (line_of(config_.product_code)) {
    case product_line::belvin_pair:
      return UPGRADE_CODE_BELVIN_PAIR;
    case product_line::belvin3:
      return UPGRADE_CODE_BELVIN3;
    case product_line::corvath:
      return UPGRADE_CODE_CORVATH;
    case product_line::dastrel:
      return UPGRADE_CODE_DASTREL;
    default:
      return UPGRADE_CODE_ALVORA;
  }
}

// This is narrower than having the Alvora name: code 3700 falls back to that name but is not below
// the Belvin block, so it gives false.
bool manager::is_alvora() const { return config_.product_code < BELVIN_BLOCK.first; }

bool manager::is_corvath() const { return CORVATH_BLOCK.contains(config_.product_code); }

// This tests for brand 0 itself, not for "other than the partner" as the names do, so brand 2
// gives false.
bool manager::use_australia_sms_prefix() const { return config_.brand == 0; }

// The pointer leads into the manager's own string, so it must not outlive the manager. It is an
// empty string, not null, when no valid digest was found.
const char* manager::get_admin_passwd() const { return admin_digest_.c_str(); }

const char* manager::get_guest_passwd() const { return guest_digest_.c_str(); }

const char* manager::get_root_passwd() const { return root_digest_.c_str(); }

void manager::get_default_ip_configuration(unsigned long& address, unsigned long& gateway, unsigned long& pool_start,
                                           unsigned long& pool_end) const {
  // The parameters are unsigned long because 192 << 24 would not fit a 32-bit signed int. For
  // example, 192, 168, 2, 200 gives 0xC0A802C8.
  auto ip = [](unsigned long a, unsigned long b, unsigned long c, unsigned long d) {
    return a << 24 | b << 16 | c << 8 | d;
  };
  // In both plans the unit's own address and the gateway lie outside the pool, so the pool cannot
  // hand either out; keep that when changing a range.
  if (config_.brand == PARTNER_BRAND) {
    address = ip(192, 168, 2, 200);
    gateway = ip(192, 168, 2, 1);
    pool_start = ip(192, 168, 2, 210);
    pool_end = ip(192, 168, 2, 240);
  } else {
    address = ip(10, 10, 10, 10);
    gateway = ip(10, 10, 10, 1);
    pool_start = ip(10, 10, 10, 100);
    pool_end = ip(10, 10, 10, 200);
  }
}

const char* manager::get_snmp_base_oid() const {
  // The numbers are written out inside the literals, so changing a constant alone stops the build
  // here.
  static_assert(ENTERPRISE_PARTNER == 99910 && ENTERPRISE_MAKER == 99911, "keep the texts below in step");
  return config_.brand == PARTNER_BRAND ? "1.3.6.1.4.1.99910.1.200" : "1.3.6.1.4.1.99911.1.5";
}

std::string read_flash_product_full_name() {
  // These starting values yield "Vortanel Alvora" when the factory data cannot be read.
  unsigned brand = 0, code = FactoryConfig::DEFAULT_PRODUCT_CODE, variant = 0;
  FactoryConfig::ReadUINT32Value(FactoryConfig::ITEM_BRAND, brand);
  FactoryConfig::ReadUINT32Value(FactoryConfig::ITEM_PRODUCT_CODE, code);
  FactoryConfig::ReadUINT32Value(FactoryConfig::ITEM_VARIANT, variant);
  return identity(brand, code, variant).full_name;
}

}  // namespace zt::qnv::branding
