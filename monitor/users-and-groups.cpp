// Built-in accounts, groups, access lists and the login notification line.
#include "monitor/users-and-groups.h"

#include "monitor/branding.h"
#include "zlb/acl/users.h"
#include "zlb/log/outside-text.h"

#include <list>

const std::string qnv_realm = "ZT-Alvora";

namespace zt::qnv {

zlb::acl::acl default_acl;
zlb::acl::acl admin_only_acl;
zlb::acl::acl root_only_acl;

namespace {

constexpr unsigned ROOT_ID = 0;
constexpr unsigned GUEST_ID = 200;
constexpr unsigned ADMIN_ID = 201;
// No group record: contexts that carry it get the rights of its entries.
constexpr unsigned GROUP_202 = 202;

}  // namespace

void initialise_users_and_groups(zlb::configs::agent& store, const branding::manager& brand) {
  using namespace zlb::acl;
  initialise_passwords(qnv_realm.c_str());
  initialise_config_agent(&store);
  const std::string home = brand.get_shell_base_path();

  // Fixed: no session may change it; the firmware's file may give one.
  create_user(ROOT_ID, "ztrootuser", brand.get_root_passwd(), "Superuser", home, false);
  create_group(ROOT_ID, "root");
  add_user_to_group(ROOT_ID, ROOT_ID);

  create_user(GUEST_ID, "guest", "", "Guest", home, true);
  create_group(GUEST_ID, "guest");
  add_user_to_group(GUEST_ID, GUEST_ID);

  create_user(ADMIN_ID, "admin", brand.get_admin_passwd(), "Admin", home, true);
  create_group(ADMIN_ID, "admin");
  add_user_to_group(ADMIN_ID, ADMIN_ID);

  std::list<unsigned> admin_changers{GROUP_202};
  set_password_permissions(ADMIN_ID, true, admin_changers);
  std::list<unsigned> guest_changers{GROUP_202, ADMIN_ID};
  set_password_permissions(GUEST_ID, false, guest_changers);

  default_acl = acl();
  default_acl.create_entry(tag_group, ROOT_ID, perm_all);
  default_acl.create_entry(tag_group, GUEST_ID, perm_read | perm_execute);
  default_acl.create_entry(tag_group, ADMIN_ID, perm_all);
  default_acl.create_entry(tag_group, GROUP_202, perm_all);

  admin_only_acl = acl();
  for (unsigned gid : {ROOT_ID, ADMIN_ID, GROUP_202}) admin_only_acl.create_entry(tag_group, gid, perm_all);

  root_only_acl = acl();
  root_only_acl.create_entry(tag_group, ROOT_ID, perm_all);
}

std::string auth_notification(zlb::acl::auth_responses outcome, const std::string& service,
                              const std::string& remote, const std::string& user) {
  if (outcome == zlb::acl::auth_pending) return std::string();
  // The name is what the client typed or sent: filtered before it reaches
  // the console and the log.
  std::string line = "AUTH: Login for user " + log::outside_text(user) + " from " + service;
  if (!remote.empty()) line += " (" + remote + ")";
  line += outcome == zlb::acl::auth_accepted ? " successful." : " failed.";
  return line;
}

}  // namespace zt::qnv
