// Access-list entries and the access check, under the module mutex.
#include "zlb/acl/acl.h"

#include "zlb/acl/state.h"

namespace zlb::acl {

using detail::state;

bool acl::create_entry(tags tag, unsigned id, permissions perms) {
  if (tag != tag_user && tag != tag_group) return false;
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  entries_.push_back({tag, id, perms});
  return true;
}

bool acl::create_entry(tags tag, unsigned id, int perms) {
  // Bits outside perm_all are dropped, so a number from a table cannot store unknown ones.
  return create_entry(tag, id, static_cast<permissions>(static_cast<unsigned>(perms) & perm_all));
}

bool acl::access_allowed(context& ctx, permissions requested) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  for (const entry& e : entries_) {
    bool names = e.tag == tag_user ? e.id == ctx.uid : ctx_is_group_member(ctx, e.id);
    // An entry that names the context but lacks the bits does not end the search. Entries can
    // therefore only add rights, and their order does not change the answer; a request for no bits
    // is always refused.
    if (names && (e.perms & requested) != 0) return true;
  }
  return false;
}

void acl::print(std::ostream& out) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  for (const entry& e : entries_) {
    out << '\t';
    if (e.tag == tag_user) {
      auto it = s.users.find(e.id);
      // An id without a user leaves the field empty, but the tabs are still written, so the
      // columns stay in place.
      if (it != s.users.end()) out << it->second.full_name;
    } else {
      auto it = s.groups.find(e.id);
      if (it != s.groups.end()) out << it->second.description;
    }
    out << '\t' << (e.perms & perm_read ? 'r' : '-') << (e.perms & perm_write ? 'w' : '-')
        << (e.perms & perm_execute ? 'x' : '-');
  }
}

}  // namespace zlb::acl
