// The eight commands of "/bin" that work on the shell that runs them.
#pragma once

#include <ostream>

#include "zlb/command/item-handler.h"
#include "zlb/command/node.h"

namespace zlb::command {

class shell;

class builtins {
 public:
  explicit builtins(shell& sh);
  virtual ~builtins();
  builtins(builtins const&) = delete;
  builtins& operator=(builtins const&) = delete;

  // Inserts the commands into dir (cd, pwd, ls, export, unset, whoami, groups, exit).
  void insert(node* dir);

  void chdir_handler(std::ostream& out, shell& sh, int argc, char** argv);
  void pwd_handler(std::ostream& out, shell& sh, int argc, char** argv);
  void ls_handler(std::ostream& out, shell& sh, int argc, char** argv);
  void export_handler(std::ostream& out, shell& sh, int argc, char** argv);
  void unset_handler(std::ostream& out, shell& sh, int argc, char** argv);
  void whoami_handler(std::ostream& out, shell& sh, int argc, char** argv);
  void groups_handler(std::ostream& out, shell& sh, int argc, char** argv);
  void exit_handler(std::ostream& out, shell& sh, int argc, char** argv);

 private:
  using command = item_handler<builtins>;
  static constexpr int COUNT = 8;
  command* commands_[COUNT];
};

}  // namespace zlb::command
