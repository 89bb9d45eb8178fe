// The configuration passes over the store. The store is read three times
// because counts read in one pass decide which list elements exist in the
// next; the managers create and parse their elements between the passes.
#include "monitor/service.h"

#include <iostream>

namespace zt::qnv {

void service::read_config() {
  // First pass, after the base elements.
  arena_.store.read(std::cout, false);
  // Second pass, after the elements whose existence the first one decided.
  arena_.store.read(std::cout, false);
  // Third pass, after the elements that depend on the second.
  arena_.store.read(std::cout, false);
}

}  // namespace zt::qnv
