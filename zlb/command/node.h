// One directory of the shell tree. A node does not own its commands or its
// children; the shell lock guards every change and every walk.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "zlb/acl/acl.h"
#include "zlb/command/item.h"

namespace zlb::command {

class node {
 public:
  explicit node(std::string const& label);
  // Empties the vectors (the children's too); frees nothing.
  virtual ~node();
  node(node const&) = delete;
  node& operator=(node const&) = delete;

  std::string const& label() const { return label_; }
  node* parent() const { return parent_; }
  std::vector<item*> const& commands() const { return commands_; }
  std::vector<node*> const& children() const { return children_; }

  // 0 when the child already has a parent or a child of that label is here.
  int insert(node& child);
  // 0 when a command of that label is here already.
  int insert(item& i);
  void erase(node& child);
  void erase(item& i);

  bool find(std::string const& label, item*& out) const;
  // "." is this directory, ".." the parent (fails at the root).
  bool find(std::string const& label, node*& out);

  // Appends the absolute path of this directory.
  void get_path(std::string& path) const;
  // The listing of ls: readable children, then every command.
  void list(std::ostream& out, zlb::acl::context& ctx) const;
  void clear();

  zlb::acl::acl* get_acl() const { return acl_.load(); }
  void set_acl(zlb::acl::acl* acl) { acl_.store(acl); }
  bool access_allowed(zlb::acl::context& ctx, zlb::acl::permissions perm) const;

 private:
  std::string label_;
  std::vector<item*> commands_;
  std::vector<node*> children_;
  node* parent_ = nullptr;
  std::atomic<zlb::acl::acl*> acl_{nullptr};
};

}  // namespace zlb::command
