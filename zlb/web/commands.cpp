// "webload": a tar archive of web content unpacked under the unit's root.
#include "zlb/web/commands.h"

#include <iostream>

#include "platform/root.h"
#include "zlb/untar/untar.h"

namespace zlb::web {

bool commands::insert(zlb::command::shell& shell, std::string path, zlb::acl::acl& acl) {
  if (item_ == nullptr) item_ = std::make_unique<zlb::command::item_handler<commands>>("webload", *this, &commands::webload, &acl);
  if (!shell.mknode(path.c_str(), true)) {
    std::cout << "zlb::web::commands: warning: cannot " << "create command path: " << path << std::endl;
    return false;
  }
  shell.insert(*item_, path.c_str());
  return true;
}

void commands::webload(std::ostream& out, zlb::command::shell&, int argc, char** argv) {
  if (argc > 1) tar_file_ = argv[1];
  if (tar_file_.empty()) {
    out << "error: need to supply the tar file." << std::endl;
    return;
  }
  out << "untar: " << tar_file_ << std::endl;
  // Relative to the root, by a descriptor of it: the process's working
  // directory, which every thread shares, stays as it is.
  try {
    zlb::untar::from_file(zt::platform::root(), zt::platform::unit_path(tar_file_).c_str());
  } catch (zlb::untar::error const& e) {
    out << "error: web pages: " << e << std::endl;
  }
}

}  // namespace zlb::web
