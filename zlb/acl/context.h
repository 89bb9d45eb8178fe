// The identity of a login and the permission bits of access lists.
#pragma once

#include <list>
#include <string>

namespace zlb::acl {

// The id of no user and no group.
inline constexpr unsigned NO_ID = 0xFFFFFFFFU;

// Permission bits; requests use the same bits.
enum permissions : unsigned { perm_none = 0, perm_execute = 1, perm_write = 2, perm_read = 4, perm_all = 7 };
constexpr permissions operator|(permissions a, permissions b) {
  return static_cast<permissions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// What an access-list entry names.
enum tags { tag_user = 1, tag_group = 2 };

// Who is logged in: the user id, the ids of the user's groups and a name.
// A fresh context names nobody.
struct context {
  unsigned uid = NO_ID;
  std::list<unsigned> groups;
  std::string name;
};

bool ctx_is_group_member(context& ctx, unsigned gid);

}  // namespace zlb::acl
