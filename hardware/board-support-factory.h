// Board selection: the factory data's platform, product code and variant
// turned into the one product object of the unit. Unrecognised or unreleased
// hardware gets the placeholder product, so the rest of the system runs on
// reduced hardware instead of stopping.
#pragma once

#include "hardware/factory-config.h"
#include "hardware/modem.h"

#include <memory>

namespace zt::qnv {

class BoardSupportFactory {
 public:
  // The only platform for which boards exist.
  static constexpr unsigned KS8695_PLATFORM = 2;
  // The variants of the Belvin pair: without and with the expansion serial
  // board.
  static constexpr unsigned VARIANT_SINGLE_PORT = 0;
  static constexpr unsigned VARIANT_EXPANSION = 3;

  // Never null; the caller keeps it for the life of the process. ok is true
  // when the hardware was recognised, false (after "Unknown board revision"
  // or "Unreleased board revision") for the placeholder.
  static std::unique_ptr<zthw::Modems::QNV> ConstructBoardSupport(FactoryConfig::Parser const& config, bool& ok);
};

}  // namespace zt::qnv
