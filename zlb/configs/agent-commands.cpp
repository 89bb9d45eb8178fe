// The store's shell items: "write" saves the store, "version" shows its
// version and size, both in the store's own shell directory.
#include "zlb/configs/agent.h"

#include <iostream>

#include "zlb/command/item-handler.h"
#include "zlb/command/shell.h"

namespace zlb::configs {

agent::agent(zlb::command::shell& shell, const std::string& command_path, const std::string& base_path, int copies,
             int max_records, bool make_dirs, bool batch_writes, bool compressed)
    : agent(base_path, copies, max_records, make_dirs, batch_writes, compressed) {
  if (!shell.mknode(command_path.c_str(), true)) {
    std::cout << "zlb-config: warning: cannot create command path: " << command_path << std::endl;
    return;
  }
  using handler = zlb::command::item_handler<agent>;
  write_item_ = new handler("write", *this, &agent::write_config, nullptr);
  version_item_ = new handler("version", *this, &agent::show_version, nullptr);
  shell.insert(*write_item_, command_path.c_str());
  shell.insert(*version_item_, command_path.c_str());
}

void agent::set_command_acls(zlb::acl::acl* acl) {
  if (write_item_ != nullptr) write_item_->set_acl(acl);
  if (version_item_ != nullptr) version_item_->set_acl(acl);
}

}  // namespace zlb::configs
