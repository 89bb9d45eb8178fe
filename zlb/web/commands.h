// The web layer's shell command "webload": unpacks a tar archive of web
// content over the unit's root. It is placed in a shell only when its owner
// asks, behind an access list of its owner's choosing.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "zlb/acl/acl.h"
#include "zlb/command/item-handler.h"
#include "zlb/command/shell.h"

namespace zlb::web {

class commands {
 public:
  commands() = default;
  // With a default archive (a path of the unit).
  explicit commands(std::string& tar_file) : tar_file_(tar_file) {}
  commands(commands const&) = delete;
  commands& operator=(commands const&) = delete;

  // Makes the directory path (and its parents) and puts "webload" there,
  // usable by those the list grants execute; false, with a warning line,
  // when the directory cannot be made.
  bool insert(zlb::command::shell& shell, std::string path, zlb::acl::acl& acl);

  // webload [archive]: the archive named, or the one named last.
  void webload(std::ostream& out, zlb::command::shell& shell, int argc, char** argv);

 private:
  std::unique_ptr<zlb::command::item_handler<commands>> item_;
  std::string tar_file_;
};

}  // namespace zlb::web
