// Access limits, the access-control handler with its login cache, and the
// page functions "authGet" and "authSet".
#include "zlb/web/security.h"

#include <cstdlib>
#include <cstring>

#include "zlb/acl/check-password.h"
#include "zlb/acl/users.h"
#include "zlb/md5/sum.h"
#include "zlb/os/time.h"
#include "zlb/web/changes.h"
#include "zlb/web/request.h"
#include "zlb/web/server.h"
#include "zlb/webserver/ws/credentials.h"
#include "zlb/webserver/ws/handler.h"

namespace zlb::web {

namespace {

constexpr char const* NO_RIGHTS = "---";
// auth_set_handler reads AUTH_UID back with strtoul and cuts it to unsigned, so "-1" becomes the
// largest unsigned value, not a negative one.
constexpr char const* NOBODY = "-1";
// One text for each failed login, so the answer does not tell an unknown name from a wrong
// password or an old nonce.
constexpr char const* INVALID_LOGIN = "Access Denied\nInvalid username / password";
constexpr std::size_t MIN_PASSWORD = 4;

// 33 bytes hold the 32 hex digits of a 16-byte MD5 and the closing zero, which the return needs to
// build its string.
std::string md5_hex(std::string const& text) {
  zlb::md5::sum sum;
  sum.append(text.data(), static_cast<int>(text.size()));
  char out[33];
  sum.finish(out, sizeof(out));
  return out;
}

// Compares in a time that does not tell where two texts of a length differ.
bool same(std::string const& a, char const* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  unsigned char diff = 0;
  // The loop has no early exit: differing bits gather in diff and stay there. 'a' against 'c'
  // leaves 0x02, whatever follows.
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Publishes the outcome of a login for the page. auth_set_handler later takes the uid from
// AUTH_UID to find the acting user's cached login.
void grant(websRec* wp, zlb::acl::acl* acl, zlb::acl::context& who) {
  char perms[4];
  make_perms_string(acl, who, perms);
  websSetVar(wp, "AUTH_PERMS", perms);
  websSetVar(wp, "AUTH_UID", std::to_string(who.uid).c_str());
}

// Returns WEBS_HANDLED so that a caller can answer 401 and leave in one statement. The message
// goes through "%s", so a percent sign in it is not read as a format.
int refuse(websRec* wp, char const* message) {
  websError(wp, 401, "%s", message);
  return WEBS_HANDLED;
}

// A Digest response: for this request's own URL, with a nonce this process
// gave out lately and a count above those it came with before, matching the
// user's stored digest. Not cached.
int digest_login(websRec* wp, access_limit const& limit, char const* user) {
  std::string name = user;
  const unsigned uid = zlb::acl::find_username(name);
  // The response is computed over the URI the client names. Without this comparison a response
  // made for one page would also open another.
  if (wp->digestUri == nullptr || wp->url == nullptr || std::strcmp(wp->digestUri, wp->url) != 0)
    return refuse(wp, INVALID_LOGIN);
  // The age is in milliseconds, and 300000 of them are five minutes; an age of exactly 300000
  // still passes. A negative age is refused in the same way as one that is too high.
  const long age = websNonceAge(wp->digestNonce);
  if (age < 0 || age > security::NONCE_LIFETIME_MS) {
    // A fresh nonce, and the client may try again with it unasked.
    wp->flags |= WEBS_AUTH_DIGEST | WEBS_AUTH_STALE;
    return refuse(wp, INVALID_LOGIN);
  }
  std::string expected;
  zlb::web::calc_digest(wp, uid, expected);
  zlb::acl::context who;
  // An empty expected digest has to be refused by itself, since an empty response would equal it.
  // The null test must come before same(), which takes the length of its second text. The context
  // is set up only after the response has matched.
  if (expected.empty() || wp->digestResponse == nullptr || !same(expected, wp->digestResponse) ||
      !zlb::acl::initialise_context(uid, who))
    return refuse(wp, INVALID_LOGIN);
  // The count is spent only after the response has proved right, so a request with a wrong digest
  // does not use up a count of the real client. Without a qop there is no count to hand over,
  // hence the null.
  if (!websNonceUse(wp->digestNonce, wp->digestQop != nullptr ? wp->digestNc : nullptr)) {
    // A count seen before with this nonce: a response sent again. The
    // client that made it takes the fresh nonce.
    wp->flags |= WEBS_AUTH_DIGEST | WEBS_AUTH_STALE;
    return refuse(wp, INVALID_LOGIN);
  }
  grant(wp, limit.acl, who);
  return WEBS_NOT_HANDLED;
}

// A cached login holds for a while, for the same password, while the user's
// password stays as it was and the user can log in at all.
bool still_valid(access_session const& s, std::string const& check) {
  std::string digest;
  // The tests in memory come first and the user store is asked last. Age 899 still holds and 900
  // does not; a cache hit does not renew login_time, so a full check falls due however busy the
  // client is. The digest comparison also catches a changed password whose stamp is equal.
  return zlb::os::elapsed(s.login_time) < security::SESSION_SECONDS && same(s.password_check, check.c_str()) &&
         s.password_stamp == zlb::acl::get_last_time_password_changed(s.context.uid) &&
         zlb::acl::get_password(s.context.uid, digest) && !digest.empty() && digest == s.stored_digest;
}

// Tries the cache first and asks check_password only when no entry holds. A login still pending
// returns before the cache is touched, so the request can run through here again from the start.
int basic_login(security& sec, websRec* wp, access_limit const& limit, char const* user, char const* password) {
  std::string name = user, given = password, remote = wp->peerAddr;
  const std::string check = md5_hex(given);
  auto& sessions = sec.sessions();
  access_session* found = nullptr;
  for (access_session* s : sessions) {
    // An entry belongs to a name and an address together: one user at two addresses has two
    // entries. The password is not part of the key, so another password finds the entry too, fails
    // in still_valid and goes on to the full check.
    if (s->context.name == name && s->remote == remote) {
      found = s;
      break;
    }
  }
  if (found != nullptr && still_valid(*found, check)) {
    // Keeps the list in order of use, on which the choice of the entry to give up depends. Moving
    // the pointer is fine here because the loop over the list has ended.
    if (sessions.front() != found) {
      sessions.remove(found);
      sessions.push_front(found);
    }
    // The cache remembers who logged in, not what they may do: the rights are worked out again for
    // this request's own limit.
    grant(wp, limit.acl, found->context);
    return WEBS_NOT_HANDLED;
  }
  std::string service = "web";
  zlb::acl::context who;
  const zlb::acl::auth_responses r = zlb::acl::check_password(service, remote, name, given, who, false);
  if (r == zlb::acl::auth_pending) return WEBS_RUN_AGAIN;
  if (r != zlb::acl::auth_accepted) return refuse(wp, INVALID_LOGIN);
  grant(wp, limit.acl, who);
  access_session* s;
  // Three sources for the entry: the outdated one of this client, a new one while there are fewer
  // than 15, or else the one at the back. With 15 cached, a sixteenth client takes over the object
  // used longest ago. An entry must leave its old place before push_front, or the list would hold
  // it twice and the destructor would delete it twice.
  if (found != nullptr) {
    sessions.remove(found);
    s = found;
  } else if (sessions.size() < security::MAX_SESSIONS) {
    s = new access_session;
  } else {
    s = sessions.back();
    sessions.pop_back();
  }
  sessions.push_front(s);
  s->password_check = check;
  s->context = who;
  s->remote = remote;
  s->login_time = static_cast<unsigned>(zlb::os::uptime());
  s->password_stamp = static_cast<unsigned>(zlb::acl::get_last_time_password_changed(who.uid));
  // A reused object may still hold another user's digest. Cleared first, it stays empty if
  // get_password fails, and still_valid then turns the entry down, so the next request gets a full
  // check.
  s->stored_digest.clear();
  zlb::acl::get_password(who.uid, s->stored_digest);
  return WEBS_NOT_HANDLED;
}

}  // namespace

// --- sessions and limits -----------------------------------------------------

access_session::access_session() : login_time(static_cast<unsigned>(zlb::os::uptime())), password_stamp(0) {}

// stored_digest is left empty as well, which still_valid does not accept.
access_session::access_session(access_session const& other)
    : context(other.context), password_check(other.password_check), login_time(other.login_time), password_stamp(0) {}

security::security() = default;

// Entries and limits are owned here through raw pointers. The access lists the limits point to
// belong to others and are left alone.
security::~security() {
  for (access_session* s : sessions_) delete s;
  for (access_limit* l : limits_) delete l;
}

void security::attach_acl(char const* prefix, zlb::acl::acl* acl, access_types type) {
  zlb::os::mutex_guard g(mutex_);
  for (access_limit* l : limits_) {
    if (l->prefix == (prefix ? prefix : "")) {
      l->acl = acl;
      return;
    }
  }
  limits_.push_back(new access_limit(prefix, acl, type));
}

access_limit* security::url_has_limit(char const* path) {
  zlb::os::mutex_guard g(mutex_);
  // The whole path, then each directory around it ending in '/', up to "/".
  std::string s = path ? path : "";
  // For "/a/b.html" it tries "/a/b.html", then "/a/", then "/", and stops at the empty text. A
  // limit on "/a" without the slash therefore does not cover "/a/b.html", and one with an empty
  // prefix matches no path.
  while (!s.empty()) {
    for (access_limit* l : limits_)
      if (l->prefix == s) return l;
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    while (!s.empty() && s.back() != '/' && s.back() != '\\') s.pop_back();
  }
  return nullptr;
}

// Takes the lock and then calls url_has_limit, which takes it again, so mutex_ must let its holder
// lock it twice. The copy stays usable if remove_acl deletes the limit meanwhile; the access list
// it points to must still outlive the request.
bool security::find_limit(char const* path, access_limit& found) {
  zlb::os::mutex_guard g(mutex_);
  access_limit* l = url_has_limit(path);
  if (l == nullptr) return false;
  found = *l;
  return true;
}

// Pages of a removed limit fall back to the limit of the next directory around them, or are open
// with "rwx" if there is none. The return straight after erase matters, as the iterator is no
// longer valid.
void security::remove_acl(char const* prefix) {
  zlb::os::mutex_guard g(mutex_);
  for (auto it = limits_.begin(); it != limits_.end(); ++it) {
    if ((*it)->prefix == (prefix ? prefix : "")) {
      delete *it;
      limits_.erase(it);
      return;
    }
  }
}

void security::insert(server& s) {
  if (asp_ != nullptr) return;
  asp_ = std::make_unique<security_asp>(*this);
  asp_->insert(s);
}

void security::set_realm(char const* realm) { websSetRealm(realm); }

// --- the access-control handler ---------------------------------------------

int auth_handler(websRec* wp, char*, char*, void* arg, char*, char* path, char*) {
  // Before any login is looked at: another site's page posts nothing here.
  if (refuse_other_site_post(wp)) return WEBS_HANDLED;
  auto* sec = static_cast<security*>(arg);
  access_limit limit(nullptr, nullptr, access_login);
  // A page without a limit is open with full rights, and any credentials sent along are not
  // checked.
  if (!sec->find_limit(path, limit)) {
    websSetVar(wp, "AUTH_PERMS", "rwx");
    websSetVar(wp, "AUTH_UID", NOBODY);
    return WEBS_NOT_HANDLED;
  }
  char const* user = websGetRequestUserName(wp);
  char const* password = websGetRequestPassword(wp);
  const int flags = websGetRequestFlags(wp);
  // Comes before the user is looked at, so even a right login gets the 404.
  if (limit.type == access_hidden) {
    websError(wp, 404, "Page Not Found");
    return WEBS_HANDLED;
  }
  // Optional access lets only a visitor without a name through. Whoever gives a name must also log
  // in correctly, or gets the 401.
  if (user == nullptr || *user == '\0') {
    if (limit.type == access_optional) {
      websSetVar(wp, "AUTH_PERMS", NO_RIGHTS);
      websSetVar(wp, "AUTH_UID", NOBODY);
      return WEBS_NOT_HANDLED;
    }
    if (limit.type == access_digest) wp->flags |= WEBS_AUTH_DIGEST;
    websError(wp, 401, "Access to this document requires a User ID");
    return WEBS_HANDLED;
  }
  if (password == nullptr || *password == '\0') {
    // A Digest request brings a response in place of a password, so the flag tells it from a Basic
    // login whose password is empty. The latter is refused without asking check_password.
    if (flags & WEBS_AUTH_DIGEST) return digest_login(wp, limit, user);
    if (limit.type == access_digest) wp->flags |= WEBS_AUTH_DIGEST;
    return refuse(wp, INVALID_LOGIN);
  }
  return basic_login(*sec, wp, limit, user, password);
}

zlb::acl::permissions make_perms_val(char const* text) {
  // "rw" gives 4 | 2 = 6, and so does "rwr", as a repeated letter sets the same bit. A null text
  // gives 0.
  unsigned p = 0;
  for (char const* c = text ? text : ""; *c; ++c) {
    if (*c == 'r') p |= zlb::acl::perm_read;
    if (*c == 'w') p |= zlb::acl::perm_write;
    if (*c == 'x') p |= zlb::acl::perm_execute;
  }
  return static_cast<zlb::acl::permissions>(p);
}

void make_perms_string(zlb::acl::acl* acl, zlb::acl::context& who, char* out) {
  if (acl == nullptr) {
    std::strcpy(out, "rwx");
    return;
  }
  out[0] = acl->access_allowed(who, zlb::acl::perm_read) ? 'r' : '-';
  out[1] = acl->access_allowed(who, zlb::acl::perm_write) ? 'w' : '-';
  out[2] = acl->access_allowed(who, zlb::acl::perm_execute) ? 'x' : '-';
  out[3] = '\0';
}

// --- "authGet" and "authSet" -------------------------------------------------

void security_asp::insert(server& s) {
  get_ = std::make_unique<asp<security_asp>>(s, *this, &security_asp::auth_get_handler);
  set_ = std::make_unique<asp<security_asp>>(s, *this, &security_asp::auth_set_handler, every_call);
  s.insert(*get_, "authGet");
  s.insert(*set_, "authSet");
}

// Returns true in each case; failures are told in the result: "-1" for too few words, "-2" for an
// unknown first word.
bool security_asp::auth_get_handler(request& req, int argc, char const** argv) {
  if (argc < 1) {
    req.set_result("-1", true);
    return true;
  }
  const std::string what = argv[0];
  if (what == "access") {
    if (argc < 2)
      req.set_result("-1", true);
    else
      req.set_result(req.access_allowed(make_perms_val(argv[1])) ? "1" : "0", true);
  } else if (what == "user") {
    char const* user = req.engine_request() ? websGetRequestUserName(req.engine_request()) : nullptr;
    req.set_result(user ? user : "", true);
  } else if (what == "enabled") {
    if (argc < 2) {
      req.set_result("-1", true);
    } else {
      std::string name = argv[1], digest;
      // -100 means the user's digest could not be read, 0 that it is empty and 1 that there is
      // one. still_valid also takes an empty digest as a user who cannot log in.
      if (!zlb::acl::get_password(zlb::acl::find_username(name), digest))
        req.set_result(-100);
      else
        req.set_result(digest.empty() ? 0 : 1);
    }
  } else {
    req.set_result("-2", true);
  }
  return true;
}

// The words are "passwd", the user name, the old password, a switch, the new password and its
// repeat. All six must be there, even to disable a user, where the last two are not read.
bool security_asp::auth_set_handler(request& req, int argc, char const** argv) {
  if (argc < 6 || std::strcmp(argv[0], "passwd") != 0) {
    req.set_result("-1", true);
    return true;
  }
  std::string name = argv[1];
  const unsigned target = zlb::acl::find_username(name);
  if (target == zlb::acl::NO_ID) {
    req.set_result("Unknown user", true);
    return true;
  }
  const unsigned acting = static_cast<unsigned>(std::strtoul(req.get_var("AUTH_UID", "-1"), nullptr, 10));
  access_session* session = nullptr;
  // Finds the acting user's most recently used entry, whatever its address. Digest logins are not
  // cached, so a user with no cached Basic login ends at "Password change failed".
  for (access_session* s : owner_.sessions()) {
    if (s->context.uid == acting) {
      session = s;
      break;
    }
  }
  // Changing one's own password takes the old one.
  if (session == nullptr || (acting == target && !same(session->password_check, md5_hex(argv[2]).c_str()))) {
    req.set_result("Password change failed", true);
    return true;
  }
  // Any text that atoi reads as 0 selects disabling, so "0", an empty text and "on" all do; "1"
  // sets a new password.
  if (std::atoi(argv[3]) != 0) {
    if (std::strlen(argv[4]) < MIN_PASSWORD) {
      req.set_result("New password too short", true);
    } else if (std::strcmp(argv[4], argv[5]) != 0) {
      req.set_result("New passwords don't match", true);
    } else {
      // Cached logins are not dropped here. Once the stored digest differs, still_valid turns them
      // down on their next request.
      req.set_result(zlb::acl::set_password(target, argv[4], session->context) ? "Password changed"
                                                                               : "Password change failed",
                     true);
    }
  } else {
    req.set_result(zlb::acl::invalidate_password(target, &session->context) ? "User disabled" : "User disable failed",
                   true);
  }
  return true;
}

}  // namespace zlb::web
