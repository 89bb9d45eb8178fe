// The shell tree with its paths, and the root shell and session copies.
#include "zlb/command/shell.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "zlb/command/builtins.h"
#include "zlb/command/line-editor.h"

namespace zlb::command {

namespace {
// Host time: how often a wait for the session's end looks at the thread's
// state besides being told, and the pause while the thread leaves its record.
constexpr auto END_RECHECK = std::chrono::milliseconds(100);
constexpr auto LEAVING_PAUSE = std::chrono::microseconds(200);

// Walks the components of an absolute directory text ("/a/b/") from start.
// Returns the directory reached, or null at the first component not found;
// missing_at, when given, receives the offset of that component.
node* walk(node* start, std::string const& text, std::size_t* missing_at = nullptr) {
  node* here = start;
  // Starts behind the leading slash, so "/" alone returns start at once. In /a//b/ the component
  // at offset 3 is empty, which ends the walk with 3 in missing_at.
  std::size_t pos = 1;
  while (pos < text.size()) {
    std::size_t const end = text.find('/', pos);
    std::string const label = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    node* next = nullptr;
    if (label.empty() || !here->find(label, next)) {
      if (missing_at) *missing_at = pos;
      return nullptr;
    }
    here = next;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return here;
}

}  // namespace

std::atomic<int> shell::shell_instances{0};

shell::shell(unsigned int uid, std::string const& home, std::ostream& out) : out_(&out) {
  context_.uid = uid;
  environment_["PATH"] = "/bin";
  environment_["HOME"] = home;
  environment_["CWD"] = home;
  environment_["PS1"] = "$ ";
  environment_["SHELL"] = "krv";
  lock_ = new zlb::os::mutex(false);
  root_ = new node("");
  created_ = new std::list<node*>;
  // bin_ also marks the owning shell: copies do not take it over, and the destructor frees the
  // tree, the lists and the lock only where it is set.
  bin_ = new node("bin");
  acls_ = new std::list<zlb::acl::acl*>;
  root_->insert(*bin_);
  // The builtins receive a shell still under construction: tree, variables, lock and access lists
  // are in place by now, the instance number is not.
  builtins_ = new builtins(*this);
  builtins_->insert(bin_);
  instances_ = &shell_instances;
  instance_ = ++*instances_;
  set_ppid();
}

// Shares the tree, the access lists and the lock by pointer but has its own variables and login
// context. An editor or a running command is not taken over. The root shell must outlive its
// copies, since it frees what they share.
shell::shell(shell const& other)
    : out_(other.out_),
      root_(other.root_),
      created_(other.created_),
      environment_(other.environment_),
      builtins_(other.builtins_),
      context_(other.context_),
      acls_(other.acls_),
      lock_(other.lock_),
      instances_(other.instances_) {
  {
    zlb::os::mutex_guard g(*lock_);
    instance_ = ++*instances_;
  }
  set_ppid();
}

shell::~shell() {
  if (editor_ != nullptr) {
    // A session still running would use the editor after it is gone.
    if (!zlb::os::thread_erased(thread_, 0, 0)) {
      editor_->terminate();
      wait_session_end();
    }
    delete editor_;
    editor_ = nullptr;
  }
  if (bin_ != nullptr) {
    {
      // This guard has to end before the lock itself is deleted, hence the inner block.
      zlb::os::mutex_guard g(*lock_);
      delete root_;
      for (node* n : *created_) delete n;
      delete created_;
      delete bin_;
      delete builtins_;
      for (zlb::acl::acl* a : *acls_) delete a;
      delete acls_;
    }
    delete lock_;
  }
}

void shell::set_ppid() {
  char text[16];
  std::snprintf(text, sizeof text, "%-8d", instance_);
  environment_["PPID"] = text;
}

// A missing name is added with an empty value, so a mere read makes environ_isset true. The
// reference is to the stored value and is no longer valid after environ_unset.
std::string const& shell::environ_get(std::string const& name) { return environment_[name]; }

void shell::environ_set(std::string const& name, std::string const& value) { environment_[name] = value; }

void shell::environ_unset(std::string const& name) { environment_.erase(name); }

void shell::set_auth_context(zlb::acl::context& ctx) {
  context_ = ctx;
  environment_["USER"] = ctx.name;
}

void shell::redirect(std::ostream& out) { out_ = &out; }

// False between commands: run sets current_ before invoke and clears it afterwards, also when the
// command throws.
bool shell::access_allowed(zlb::acl::permissions perm) {
  return current_ != nullptr && current_->access_allowed(context_, perm);
}

char const* shell::basename(char const* path) {
  if (path == nullptr) return nullptr;
  char const* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return path;
  return slash + 1;
}

// Leaves . and .. for the walk to resolve. With CWD /a, path b and final_slash the result is
// /a/b/. An empty or unset CWD counts as the root, and a null path as CWD itself.
std::string shell::absolute(char const* path, bool final_slash) {
  std::string text;
  if (path == nullptr || path[0] != '/') {
    text = environ_get("CWD");
    if (text.empty() || text.back() != '/') text += '/';
  }
  if (path != nullptr) text += path;
  if (final_slash && (text.empty() || text.back() != '/')) text += '/';
  return text;
}

int shell::find(node*& out, char const* path) {
  std::string const text = absolute(path, true);
  zlb::os::mutex_guard g(*lock_);
  out = walk(root_, text);
  return out != nullptr;
}

int shell::mknode(char const* path, bool make_parents) {
  std::string const text = absolute(path, true);
  zlb::os::mutex_guard g(*lock_);
  std::size_t missing = 0;
  // An existing directory counts as success without a permission check. Otherwise missing is where
  // the new part starts, 3 for y in /x/y/z/ when only /x exists.
  if (walk(root_, text, &missing) != nullptr) return 1;
  // Everything above the first missing component exists.
  node* here = walk(root_, text.substr(0, missing));
  if (here == nullptr) return 0;
  std::size_t pos = missing;
  while (pos < text.size()) {
    std::size_t const end = text.find('/', pos);
    bool const last = end == std::string::npos || end + 1 >= text.size();
    std::string const label = text.substr(pos, end - pos);
    if (!last && !make_parents && pos == missing) return 0;
    // Names that the path walk gives another meaning can't be directories.
    if (label.empty() || label == "." || label == "..") return 0;
    if (!here->access_allowed(context_, zlb::acl::perm_write)) return 0;
    node* fresh = new node(label);
    // A refused node is not yet in created_, so it is freed here; an accepted one is freed by the
    // root shell's destructor.
    if (!here->insert(*fresh)) {
      delete fresh;
      return 0;
    }
    created_->push_back(fresh);
    here = fresh;
    pos = end + 1;
  }
  return 1;
}

int shell::insert(node& n, char const* path) {
  // find takes the same lock again, so lock_ must be one that its holder may enter twice. The node
  // is not added to created_: it stays the caller's to keep alive and free.
  zlb::os::mutex_guard g(*lock_);
  node* dir = nullptr;
  if (!find(dir, path) || !dir->access_allowed(context_, zlb::acl::perm_write)) return 0;
  return dir->insert(n);
}

int shell::insert(item& i, char const* path) {
  zlb::os::mutex_guard g(*lock_);
  node* dir = nullptr;
  if (!find(dir, path) || !dir->access_allowed(context_, zlb::acl::perm_write)) return 0;
  return dir->insert(i);
}

int shell::set_node_acl(char const* path, zlb::acl::acl* acl) {
  zlb::os::mutex_guard g(*lock_);
  node* dir = nullptr;
  if (!find(dir, path) || !dir->access_allowed(context_, zlb::acl::perm_write)) return 0;
  dir->set_acl(acl);
  return 1;
}

int shell::set_item_acl(char const* path, zlb::acl::acl* acl) {
  std::string const text = absolute(path, false);
  // /bin/cmd gives slash 4, directory /bin and label cmd. The absolute text has at least one
  // slash, so rfind succeeds.
  std::size_t const slash = text.rfind('/');
  // A command right under the root has an empty directory part: the root.
  std::string const dir_text = slash == 0 ? std::string("/") : text.substr(0, slash);
  std::string const label = text.substr(slash + 1);
  zlb::os::mutex_guard g(*lock_);
  node* dir = nullptr;
  item* cmd = nullptr;
  if (!find(dir, dir_text.c_str()) || !dir->find(label, cmd)) return 0;
  if (!cmd->access_allowed(context_, zlb::acl::perm_write)) return 0;
  cmd->set_acl(acl);
  return 1;
}

// The root shell's destructor frees the list, so callers must not delete it, and nodes or commands
// may point to it until then.
zlb::acl::acl* shell::create_acl() {
  auto* a = new zlb::acl::acl();
  zlb::os::mutex_guard g(*lock_);
  acls_->push_back(a);
  return a;
}

int shell::get_char(unsigned long timeout) { return editor_ ? editor_->get_char(timeout) : -1; }

int shell::check_char() { return editor_ ? editor_->check_char() : -1; }

void shell::flush() {
  if (editor_) editor_->flush();
}

void shell::show_history() {
  if (editor_) editor_->show_history(*out_);
}

bool shell::terminated() { return editor_ != nullptr && editor_->terminated(); }

int shell::execute(terminal::in& in, int priority, int stack) {
  // editor_ stays set after a session ends, so a shell object runs one session at most. It has to
  // be set before the thread starts, as reader reads no lines without it.
  if (editor_ != nullptr) return 0;
  editor_ = new line_editor(in, LINE_SIZE, 20);
  editor_->insert_history_cmd(*this, "/bin");
  thread_.insert("ship", *this, &shell::reader, priority, stack, 0);
  return 1;
}

// Waits until the session thread is gone, so a command running in that session must not call it:
// it would wait for itself.
void shell::terminate(terminal::in& in) {
  if (editor_ == nullptr) return;
  in.terminate();
  wait_session_end();
}

void shell::wait_session_end() {
  {
    // wait_for gives up ended_lock_ while it sleeps, and tell_end in reader needs that lock to set
    // ended_. Looking at the thread as well covers one that goes without ever entering reader.
    std::unique_lock<std::mutex> g(ended_lock_);
    while (!ended_ && !zlb::os::thread_erased(thread_, 0, 0)) ended_cv_.wait_for(g, END_RECHECK);
  }
  // The body has returned; the thread's last steps leave its record.
  while (!zlb::os::thread_erased(thread_, 0, 0)) std::this_thread::sleep_for(LEAVING_PAUSE);
}

}  // namespace zlb::command
