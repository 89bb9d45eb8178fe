// Access control of the web server: URL access limits with their access
// lists, the check of Basic and Digest credentials against the core
// library's users with a small cache of recent Basic logins, and the page
// functions "authGet" and "authSet". The access-control handler runs first
// for every request and leaves the user's rights on the page in "AUTH_PERMS"
// ("rwx" with '-' for a missing right) and the user id in "AUTH_UID" ("-1"
// for nobody).
#pragma once

#include <list>
#include <memory>
#include <string>

#include "zlb/acl/acl.h"
#include "zlb/web/bases.h"
#include "zlb/os/mutex.h"

struct websRec;

namespace zlb::web {

class server;
class security;

// The pages one limit covers: the path itself, or everything below a
// directory form ending in '/'.
struct access_limit {
  access_limit(char const* prefix, zlb::acl::acl* acl, access_types type)
      : prefix(prefix ? prefix : ""), acl(acl), type(type) {}
  std::string prefix;
  zlb::acl::acl* acl;  // not owned; null grants every right
  access_types type;
};

// One cached Basic login. It keeps a digest of the password that logged in,
// never the password.
struct access_session {
  access_session();
  // A copy never matches a request: its remote address is empty.
  access_session(access_session const& other);
  access_session& operator=(access_session const&) = delete;

  zlb::acl::context context;
  std::string password_check;  // MD5 of the password given
  std::string remote;          // the peer address that logged in
  unsigned login_time;         // uptime seconds
  unsigned password_stamp;     // the user's last password change then
  std::string stored_digest;   // the user's stored digest then
};

// The page functions of the access control.
class security_asp {
 public:
  explicit security_asp(security& owner) : owner_(owner) {}
  // Makes and registers "authGet" and "authSet".
  void insert(server& s);

  bool auth_get_handler(request& req, int argc, char const** argv);
  bool auth_set_handler(request& req, int argc, char const** argv);

 private:
  std::unique_ptr<asp<security_asp>> get_;
  std::unique_ptr<asp<security_asp>> set_;
  security& owner_;
};

class security {
 public:
  // Logins cached, the least recently used given up first.
  static constexpr std::size_t MAX_SESSIONS = 15;
  // A cached login is checked with the user store again after this long.
  static constexpr unsigned SESSION_SECONDS = 900;
  // A Digest response must use a nonce of ours at most this old.
  static constexpr long NONCE_LIFETIME_MS = 300000;

  security();
  ~security();
  security(security const&) = delete;
  security& operator=(security const&) = delete;

  // Replaces the access list of a limit with an equal prefix (its type
  // stays), or adds a limit.
  void attach_acl(char const* prefix, zlb::acl::acl* acl, access_types type);
  // The deepest limit covering the path, or null.
  access_limit* url_has_limit(char const* path);
  // The same as a copy, taken under the lock.
  bool find_limit(char const* path, access_limit& found);
  void remove_acl(char const* prefix);
  // Registers "authGet" and "authSet" (once).
  void insert(server& s);
  void set_realm(char const* realm);

  // The cached logins, most recently used first; the engine thread's alone.
  std::list<access_session*>& sessions() { return sessions_; }

 private:
  std::unique_ptr<security_asp> asp_;
  std::list<access_session*> sessions_;
  std::list<access_limit*> limits_;
  zlb::os::mutex mutex_;
};

// The engine's access-control handler; arg is the security object. 0: on to
// the next handler; 1: answered; 2: run again later (an outside
// authentication source is still working). A POST of another site's page is
// answered 403 before anything else (changes.h).
int auth_handler(websRec* wp, char* prefix, char* web_dir, void* arg, char* url, char* path, char* query);

// 'r' 4, 'w' 2, 'x' 1; other characters count nothing.
zlb::acl::permissions make_perms_val(char const* text);
// "rwx" with '-' for each right the list does not grant who ("rwx" for no
// list); out holds four characters.
void make_perms_string(zlb::acl::acl* acl, zlb::acl::context& who, char* out);

}  // namespace zlb::web
