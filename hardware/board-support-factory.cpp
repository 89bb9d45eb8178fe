// The selection table: product code and variant to product class.
#include "hardware/board-support-factory.h"

#include "hardware/product-codes.h"
#include "hardware/products.h"

#include <iostream>

namespace zt::qnv {

namespace {

namespace zm = zthw::Modems;

// Clears ok along with printing the line, so a caller can return this result directly and still
// report the failure.
std::unique_ptr<zm::QNV> placeholder(const char* line, bool& ok) {
  std::cout << line << std::endl;
  ok = false;
  return std::make_unique<zm::UnknownKS8695::Rev>();
}

// The Belvin pair on one board revision, by variant.
template <class Single, class Expansion>
std::unique_ptr<zm::QNV> belvin(unsigned variant) {
  // The variant must match exactly: 1 or 2, for example, gives null, which ConstructBoardSupport
  // turns into the placeholder.
  switch (variant) {
    case BoardSupportFactory::VARIANT_SINGLE_PORT:
      return std::make_unique<Single>();
    case BoardSupportFactory::VARIANT_EXPANSION:
      return std::make_unique<Expansion>();
    default:
      return nullptr;
  }
}

// Null means not recognised; nothing is printed and ok is left alone here, as the caller handles
// both.
std::unique_ptr<zm::QNV> recognised(FactoryConfig::Parser const& config) {
  if (config.platform != BoardSupportFactory::KS8695_PLATFORM) return nullptr;
  switch (config.product_code) {
    case BELVIN_REV1_CODE:
      return belvin<zm::Belvin1::Rev1, zm::Belvin2::Rev1>(config.variant);
    case BELVIN_REV3_CODE_A:
    case BELVIN_REV3_CODE_B:
      // The revision numbers differ within this pair: Belvin1 Rev3 goes with Belvin2 Rev2.
      return belvin<zm::Belvin1::Rev3, zm::Belvin2::Rev2>(config.variant);
    case BELVIN3_CODE:
      // From here on the variant is not looked at, so any value gives the same product.
      return std::make_unique<zm::Belvin3::Rev1::QNVBelvin3>();
    case CORVATH_REV2_CODE:
      return std::make_unique<zm::Corvath1::Rev2>();
    case CORVATH_REV3_CODE:
      return std::make_unique<zm::Corvath1::Rev3>();
    default:
      return nullptr;
  }
}

}  // namespace

std::unique_ptr<zthw::Modems::QNV> BoardSupportFactory::ConstructBoardSupport(FactoryConfig::Parser const& config,
                                                                              bool& ok) {
  ok = true;
  // Tested ahead of the table so this code gets its own message, whatever the variant; on another
  // platform it is reported as unknown.
  if (config.platform == KS8695_PLATFORM && config.product_code == BELVIN_UNRELEASED_CODE)
    return placeholder("Unreleased board revision", ok);
  if (auto product = recognised(config)) return product;
  return placeholder("Unknown board revision", ok);
}

}  // namespace zt::qnv
