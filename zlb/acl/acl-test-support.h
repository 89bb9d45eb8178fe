// The built-in accounts and access lists of the daemon, set up once per test
// program as the central service sets them up.
#pragma once

#include "zlb/acl/acl.h"
#include "zlb/acl/users.h"
#include "zlb/configs/agent.h"

#include <list>
#include <mutex>
#include <string>

namespace zlb::acl::testing {

// Stands for the brand's default administrator password; only its digest
// reaches the accounts.
inline const std::string ADMIN_PASSWORD = "Adm1n:default";

struct builtin {
  zlb::configs::agent* store;
  acl default_acl, admin_only_acl, root_only_acl;
};

inline builtin& builtin_accounts() {
  static builtin* b = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    b = new builtin{new zlb::configs::agent("/etc/config/qnv", 3, 5000, false, false, true), {}, {}, {}};
    initialise_passwords("ZT-Alvora");
    initialise_config_agent(b->store);
    char admin_digest[DIGEST_BUFFER];
    encode_password("admin", ADMIN_PASSWORD, admin_digest);
    create_user(0, "ztrootuser", "", "Superuser", "/alvr", false);
    create_group(0, "root");
    add_user_to_group(0, 0);
    create_user(200, "guest", "", "Guest", "/alvr", true);
    create_group(200, "guest");
    add_user_to_group(200, 200);
    create_user(201, "admin", admin_digest, "Admin", "/alvr", true);
    create_group(201, "admin");
    add_user_to_group(201, 201);
    std::list<unsigned> admin_changers{202}, guest_changers{202, 201};
    set_password_permissions(201, true, admin_changers);
    set_password_permissions(200, false, guest_changers);
    b->default_acl.create_entry(tag_group, 0, 7);
    b->default_acl.create_entry(tag_group, 200, 5);
    b->default_acl.create_entry(tag_group, 201, 7);
    b->default_acl.create_entry(tag_group, 202, 7);
    for (unsigned gid : {0u, 201u, 202u}) b->admin_only_acl.create_entry(tag_group, gid, 7);
    b->root_only_acl.create_entry(tag_group, 0, 7);
  });
  return *b;
}

inline context context_of(unsigned uid, std::list<unsigned> groups) {
  context c;
  c.uid = uid;
  c.groups = groups;
  return c;
}

}  // namespace zlb::acl::testing
