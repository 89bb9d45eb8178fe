// Product identity: brand, product and model names, shell base path, host-name
// prefix, default IP plan, default account digests and the upgrade product
// code, all derived from the factory data.
#pragma once

#include "hardware/factory-config.h"
#include "hardware/product-codes.h"

#include <string>

namespace zt::qnv::branding {

// The product lines, sorted by the product-code ranges (hardware/product-codes.h).
enum class product_line { alvora, belvin_pair, belvin3, belvin_other, corvath, dastrel };
constexpr product_line line_of(unsigned product_code) {
  if (BELVIN_PAIR_RANGE.contains(product_code)) return product_line::belvin_pair;
  if (BELVIN3_RANGE.contains(product_code)) return product_line::belvin3;
  if (BELVIN_BLOCK.contains(product_code)) return product_line::belvin_other;
  if (CORVATH_BLOCK.contains(product_code)) return product_line::corvath;
  if (DASTREL_BLOCK.contains(product_code)) return product_line::dastrel;
  return product_line::alvora;
}
static_assert(line_of(FactoryConfig::DEFAULT_PRODUCT_CODE) == product_line::alvora,
              "a unit without a product code must be an Alvora");

// The product code a firmware image must carry, per range.
inline constexpr unsigned UPGRADE_CODE_ALVORA = 0x0100;
inline constexpr unsigned UPGRADE_CODE_BELVIN_PAIR = 0x0201;
inline constexpr unsigned UPGRADE_CODE_BELVIN3 = 0x0203;
inline constexpr unsigned UPGRADE_CODE_CORVATH = 0x0300;
inline constexpr unsigned UPGRADE_CODE_DASTREL = 0x0400;

// Enterprise numbers of the product MIB, partner brand and maker's brand.
inline constexpr unsigned ENTERPRISE_PARTNER = 99910;
inline constexpr unsigned ENTERPRISE_MAKER = 99911;

// The firmware's file of default account digests: lines "key=digest" for the
// keys below, "#" comments. Owner-readable only on the unit.
inline constexpr const char* DEFAULT_DIGESTS_PATH = "/etc/default-digests";
inline constexpr const char* ADMIN_MAKER_KEY = "admin_zt_passwd";
inline constexpr const char* ADMIN_PARTNER_KEY = "admin_dv_passwd";
inline constexpr const char* GUEST_KEY = "guest_passwd";
// The superuser's digest: without the key it is empty, and no password
// logs the superuser in.
inline constexpr const char* ROOT_KEY = "root_passwd";

class manager {
 public:
  // Reads the default digests from the firmware's file; a missing or malformed
  // digest this unit needs is reported and stays empty, which no password
  // matches.
  explicit manager(const FactoryConfig::Parser& config);
  virtual ~manager();

  const char* get_brand_name() const;
  const char* get_product_name() const;
  const char* get_product_full_name() const;
  const char* get_model_name() const;
  const char* get_shell_base_path() const;
  const char* get_hostname_prefix() const;
  const char* get_product_title_image() const;
  unsigned get_upgrade_product_code() const;
  bool is_alvora() const;
  bool is_corvath() const;
  bool use_australia_sms_prefix() const;
  // Default digests of "admin" for this unit's brand, and of "guest".
  const char* get_admin_passwd() const;
  const char* get_guest_passwd() const;
  // The superuser's fixed digest; empty unless the firmware's file has one.
  const char* get_root_passwd() const;
  void get_default_ip_configuration(unsigned long& address, unsigned long& gateway, unsigned long& pool_start,
                                    unsigned long& pool_end) const;
  // The product MIB's prefix as dotted text, without a leading dot.
  const char* get_snmp_base_oid() const;

 private:
  const FactoryConfig::Parser& config_;
  std::string admin_digest_;
  std::string guest_digest_;
  std::string root_digest_;
};

// The full product name read straight from the factory device (for the banner
// printed before any object exists); read failures give the defaults.
std::string read_flash_product_full_name();

}  // namespace zt::qnv::branding
