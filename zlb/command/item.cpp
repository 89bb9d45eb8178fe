// Commands of the shell tree.
#include "zlb/command/item.h"

namespace zlb::command {

item::item(std::string const& label, zlb::acl::acl* acl) : label_(label), acl_(acl) {}

bool item::access_allowed(zlb::acl::context& ctx, zlb::acl::permissions perm) const {
  zlb::acl::acl* a = acl_.load();
  return a == nullptr || a->access_allowed(ctx, perm);
}

}  // namespace zlb::command
