// Access lists: ordered user and group entries with read, write and execute
// bits, guarding shell commands, shell nodes and web pages.
#pragma once

#include "zlb/acl/context.h"

#include <ostream>
#include <vector>

namespace zlb::acl {

class acl {
 public:
  acl() = default;

  // False unless the tag is tag_user or tag_group.
  bool create_entry(tags tag, unsigned id, permissions perms);
  bool create_entry(tags tag, unsigned id, int perms);
  // The first entry naming the context's user or one of its groups that
  // shares a bit with requested answers true; false at the end of the list.
  bool access_allowed(context& ctx, permissions requested);
  // Per entry: TAB, full name or group description, TAB, "rwx" with "-" for
  // bits not granted. No line end.
  void print(std::ostream& out);

 private:
  struct entry {
    tags tag;
    unsigned id;
    permissions perms;
  };
  std::vector<entry> entries_;
};

}  // namespace zlb::acl
