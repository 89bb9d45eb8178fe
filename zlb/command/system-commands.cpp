// passwd, kill, reboot and dir.
#include "zlb/command/system-commands.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

#include "platform/root.h"
#include "zlb/acl/check-password.h"
#include "zlb/acl/users.h"
#include "zlb/command/dialogues.h"
#include "zlb/command/kept-commands.h"
#include "zlb/os/time.h"

namespace zlb::command {

namespace {

// The commands here act on accounts, processes and the unit's files for whoever holds the shell
// that runs them. Each command object owns an item that binds its name to its cmd method, and the
// insert functions at the end place such objects in a shell's tree. When a line names the command,
// cmd checks the arguments, asks its questions through the running shell and writes the outcome to
// the stream it was given. Changes to accounts pass on that shell's login context, on which the
// account functions base their answer.
constexpr int PASSWORD_MAX = 16;
constexpr std::size_t PASSWORD_MIN = 4;
constexpr unsigned long REBOOT_PAUSE_US = 2000000;
constexpr int KILL_SELF_STATUS = 5;

// Overwrites a text that held a password before it is let go.
void wipe(std::string& s) {
  // Clearing alone would only set the length to 0 and leave the characters in the buffer, so they
  // are overwritten first.
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// One hidden password entry; false, with its messages written, when it
// failed (no answer in time, or longer than the limit).
bool ask_password(std::ostream& out, shell& sh, char const* prompt, std::string& entered) {
  // Flushed by hand because the prompt ends without a newline and would otherwise wait in the
  // stream.
  out << prompt << std::flush;
  if (user_string(out, sh, STRING_TIMEOUT, entered, false, PASSWORD_MAX)) return true;
  wipe(entered);
  out << std::endl << "error: Invalid password." << std::endl;
  return false;
}

void lock_account(std::ostream& out, shell& sh, unsigned uid, std::string const& name) {
  out << "confirm locking account " << name << "? (y/N)?" << std::endl;
  bool yes = false;
  if (!user_yes_no(out, sh, YES_NO_TIMEOUT, yes)) {
    out << "No response.";
    // No answer in time is turned into a no, so both cases leave through the one branch below.
    yes = false;
  }
  if (!yes) {
    out << "Locking " << name << " aborted." << std::endl;
    return;
  }
  if (zlb::acl::invalidate_password(uid, &sh.auth_context()))
    out << "User " << name << " locked. Please remember to save your changes." << std::endl;
  else
    out << "Locking " << name << " failed." << std::endl;
}

// Every way out wipes the passwords entered so far, and where a result must be reported, it is
// kept in a variable and the text wiped before the message is written.
void change_password(std::ostream& out, shell& sh, unsigned uid, std::string const& name) {
  out << "Changing password for " << name << "." << std::endl;
  // The current password is asked only for the session's own account. For another account,
  // set_password alone decides from the login context whether the change is allowed.
  if (uid == sh.auth_context().uid) {
    std::string current;
    if (!ask_password(out, sh, "Enter current password: ", current)) return;
    std::string service = "password change";
    std::string remote;
    std::string user = name;
    // The check fills a context of its own, so the session's login context stays as it was
    // whatever the answer.
    zlb::acl::context fresh;
    auto answer = zlb::acl::check_password(service, remote, user, current, fresh, true);
    wipe(current);
    if (answer != zlb::acl::auth_accepted) {
      out << "error: Password incorrect." << std::endl;
      return;
    }
  }
  std::string fresh_password, again;
  if (!ask_password(out, sh, "Enter new password: ", fresh_password)) return;
  if (fresh_password.size() < PASSWORD_MIN) {
    wipe(fresh_password);
    out << "error: Password too short." << std::endl;
    return;
  }
  if (!ask_password(out, sh, "Retype password: ", again)) {
    wipe(fresh_password);
    return;
  }
  bool const same = fresh_password == again;
  wipe(again);
  if (!same) {
    wipe(fresh_password);
    out << "error: Passwords don't match." << std::endl;
    return;
  }
  bool const changed = zlb::acl::set_password(uid, fresh_password, sh.auth_context());
  wipe(fresh_password);
  if (changed)
    out << "Password changed. Please remember to save your changes." << std::endl;
  else
    out << "error: Password change failed." << std::endl;
}

// The unit path of a typed path, without "." and ".." steps: ".." at the
// top stays at the top, so the result never names anything above "/".
std::string normalised(char const* typed) {
  std::vector<std::string> parts;
  std::string const text(typed);
  std::size_t at = 0;
  // The bound includes the end of the text, so an empty path and a final "/" each yield one empty
  // part, which is dropped. The last part sets the position to size + 1 and ends the loop. For
  // example, "/../etc//./config/" keeps etc and config and gives "/etc/config"; a path without a
  // leading "/" is read from the top as well.
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string const part = text.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (auto const& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Whether a host path, its links followed, lies inside the unit root.
bool inside_root(std::string const& host_path) {
  char resolved[PATH_MAX];
  char top[PATH_MAX];
  // A path that does not exist cannot be resolved and counts as outside, and so does a link whose
  // target is missing.
  if (::realpath(host_path.c_str(), resolved) == nullptr) return false;
  // The root is resolved too, because it may itself be reached through links and the comparison is
  // between resolved texts.
  if (::realpath(zt::platform::unit_path("/").c_str(), top) == nullptr) return false;
  std::string const root(top);
  std::string const found(resolved);
  // With "/" as root the prefix below would be "//", which no resolved path starts with.
  if (root == "/") return true;
  // The added "/" keeps neighbours apart: under the root /unit, /unit/etc is inside but /unit2/etc
  // is not.
  return found == root || found.rfind(root + "/", 0) == 0;
}

}  // namespace

passwd::passwd() : item_(new item_handler<passwd>("passwd", *this, &passwd::cmd, nullptr)) {}
passwd::~passwd() { delete item_; }

void passwd::cmd(std::ostream& out, shell& sh, int argc, char** argv) {
  zlb::acl::context& ctx = sh.auth_context();
  bool lock = false;
  // The session's own user by the name the user table gives its uid (the
  // login context carries the full name).
  std::string name;
  zlb::acl::get_username(ctx.uid, name);
  if (argc >= 2 && std::strcmp(argv[1], "-l") == 0) {
    lock = true;
    if (argc >= 3) name = argv[2];
  } else if (argc >= 2) {
    name = argv[1];
  }
  // The name is turned into a uid and back, so the messages show the name held in the user table.
  // Comparing uids afterwards also catches a user who types the own name after -l.
  unsigned const uid = zlb::acl::find_username(name);
  if (uid == zlb::acl::NO_ID) {
    out << "error: unknown user." << std::endl;
    return;
  }
  std::string shown;
  zlb::acl::get_username(uid, shown);
  if (lock) {
    if (uid == ctx.uid) {
      out << "Cannot lock your self" << std::endl;
      return;
    }
    lock_account(out, sh, uid, shown);
    return;
  }
  change_password(out, sh, uid, shown);
}

cexit::cexit(int pid) : item_(new item_handler<cexit>("kill", *this, &cexit::cmd, nullptr)), pid_(pid) {}
cexit::~cexit() { delete item_; }

void cexit::cmd(std::ostream&, shell&, int, char**) {
  std::cout << std::endl;
  // The value -1 stands for this program and must not reach kill, where it would address every
  // process the caller may signal.
  if (pid_ == -1) {
    // _exit does not flush the C streams, so that is done before it.
    std::fflush(nullptr);
    ::_exit(KILL_SELF_STATUS);
  }
  ::kill(pid_, SIGTERM);
}

reboot::reboot(void (*action)())
    : item_(new item_handler<reboot>("reboot", *this, &reboot::cmd, nullptr)), action_(action) {}
reboot::~reboot() { delete item_; }

void reboot::cmd(std::ostream& out, shell& sh, int argc, char** argv) {
  bool force = false;
  // Each argument has to begin with -f; one that does not ends the command before anything is
  // asked or restarted.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-f", 2) != 0) {
      out << "error: unknown option." << std::endl;
      return;
    }
    force = true;
  }
  if (!force) {
    out << "Are you sure you want to REBOOT (y/N) ? " << std::flush;
    if (!user_confirms(out, sh, false)) {
      out << "Reboot not performed." << std::endl;
      return;
    }
  }
  out << "Rebooting, please wait ......." << std::flush;
  zlb::os::delay(REBOOT_PAUSE_US);
  // The action may be null, which leaves just the message and the pause, and it may return, in
  // which case the session goes on.
  if (action_ != nullptr) action_();
}

dir::dir() : item_(new item_handler<dir>("dir", *this, &dir::cmd, nullptr)) {}
dir::~dir() { delete item_; }

void dir::cmd(std::ostream& out, shell&, int argc, char** argv) {
  if (argc < 2) {
    out << "error: need to supply a path." << std::endl;
    return;
  }
  char const* typed = argv[1];
  // The typed path is kept for the messages, so the host path of the unit root does not appear in
  // them.
  std::string const host = zt::platform::unit_path(normalised(typed));
  // The directory is opened only once its resolved path is found inside the root. Missing, outside
  // and not a directory all end in the same error.
  DIR* d = inside_root(host) ? ::opendir(host.c_str()) : nullptr;
  if (d == nullptr) {
    out << "error: cannot read: " << typed << std::endl;
    return;
  }
  // Two passes over the directory: the first finds the count for the heading and the longest name
  // for the column width, the second writes the lines.
  std::size_t count = 0, longest = 0;
  while (dirent* e = ::readdir(d)) {
    ++count;
    longest = std::max(longest, std::strlen(e->d_name));
  }
  out << typed << ": total " << count << std::endl;
  ::rewinddir(d);
  std::ostringstream lines;
  while (dirent* e = ::readdir(d)) {
    std::string const entry = host + "/" + e->d_name;
    lines << std::left << std::setw(static_cast<int>(longest + 1)) << e->d_name << std::right;
    struct stat st;
    struct stat link;
    // A link that leads out of the root shows no size.
    bool const escapes = ::lstat(entry.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !inside_root(entry);
    // stat follows links, so a link that stays inside the root shows the size of its target; an
    // entry that cannot be read gets dashes.
    if (!escapes && ::stat(entry.c_str(), &st) == 0)
      lines << std::setw(10) << static_cast<long long>(st.st_size) << "\n";
    else
      lines << "   ------\n";
  }
  ::closedir(d);
  out << lines.str() << std::flush;
}

// The insert functions differ only in the command type and in what its constructor takes: nothing,
// a pid or an action.
bool insert_passwd(shell& sh, std::string const& path) { return insert_kept<passwd>(sh, path.c_str()); }
bool insert_dir(shell& sh, std::string const& path) { return insert_kept<dir>(sh, path.c_str()); }
bool insert_cexit(shell& sh, std::string const& path, int pid) { return insert_kept<cexit>(sh, path.c_str(), pid); }
bool insert_reboot(shell& sh, std::string const& path, void (*action)()) {
  return insert_kept<reboot>(sh, path.c_str(), action);
}

}  // namespace zlb::command
