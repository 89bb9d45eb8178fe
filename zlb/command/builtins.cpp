// The built-in commands: moving between directories, listing them, the
// environment, the login identity and leaving the session.
#include "zlb/command/builtins.h"

#include <cstring>
#include <string>

#include "zlb/acl/users.h"
#include "zlb/command/shell.h"

namespace zlb::command {

// Binds eight command names to member functions and lets insert put them into a directory of the
// command tree. A handler receives the output stream, the shell that runs it and the argument
// list, and keeps nothing in this object: what lasts is in that shell's environment and login
// context. The handlers for cd and ls also walk the shared tree, so they hold the shell's lock as
// long as they use a node pointer. Failures are reported as text on the stream, while exit leaves
// by an exception.
builtins::builtins(shell&)
    : commands_{
          new command("cd", *this, &builtins::chdir_handler, nullptr),
          new command("pwd", *this, &builtins::pwd_handler, nullptr),
          new command("ls", *this, &builtins::ls_handler, nullptr),
          new command("export", *this, &builtins::export_handler, nullptr),
          new command("unset", *this, &builtins::unset_handler, nullptr),
          new command("whoami", *this, &builtins::whoami_handler, nullptr),
          new command("groups", *this, &builtins::groups_handler, nullptr),
          new command("exit", *this, &builtins::exit_handler, nullptr),
      } {}

// The command objects are owned here; insert only passes them by reference.
builtins::~builtins() {
  for (command* c : commands_) delete c;
}

void builtins::insert(node* dir) {
  if (dir == nullptr) return;
  for (command* c : commands_) dir->insert(*c);
}

void builtins::chdir_handler(std::ostream& out, shell& sh, int argc, char** argv) {
  std::string const target = argc > 1 ? std::string(argv[1]) : sh.environ_get("HOME");
  node* dir = nullptr;
  // The path is copied out under the lock, so the node is no longer needed when CWD is set. Both
  // failures return earlier and leave CWD unchanged.
  std::string path;
  {
    zlb::os::mutex_guard g(sh.lock());
    if (!sh.find(dir, target.c_str())) {
      out << argv[0] << ": " << target << ": No such directory" << std::endl;
      return;
    }
    // Entering a directory takes execute permission, whereas listing it takes read permission, so
    // one can be granted without the other.
    if (!dir->access_allowed(sh.auth_context(), zlb::acl::perm_execute)) {
      out << argv[0] << ": " << target << ": Permission denied" << std::endl;
      return;
    }
    dir->get_path(path);
  }
  sh.environ_set("CWD", path);
}

void builtins::pwd_handler(std::ostream& out, shell& sh, int, char**) { out << sh.environ_get("CWD") << std::endl; }

void builtins::ls_handler(std::ostream& out, shell& sh, int argc, char** argv) {
  std::string const cwd = sh.environ_get("CWD");
  // Without arguments the loop still runs once, for the current directory; "ls a b" has argc 3 and
  // gives two names.
  int const names = argc > 1 ? argc - 1 : 1;
  for (int k = 0; k < names; ++k) {
    std::string const name = argc > 1 ? std::string(argv[k + 1]) : cwd;
    // The tree may change under another session while it is listed.
    zlb::os::mutex_guard g(sh.lock());
    node* dir = nullptr;
    if (sh.find(dir, name.c_str())) {
      if (dir->access_allowed(sh.auth_context(), zlb::acl::perm_read))
        dir->list(out, sh.auth_context());
      else
        out << argv[0] << ": " << name << ": Permission denied" << std::endl;
      continue;
    }
    // A name that is no directory may be a command: "/bin/pwd" splits into "/bin/" and "pwd", and
    // a plain "a" is sought in the current directory. The slash stays with the directory part, so
    // "/x" leads to "/" and not to an empty path.
    std::size_t const slash = name.rfind('/');
    std::string const dir_text = slash == std::string::npos ? cwd : name.substr(0, slash + 1);
    std::string const label = slash == std::string::npos ? name : name.substr(slash + 1);
    item* cmd = nullptr;
    if (sh.find(dir, dir_text.c_str())) {
      if (!dir->access_allowed(sh.auth_context(), zlb::acl::perm_execute)) {
        out << argv[0] << ": " << name << ": Permission denied" << std::endl;
        continue;
      }
      if (dir->find(label, cmd)) {
        out << "c " << label << std::endl;
        continue;
      }
    }
    out << argv[0] << ": " << name << ": No such command or directory" << std::endl;
  }
}

void builtins::export_handler(std::ostream& out, shell& sh, int argc, char** argv) {
  if (argc < 2) {
    // Names appear in the order in which the environment yields them; nothing is sorted here.
    for (auto const& [name, value] : sh.environment()) out << name << "=" << value << std::endl;
    return;
  }
  for (int i = 1; i < argc; ++i) {
    char const* const eq = std::strchr(argv[i], '=');
    if (eq == nullptr) continue;
    // For "B=x=y" the sign is at index 1, which gives the name "B" and the value "x=y".
    sh.environ_set(std::string(argv[i], static_cast<std::size_t>(eq - argv[i])), std::string(eq + 1));
  }
}

void builtins::unset_handler(std::ostream&, shell& sh, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) sh.environ_unset(argv[i]);
}

void builtins::whoami_handler(std::ostream& out, shell& sh, int, char**) { out << sh.auth_context().name << std::endl; }

void builtins::groups_handler(std::ostream& out, shell& sh, int, char**) {
  zlb::acl::list_groups(out, sh.auth_context());
  out << std::endl;
}

// The exception unwinds out of the running command line; arguments are ignored, so the code is 0
// even for "exit 5".
void builtins::exit_handler(std::ostream&, shell&, int, char**) { throw shell_exit{0}; }

}  // namespace zlb::command
