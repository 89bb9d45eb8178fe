// Users, groups, digests and password rights.
#include "zlb/acl/users.h"

#include "zlb/acl/state.h"
#include "zlb/dump/report.h"
#include "zlb/md5/sum.h"

#include <algorithm>
#include <cstring>

namespace zlb::acl {

namespace detail {
module_state& state() {
  static module_state* s = new module_state;
  return *s;
}
}  // namespace detail

namespace {

using detail::state;

// Copies of records, taken under the module mutex; handlers outlive them.
bool find_user(unsigned uid, user& out) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  auto it = s.users.find(uid);
  if (it == s.users.end()) return false;
  // The copy shares the handler pointer, so callers can use the handler after the mutex is
  // released, and methods that take the mutex themselves can be called on it.
  out = it->second;
  return true;
}

// Both buffers must hold at least DIGEST_LENGTH characters; no NUL ends the loop early.
bool digests_equal(const char* a, const char* b) {
  // Every octet is compared, so the time taken says nothing about the digest.
  unsigned char diff = 0;
  for (unsigned i = 0; i < DIGEST_LENGTH; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Takes ownership of handler. The list only grows here: when a uid is created again its record is
// replaced, but the old handler stays alive for copies of the old record that still point to it.
void make_user(unsigned uid, const std::string& name, password_handler* handler, const std::string& full_name,
               const std::string& home) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  if (handler) s.handlers.emplace_back(handler);
  s.users[uid] = user(uid, name, handler, full_name, home);
}

}  // namespace

bool ctx_is_group_member(context& ctx, unsigned gid) {
  return std::find(ctx.groups.begin(), ctx.groups.end(), gid) != ctx.groups.end();
}

user::user(unsigned uid_, const std::string& name_, password_handler* handler_, const std::string& full_name_,
           const std::string& home_)
    : uid(uid_), name(name_), handler(handler_), full_name(full_name_), home(home_) {}

group::group(unsigned gid_, const std::string& name_, const std::string& description_)
    : gid(gid_), name(name_), description(description_) {}

// Users changing their own password need one of their groups to have self_change; changer_groups
// are not consulted for them. For anyone else, a group containing this user must list one of the
// caller's groups as a changer: if user 5 is in group 2 and group 2 lists changer 1, members of
// group 1 may change user 5.
bool user::PasswordCanBeChanged(context& ctx) const {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  if (ctx.uid == uid) {
    for (unsigned gid : ctx.groups) {
      auto it = s.groups.find(gid);
      if (it != s.groups.end() && it->second.self_change) return true;
    }
    return false;
  }
  for (const auto& [gid, grp] : s.groups) {
    if (std::find(grp.members.begin(), grp.members.end(), uid) == grp.members.end()) continue;
    for (unsigned changer : grp.changer_groups)
      if (ctx_is_group_member(ctx, changer)) return true;
  }
  return false;
}

// Takes the module mutex twice, in the permission check and again for the realm, so it is called
// on a copy of the record without holding it.
bool user::set_password(const std::string& plain, context& ctx) {
  if (!PasswordCanBeChanged(ctx) || handler == nullptr) return false;
  char digest[DIGEST_BUFFER];
  encode_password(name, plain, digest);
  bool stored = handler->set_password(digest);
  std::memset(digest, 0, sizeof(digest));
  return stored;
}

bool user::check_password(const std::string& plain) const {
  // An empty password is refused before anything is hashed, and a user without a handler cannot
  // log in locally.
  if (plain.empty() || handler == nullptr) return false;
  // Zeroed first, so a handler that writes nothing leaves a stored digest of length 0, which the
  // length test refuses.
  char stored[DIGEST_BUFFER] = {}, given[DIGEST_BUFFER] = {};
  handler->get_password(stored);
  encode_password(name, plain, given);
  // An empty or short stored digest differs from every computed one.
  bool ok = std::strlen(stored) == DIGEST_LENGTH && digests_equal(stored, given);
  std::memset(given, 0, sizeof(given));
  return ok;
}

unsigned long user::LastTimePasswordChanged() const { return handler ? handler->LastTimePasswordChanged() : 0; }

// The realm is part of every computed digest, so digests stored under another realm stop matching
// once it changes.
void initialise_passwords(const char* realm) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  s.realm = realm ? realm : "";
}

void get_realm(std::string& out) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  out = s.realm;
}

// Call before creating configurable users: each takes the store set at that moment, and a later
// change does not reach handlers already made.
void initialise_config_agent(zlb::configs::agent* store) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  s.store = store;
}

void create_user(unsigned uid, const std::string& name, const char* default_digest, const std::string& full_name,
                 const std::string& home, bool configurable) {
  password_handler* handler = nullptr;
  if (!configurable) {
    handler = new fixed_pw_handler(default_digest);
  } else {
    // Only the pointer is read under the mutex; it is released before the handler is built and
    // before make_user takes it again.
    zlb::configs::agent* store;
    {
      auto& s = state();
      zlb::os::mutex_guard g(s.lock);
      store = s.store;
    }
    // Without a store the user gets no handler, so no password matches.
    if (ZLB_ASSERT(store != nullptr)) handler = new config_pw_handler(*store, uid, default_digest);
  }
  make_user(uid, name, handler, full_name, home);
}

// Without a handler, checking or setting a password fails for this user.
void create_user(unsigned uid, const std::string& name) { make_user(uid, name, nullptr, "", ""); }

void create_group(unsigned gid, const std::string& name, const std::string& description) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  // An existing gid gets a fresh record, so its members and password rights have to be set again.
  s.groups[gid] = group(gid, name, description);
}

void create_group(unsigned gid, const std::string& name) { create_group(gid, name, name); }

// The group must exist already, but the uid is not looked up, so members may be added before their
// user. Adding one twice keeps a single entry and still returns true.
bool add_user_to_group(unsigned uid, unsigned gid) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  auto it = s.groups.find(gid);
  if (it == s.groups.end()) return false;
  auto& members = it->second.members;
  if (std::find(members.begin(), members.end(), uid) == members.end()) members.push_back(uid);
  return true;
}

void set_password_permissions(unsigned gid, bool self_change, std::list<unsigned>& changers) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  auto it = s.groups.find(gid);
  if (it == s.groups.end()) return;
  it->second.self_change = self_change;
  // Replaces the earlier changers rather than adding to them; an unknown gid is ignored without
  // notice.
  it->second.changer_groups = changers;
}

// Hashes name:realm:password with MD5, the form HTTP digest authentication calls HA1. For user
// "ann", realm "box" and password "pw" the input is "ann:box:pw". The name is part of it, so a
// digest fits only the name it was made for. out needs DIGEST_BUFFER characters.
void encode_password(const std::string& user_name, const std::string& password, char* out) {
  std::string realm;
  get_realm(realm);
  zlb::md5::sum digest;
  digest.append(user_name.data(), static_cast<int>(user_name.size()));
  digest.append(":", 1);
  digest.append(realm.data(), static_cast<int>(realm.size()));
  digest.append(":", 1);
  digest.append(password.data(), static_cast<int>(password.size()));
  digest.finish(out, static_cast<int>(DIGEST_BUFFER));
}

// Names match exactly, including case; if two users share one, the lowest uid wins because the map
// is ordered. NO_ID is what sends a login on to the outside source.
unsigned find_username(std::string& name) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  for (const auto& [uid, u] : s.users)
    if (u.name == name) return uid;
  return NO_ID;
}

void get_username(unsigned uid, std::string& out) {
  user u;
  out = find_user(uid, u) ? u.name : "(unknown)";
}

// Yields the digest, not the plain password. An unknown uid leaves out untouched, a user without a
// handler clears it, and an empty stored digest still returns true.
bool get_password(unsigned uid, std::string& out) {
  user u;
  if (!find_user(uid, u)) return false;
  if (u.handler == nullptr) {
    out.clear();
    return false;
  }
  char digest[DIGEST_BUFFER] = {};
  u.handler->get_password(digest);
  out = digest;
  return true;
}

unsigned long get_last_time_password_changed(unsigned uid) {
  user u;
  return find_user(uid, u) ? u.LastTimePasswordChanged() : 0;
}

bool initialise_context(unsigned uid, context& ctx) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  auto it = s.users.find(uid);
  if (it == s.users.end()) return false;
  ctx.uid = uid;
  // Groups are appended, so the caller passes a context whose list is empty, as the login check
  // does; otherwise old memberships would remain.
  for (const auto& [gid, grp] : s.groups)
    if (std::find(grp.members.begin(), grp.members.end(), uid) != grp.members.end()) ctx.groups.push_back(gid);
  // This is the full name; the login check overwrites it with the login name afterwards.
  ctx.name = it->second.full_name;
  return true;
}

void list_groups(std::ostream& out, unsigned uid) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  for (const auto& [gid, grp] : s.groups)
    if (std::find(grp.members.begin(), grp.members.end(), uid) != grp.members.end()) out << grp.description << " ";
}

void list_groups(std::ostream& out, context& ctx) {
  auto& s = state();
  zlb::os::mutex_guard g(s.lock);
  // Follows the order of the context and skips ids whose group does not exist.
  for (unsigned gid : ctx.groups) {
    auto it = s.groups.find(gid);
    if (it != s.groups.end()) out << it->second.description << " ";
  }
}

bool set_password(unsigned uid, const std::string& plain, context& ctx) {
  user u;
  return find_user(uid, u) && u.set_password(plain, ctx);
}

// A null ctx skips the permission check. The empty digest has length 0 instead of 32, so every
// password is refused until a new one is set. Fixed handlers reject the change and give false.
bool invalidate_password(unsigned uid, context* ctx) {
  user u;
  if (!find_user(uid, u)) return false;
  if (ctx != nullptr && !u.PasswordCanBeChanged(*ctx)) return false;
  if (u.handler == nullptr) return false;
  return u.handler->set_password("");
}

}  // namespace zlb::acl
