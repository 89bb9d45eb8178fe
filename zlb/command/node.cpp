// Directories of the shell tree.
#include "zlb/command/node.h"

#include <algorithm>

namespace zlb::command {

// Links commands and child directories into a tree through sorted vectors of pointers that it
// never frees. Insertion sets a child's parent, and lookups and path building follow these links
// one level at a time. Clearing reaches down through the children, so they must still exist when
// their parent is destroyed.
node::node(std::string const& label) : label_(label) {}

node::~node() { clear(); }

int node::insert(node& child) {
  if (child.parent_ != nullptr) return 0;
  // Only child directories are compared, so a command here may carry the same label.
  for (node* c : children_)
    if (c->label_ == child.label_) return 0;
  child.parent_ = this;
  children_.push_back(&child);
  std::sort(children_.begin(), children_.end(), [](node* a, node* b) { return a->label_ < b->label_; });
  return 1;
}

int node::insert(item& i) {
  for (item* c : commands_)
    if (c->label() == i.label()) return 0;
  commands_.push_back(&i);
  std::sort(commands_.begin(), commands_.end(), [](item* a, item* b) { return *a < *b; });
  return 1;
}

void node::erase(node& child) {
  auto it = std::find(children_.begin(), children_.end(), &child);
  if (it == children_.end()) return;
  // Empties the whole subtree, not just the link to it.
  child.clear();
  children_.erase(it);
}

void node::erase(item& i) {
  auto it = std::find(commands_.begin(), commands_.end(), &i);
  if (it != commands_.end()) commands_.erase(it);
}

bool node::find(std::string const& label, item*& out) const {
  for (item* c : commands_) {
    if (c->label() == label) {
      out = c;
      return true;
    }
  }
  return false;
}

bool node::find(std::string const& label, node*& out) {
  if (label == ".") {
    out = this;
    return true;
  }
  if (label == "..") {
    if (parent_ == nullptr) return false;
    out = parent_;
    return true;
  }
  for (node* c : children_) {
    if (c->label_ == label) {
      out = c;
      return true;
    }
  }
  return false;
}

void node::get_path(std::string& path) const {
  // Ancestors write first. With an empty path and labels "", "bin" and "x", it grows "/", "/bin",
  // "/bin/x"; the slash test prevents "//bin".
  if (parent_ != nullptr) parent_->get_path(path);
  if (path.empty() || path.back() != '/') path += '/';
  path += label_;
}

void node::list(std::ostream& out, zlb::acl::context& ctx) const {
  std::vector<node const*> shown;
  for (node const* c : children_)
    if (c->access_allowed(ctx, zlb::acl::perm_read)) shown.push_back(c);
  // The total leaves out unreadable directories but counts every command.
  out << "total " << shown.size() + commands_.size() << std::endl;
  for (node const* c : shown) out << "d " << c->label_ << std::endl;
  for (item const* c : commands_) out << "c " << c->label() << std::endl;
}

void node::clear() {
  for (node* c : children_) c->clear();
  children_.clear();
  commands_.clear();
}

bool node::access_allowed(zlb::acl::context& ctx, zlb::acl::permissions perm) const {
  // One load, so the null test and the call use the same pointer even if set_acl intervenes. No
  // list means access is allowed.
  zlb::acl::acl* a = acl_.load();
  return a == nullptr || a->access_allowed(ctx, perm);
}

}  // namespace zlb::command
