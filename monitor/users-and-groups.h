// The daemon's built-in accounts, their groups and the three access lists
// that guard the shell's directories and commands, and the line logged for
// every finished login check.
#pragma once

#include "zlb/acl/acl.h"
#include "zlb/acl/check-password.h"

#include <string>

namespace zlb::configs {
class agent;
}

// The realm of every password digest.
extern const std::string qnv_realm;

namespace zt::qnv {

namespace branding {
class manager;
}

// Filled by initialise_users_and_groups; shell nodes and items keep pointers
// to them for the life of the process.
extern zlb::acl::acl default_acl;
extern zlb::acl::acl admin_only_acl;
extern zlb::acl::acl root_only_acl;

// The users "ztrootuser" (0), "guest" (200) and "admin" (201) with their
// groups, who may change whose password, and the access lists. The store
// keeps the configurable digests ("uid-200", "uid-201"); the brand gives the
// administrator's default digest and the home directory. Called once, before
// any login thread runs; calling it again refills the lists.
void initialise_users_and_groups(zlb::configs::agent& store, const branding::manager& brand);

// The line for a finished login check, "AUTH: Login for user ... successful."
// or "... failed."; empty while the check is still pending. The user name
// comes out filtered as outside text.
std::string auth_notification(zlb::acl::auth_responses outcome, const std::string& service,
                              const std::string& remote, const std::string& user);

}  // namespace zt::qnv
