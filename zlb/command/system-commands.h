// Stock commands any program of the shell may register: passwd changes a
// user's password or locks an account, kill ends a process (the daemon
// gives its own), reboot asks and then calls the restart action it was
// given, and dir lists a directory of the unit's file system with sizes.
#pragma once

#include <ostream>
#include <string>

#include "zlb/command/item-handler.h"
#include "zlb/command/shell.h"

namespace zlb::command {

class passwd {
 public:
  passwd();
  virtual ~passwd();
  passwd(passwd const&) = delete;
  passwd& operator=(passwd const&) = delete;
  void cmd(std::ostream& out, shell& sh, int argc, char** argv);
  item& command() { return *item_; }

 private:
  item_handler<passwd>* item_;
};

class cexit {
 public:
  explicit cexit(int pid);
  virtual ~cexit();
  cexit(cexit const&) = delete;
  cexit& operator=(cexit const&) = delete;
  void cmd(std::ostream& out, shell& sh, int argc, char** argv);
  item& command() { return *item_; }

 private:
  item_handler<cexit>* item_;
  int pid_;
};

class reboot {
 public:
  explicit reboot(void (*action)());
  virtual ~reboot();
  reboot(reboot const&) = delete;
  reboot& operator=(reboot const&) = delete;
  void cmd(std::ostream& out, shell& sh, int argc, char** argv);
  item& command() { return *item_; }

 private:
  item_handler<reboot>* item_;
  void (*action_)();
};

class dir {
 public:
  dir();
  virtual ~dir();
  dir(dir const&) = delete;
  dir& operator=(dir const&) = delete;
  void cmd(std::ostream& out, shell& sh, int argc, char** argv);
  item& command() { return *item_; }

 private:
  item_handler<dir>* item_;
};

// Each makes its command and inserts it at path; false, and nothing kept,
// when the shell refuses it. Inserted commands live as long as the program.
bool insert_passwd(shell& sh, std::string const& path);
bool insert_dir(shell& sh, std::string const& path);
// pid -1 makes kill end this program with status 5.
bool insert_cexit(shell& sh, std::string const& path, int pid);
bool insert_reboot(shell& sh, std::string const& path, void (*action)());

}  // namespace zlb::command
