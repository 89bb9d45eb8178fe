// The web service's start.
#include "monitor/web/web-service.h"

#include <iostream>

#include "monitor/arena.h"
#include "platform/root.h"

namespace zt::qnv::web {

zlb::acl::acl default_acl;
zlb::acl::acl admin_only_acl;

namespace {

constexpr unsigned ROOT_GROUP = 0;
constexpr unsigned GUEST_GROUP = 200;
constexpr unsigned ADMIN_GROUP = 201;

}  // namespace

service::service(arena& a, char const* web_root) : arena_(a), web_root_(web_root) {}

void service::start() {
  using zt::platform::unit_path;
  server_.initialise_ssl_paths(unit_path(CERTIFICATE).c_str(), unit_path(PRIVATE_KEY).c_str(), 1,
                               unit_path(CA_FILE).c_str(), unit_path(CA_PATH).c_str());
  try {
    server_.start(HTTP_PORT, PORT_RETRIES, THREAD_PRIORITY, THREAD_STACK, unit_path(web_root_).c_str(), DEFAULT_PAGE,
                  CGI_PREFIX, unit_path(TEMP_DIR).c_str(), nullptr, POOL_SIZE);
  } catch (zlb::web::error const& e) {
    std::cout << "web server error: " << e.where() << std::endl;
    return;
  }

  default_acl = zlb::acl::acl();
  default_acl.create_entry(zlb::acl::tag_group, ROOT_GROUP, zlb::acl::perm_all);
  default_acl.create_entry(zlb::acl::tag_group, GUEST_GROUP, zlb::acl::perm_read);
  default_acl.create_entry(zlb::acl::tag_group, ADMIN_GROUP, zlb::acl::perm_all);
  admin_only_acl = zlb::acl::acl();
  admin_only_acl.create_entry(zlb::acl::tag_group, ROOT_GROUP, zlb::acl::perm_all);
  admin_only_acl.create_entry(zlb::acl::tag_group, GUEST_GROUP, zlb::acl::perm_none);
  admin_only_acl.create_entry(zlb::acl::tag_group, ADMIN_GROUP, zlb::acl::perm_all);

  server_.insert_access_limit("/", &default_acl, zlb::web::access_login);
  server_.set_realm(arena_.branding.get_product_full_name());
  // Fragments that pages include; never served on their own.
  for (char const* fragment : {"/header.asp", "/footer.asp", "/menu.asp"})
    server_.insert_access_limit(fragment, &default_acl, zlb::web::access_hidden);
  server_.insert_access_limit("/configurationfiles/", &admin_only_acl, zlb::web::access_login);
}

}  // namespace zt::qnv::web
