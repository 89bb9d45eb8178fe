// The debugging commands on the daemon's own memory: dm shows a block as
// hexadecimal and text, sm searches a range for a value, fm fills a range
// and pm writes one value, in bytes (b), halfwords (w) or words (l). dm
// remembers its last address, length and unit in the session's variables
// DUMP_ADDRESS, DUMP_LENGTH and DUMP_FORMAT, so a bare dm shows the next
// block. An address that cannot be reached stops the command with the
// machine-check line; the daemon goes on.
#pragma once

#include <ostream>
#include <string>

#include "zlb/command/item-handler.h"
#include "zlb/command/shell.h"

namespace zlb::command {

class dump {
 public:
  dump();
  virtual ~dump();
  dump(dump const&) = delete;
  dump& operator=(dump const&) = delete;
  void cmd(std::ostream& out, shell& sh, int argc, char** argv);
  item& command() { return *item_; }

 private:
  item_handler<dump>* item_;
};

class search {
 public:
  search();
  virtual ~search();
  search(search const&) = delete;
  search& operator=(search const&) = delete;
  void cmd(std::ostream& out, shell& sh, int argc, char** argv);
  item& command() { return *item_; }

 private:
  item_handler<search>* item_;
};

class fill {
 public:
  fill();
  virtual ~fill();
  fill(fill const&) = delete;
  fill& operator=(fill const&) = delete;
  void cmd(std::ostream& out, shell& sh, int argc, char** argv);
  item& command() { return *item_; }

 private:
  item_handler<fill>* item_;
};

class patch {
 public:
  patch();
  virtual ~patch();
  patch(patch const&) = delete;
  patch& operator=(patch const&) = delete;
  void cmd(std::ostream& out, shell& sh, int argc, char** argv);
  item& command() { return *item_; }

 private:
  item_handler<patch>* item_;
};

// Each makes its command and inserts it at path; false, and nothing kept,
// when the shell refuses it. Inserted commands live as long as the program.
bool insert_dump(shell& sh, std::string const& path);
bool insert_search(shell& sh, std::string const& path);
bool insert_fill(shell& sh, std::string const& path);
bool insert_patch(shell& sh, std::string const& path);
// dm, pm, fm and sm in that order, stopping at the first failure.
bool insert_memory_cmds(shell& sh, std::string const& path);

// The remembered parameters of name in the session's variables: name +
// "_ADDRESS" ("0x%08lx"), "_LENGTH" ("%ld") and "_FORMAT" ("byte", "word",
// "longword"); unset or empty ones read as 0, 32 and 1.
void read_config(shell& sh, std::string name, unsigned long& address, unsigned long& length,
                 unsigned long& format);
void write_config(shell& sh, std::string name, unsigned long address, unsigned long length, unsigned long format);

// "warning: machine check at address 0x%08lx; operation terminated".
void machine_check(std::ostream& out, unsigned long address);

}  // namespace zlb::command
