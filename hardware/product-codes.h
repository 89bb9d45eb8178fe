// The product-code table of the build: the ranges that sort a factory
// product code into a product line, and the codes that name a board
// revision. Board selection and the product identity share it.
#pragma once

#include "hardware/factory-config.h"

namespace zt::qnv {

// A range of product codes, bounds inclusive.
struct code_range {
  unsigned first, last;
  constexpr bool contains(unsigned code) const { return code >= first && code <= last; }
};

// The Belvin block begins with the pair range (units sold as two models, by
// variant) and the Belvin3 range; its other codes are Belvin in the maker's
// names but count as Alvora for the partner's model names and the upgrade
// product code. Every code outside the blocks (below, between and above
// them) is Alvora.
inline constexpr code_range BELVIN_BLOCK{2000, 2899};
inline constexpr code_range BELVIN_PAIR_RANGE{2000, 2099};
inline constexpr code_range BELVIN3_RANGE{2100, 2199};
inline constexpr code_range CORVATH_BLOCK{3000, 3499};
inline constexpr code_range DASTREL_BLOCK{4000, 4499};

// The codes of the board revisions.
inline constexpr unsigned BELVIN_REV1_CODE = 2000;
inline constexpr unsigned BELVIN_UNRELEASED_CODE = 2001;  // never released
inline constexpr unsigned BELVIN_REV3_CODE_A = 2002;
inline constexpr unsigned BELVIN_REV3_CODE_B = 2003;
inline constexpr unsigned BELVIN3_CODE = 2100;
inline constexpr unsigned CORVATH_REV2_CODE = 3000;
inline constexpr unsigned CORVATH_REV3_CODE = 3001;

static_assert(BELVIN_PAIR_RANGE.first == BELVIN_BLOCK.first && BELVIN3_RANGE.first == BELVIN_PAIR_RANGE.last + 1 &&
                  BELVIN3_RANGE.last < BELVIN_BLOCK.last && BELVIN_BLOCK.last < CORVATH_BLOCK.first &&
                  CORVATH_BLOCK.last < DASTREL_BLOCK.first,
              "the blocks follow each other, the pair and Belvin3 ranges open the Belvin block");
static_assert(BELVIN_PAIR_RANGE.contains(BELVIN_REV1_CODE) && BELVIN_PAIR_RANGE.contains(BELVIN_UNRELEASED_CODE) &&
                  BELVIN_PAIR_RANGE.contains(BELVIN_REV3_CODE_A) && BELVIN_PAIR_RANGE.contains(BELVIN_REV3_CODE_B) &&
                  BELVIN3_RANGE.contains(BELVIN3_CODE) && CORVATH_BLOCK.contains(CORVATH_REV2_CODE) &&
                  CORVATH_BLOCK.contains(CORVATH_REV3_CODE),
              "every board code lies in the range of its line");
static_assert(FactoryConfig::DEFAULT_PRODUCT_CODE < BELVIN_BLOCK.first,
              "a unit without a product code must be an Alvora");

}  // namespace zt::qnv
