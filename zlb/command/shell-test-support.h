// Helpers of the shell's tests: access lists and login contexts, and a
// command that shows the arguments it was called with.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

#include "zlb/acl/acl.h"
#include "zlb/command/item.h"
#include "zlb/command/shell.h"

namespace zlb::command::testing {

// Group entries (gid, rights) appended to a list.
inline zlb::acl::acl* fill(zlb::acl::acl* a, std::initializer_list<std::pair<unsigned, int>> groups) {
  for (auto const& [gid, rights] : groups) a->create_entry(zlb::acl::tag_group, gid, rights);
  return a;
}

inline zlb::acl::context login(unsigned uid, std::initializer_list<unsigned> groups, std::string const& name) {
  zlb::acl::context ctx;
  ctx.uid = uid;
  for (unsigned g : groups) ctx.groups.push_back(g);
  ctx.name = name;
  return ctx;
}

// Writes its arguments, each in brackets, on one line; with the label
// "throw" it throws the text of its first argument.
class echo_args : public item {
 public:
  explicit echo_args(std::string const& label, zlb::acl::acl* acl = nullptr) : item(label, acl) {}
  void invoke(std::ostream& out, shell&, int argc, char** argv) override {
    ++calls;
    for (int i = 0; i < argc; ++i) out << "[" << argv[i] << "]";
    out << std::endl;
  }
  int calls = 0;
};

}  // namespace zlb::command::testing
