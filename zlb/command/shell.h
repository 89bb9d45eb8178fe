// The command shell: a tree of directories and commands shared by the root
// shell and every session copy of it, each copy with its own environment,
// login context, session thread and line editor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include "zlb/acl/acl.h"
#include "zlb/command/item.h"
#include "zlb/command/node.h"
#include "zlb/command/terminal-in.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"

namespace zlb::command {

class builtins;
class line_editor;

// Byte-wise order of variable names.
struct ltstr {
  bool operator()(std::string const& a, std::string const& b) const { return a < b; }
};

// Ends an interactive session; code 0 ends it without a message.
struct shell_exit {
  int code;
};

class shell {
 public:
  static constexpr int MAX_ARGS = 20;
  static constexpr int LINE_SIZE = 256;
  static constexpr int PATH_SIZE = 256;

  // Shells ever built; the root shell is 1.
  static std::atomic<int> shell_instances;

  // The root shell: owns the tree, the built-ins, the lock and the access lists.
  shell(unsigned int uid, std::string const& home, std::ostream& out);
  // A session copy: shares the tree, the lock and the access lists.
  shell(shell const& other);
  shell& operator=(shell const&) = delete;
  virtual ~shell();

  // Parses and runs one line: 1 when a command ran. Not quiet: the error
  // message and the prompt follow. The output is flushed in both cases.
  // A handler that runs another line through its shell gets its own line
  // buffer and argument vector overwritten.
  virtual int execute(char const* line, bool quiet);
  // Starts the interactive session on in, once per shell.
  virtual int execute(terminal::in& in, int priority, int stack);
  // Ends the interactive session and waits for its thread.
  virtual void terminate(terminal::in& in);
  virtual int mknode(char const* path, bool make_parents);
  virtual int insert(node& n, char const* path);
  virtual int insert(item& i, char const* path);

  int set_node_acl(char const* path, zlb::acl::acl* acl);
  int set_item_acl(char const* path, zlb::acl::acl* acl);
  zlb::acl::acl* create_acl();
  int find(node*& out, char const* path);

  // The value; an unset variable is created empty.
  std::string const& environ_get(std::string const& name);
  void environ_set(std::string const& name, std::string const& value);
  void environ_unset(std::string const& name);
  bool environ_isset(std::string const& name) const { return environment_.count(name) != 0; }
  std::map<std::string, std::string, ltstr> const& environment() const { return environment_; }

  void set_auth_context(zlb::acl::context& ctx);
  zlb::acl::context& auth_context() { return context_; }
  void redirect(std::ostream& out);
  std::ostream& out() { return *out_; }

  // For a running command: whether the session holds perm in its access list.
  bool access_allowed(zlb::acl::permissions perm);

  // The last component of path, or the whole path for "/" and first-level
  // directories; null for null.
  static char const* basename(char const* path);

  // Dialogue input of commands, through the line editor; -1 without one.
  int get_char(unsigned long timeout);
  int check_char();
  void flush();
  void show_history();
  bool terminated();

  // Expands the prompt escapes of format and writes the result.
  void formatted_out(char const* format);

  // The lock shared by the tree and every copy (recursive).
  zlb::os::mutex& lock() { return *lock_; }
  node& root() { return *root_; }
  int instance() const { return instance_; }
  int command_count() const { return command_count_; }

 private:
  void reader();
  // Returns once the session thread has ended: told by the thread itself,
  // on the host's time, so that a stopped test clock cannot hold it up.
  void wait_session_end();
  void set_ppid();
  // The absolute text of path against CWD, with a final "/" when wanted.
  std::string absolute(char const* path, bool final_slash);
  // Splits the line into the line buffer and argument vector; the word count.
  int split(char const* line);
  // Looks the first word up and runs it; the error text when nothing ran.
  int run(int argc, char const*& error);

  std::ostream* out_;
  node* root_;
  std::list<node*>* created_;
  std::map<std::string, std::string, ltstr> environment_;
  node* bin_ = nullptr;
  builtins* builtins_;
  zlb::acl::context context_;
  std::list<zlb::acl::acl*>* acls_;
  zlb::os::thread<shell> thread_;
  // Set by the session thread as its body ends; each copy has its own.
  std::mutex ended_lock_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  line_editor* editor_ = nullptr;
  char* argv_[MAX_ARGS + 1];
  char line_[LINE_SIZE];
  char path_[PATH_SIZE];
  int command_count_ = 0;
  item* current_ = nullptr;
  zlb::os::mutex* lock_;
  std::atomic<int>* instances_;
  int instance_;
};

}  // namespace zlb::command
