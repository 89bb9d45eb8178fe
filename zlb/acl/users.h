// The unit's local users and groups, their digests (MD5 of user ":" realm ":"
// password, never the password itself) and who may change whose password.
#pragma once

#include "zlb/acl/context.h"
#include "zlb/acl/password-handler.h"

#include <list>
#include <ostream>
#include <string>
#include <vector>

namespace zlb::configs {
class agent;
}

namespace zlb::acl {

class user {
 public:
  user() = default;
  user(unsigned uid, const std::string& name, password_handler* handler, const std::string& full_name,
       const std::string& home);

  // The user's own context needs a group with the self-change flag; anyone
  // else needs a group listed as a changer of one of the user's groups.
  bool PasswordCanBeChanged(context& ctx) const;
  // Stores the digest of plain when ctx may change it; the handler's answer.
  bool set_password(const std::string& plain, context& ctx);
  // False for an empty password or a user without a handler.
  bool check_password(const std::string& plain) const;
  unsigned long LastTimePasswordChanged() const;

  unsigned uid = NO_ID;
  std::string name;
  password_handler* handler = nullptr;  // not owned: handlers live as long as the process
  std::string full_name;
  std::string home;
};

class group {
 public:
  group() = default;
  group(unsigned gid, const std::string& name, const std::string& description);

  unsigned gid = NO_ID;
  std::string name;
  std::string description;
  std::vector<unsigned> members;
  bool self_change = false;         // members may change their own password
  std::list<unsigned> changer_groups;  // members of these may change the members' passwords
};

// Set-up, done once before the login threads start.
void initialise_passwords(const char* realm);
void get_realm(std::string& out);
void initialise_config_agent(zlb::configs::agent* store);
void create_user(unsigned uid, const std::string& name, const char* default_digest, const std::string& full_name,
                 const std::string& home, bool configurable);
// A user without a password handler: no password ever matches.
void create_user(unsigned uid, const std::string& name);
void create_group(unsigned gid, const std::string& name, const std::string& description);
void create_group(unsigned gid, const std::string& name);
bool add_user_to_group(unsigned uid, unsigned gid);
void set_password_permissions(unsigned gid, bool self_change, std::list<unsigned>& changers);

// The 32 lower-case hexadecimal characters and a NUL (33 in all).
void encode_password(const std::string& user, const std::string& password, char* out);

// Look-ups.
unsigned find_username(std::string& name);  // lowest uid with that name, NO_ID if none
void get_username(unsigned uid, std::string& out);
bool get_password(unsigned uid, std::string& out);
unsigned long get_last_time_password_changed(unsigned uid);
bool initialise_context(unsigned uid, context& ctx);
void list_groups(std::ostream& out, unsigned uid);
void list_groups(std::ostream& out, context& ctx);

// Password changes.
bool set_password(unsigned uid, const std::string& plain, context& ctx);
// Empties the stored digest; a null ctx means the system itself asks.
bool invalidate_password(unsigned uid, context* ctx);

}  // namespace zlb::acl
