// One command of the shell tree, guarded by an optional access list.
#pragma once

#include <atomic>
#include <ostream>
#include <string>

#include "zlb/acl/acl.h"

namespace zlb::command {

class shell;

class item {
 public:
  // A null access list lets everyone use the command.
  item(std::string const& label, zlb::acl::acl* acl);
  virtual ~item() = default;
  item(item const&) = delete;
  item& operator=(item const&) = delete;

  virtual void invoke(std::ostream& out, shell& sh, int argc, char** argv) = 0;

  std::string const& label() const { return label_; }
  bool operator<(item const& other) const { return label_ < other.label_; }

  zlb::acl::acl* get_acl() const { return acl_.load(); }
  // Changed under the shell lock, read by running sessions without it.
  void set_acl(zlb::acl::acl* acl) { acl_.store(acl); }
  bool access_allowed(zlb::acl::context& ctx, zlb::acl::permissions perm) const;

 private:
  std::string label_;
  std::atomic<zlb::acl::acl*> acl_;
};

}  // namespace zlb::command
