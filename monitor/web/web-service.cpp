// The web service's start: the server, the script functions, the access
// lists and limits, and the realm.
#include "monitor/web/web-service.h"

#include <cstdlib>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/system/uboot-env.h"
#include "platform/root.h"
#include "zlb/web/serial/controller.h"
#include "zlb/web/uploader.h"

namespace zt::qnv::web {

zlb::acl::acl default_acl;
zlb::acl::acl admin_only_acl;

namespace {

constexpr unsigned ROOT_GROUP = 0;
constexpr unsigned GUEST_GROUP = 200;
constexpr unsigned ADMIN_GROUP = 201;
// The boot loader's variable that shows the non-volatile log's pages, read
// with at most this many characters.
constexpr char const* NVSHOW = "nvshow";
constexpr unsigned NVSHOW_MAX = 32;

}  // namespace

void fill_access_lists() {
  default_acl = zlb::acl::acl();
  default_acl.create_entry(zlb::acl::tag_group, ROOT_GROUP, zlb::acl::perm_all);
  default_acl.create_entry(zlb::acl::tag_group, GUEST_GROUP, zlb::acl::perm_read);
  default_acl.create_entry(zlb::acl::tag_group, ADMIN_GROUP, zlb::acl::perm_all);
  admin_only_acl = zlb::acl::acl();
  admin_only_acl.create_entry(zlb::acl::tag_group, ROOT_GROUP, zlb::acl::perm_all);
  admin_only_acl.create_entry(zlb::acl::tag_group, GUEST_GROUP, zlb::acl::perm_none);
  admin_only_acl.create_entry(zlb::acl::tag_group, ADMIN_GROUP, zlb::acl::perm_all);
}

bool logs_shown() {
  char value[NVSHOW_MAX + 1] = {};
  if (uboot_env_lookup(NVSHOW, value, sizeof value) != 0) return false;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  return end != value && *end == '\0' && n == 1;
}

service::service(arena& a, char const* web_root)
    : arena_(a), web_root_(web_root), upgrader_(a.owner, a.factory_config, a.branding) {}

service::~service() = default;

void service::register_script_functions() {
  using zlb::web::effect;
  qnv_set_ = std::make_unique<zlb::web::asp<service>>(server_, *this, &service::qnv_set_handler, zlb::web::every_call);
  server_.insert(*qnv_set_, "qnvSet");
  qnv_get_ = std::make_unique<zlb::web::asp<service>>(server_, *this, &service::qnv_get_handler, qnv_get_changes);
  server_.insert(*qnv_get_, "qnvGet");
  // The serial-port control pages, over the serial service's controller.
  serial_pages_ = std::make_unique<zlb::web::serial::controller>(arena_.serial.get_controller());
  // The file pages; streamed bodies land in the unit's temporary directory.
  zlb::web::set_upload_cgi_temp_path(zt::platform::unit_path(TEMP_DIR).c_str());
  using cgi = zlb::web::cgi<service>;
  certs_ = std::make_unique<cgi>(server_, *this, &service::certificate_handler, effect::changes);
  server_.insert(*certs_, "certs");
  upgrade_ = std::make_unique<zlb::web::asp<service>>(server_, *this, &service::upgrade_handler, upgrade_changes);
  server_.insert(*upgrade_, "upgrade");
  upload_ = std::make_unique<cgi>(server_, *this, &service::upload_handler, effect::changes);
  server_.insert(*upload_, "upload");
  zlb::web::register_upload_stream_path("/cgi/upload");
  restore_ = std::make_unique<cgi>(server_, *this, &service::restore_handler, effect::changes);
  server_.insert(*restore_, "restore");
  astaro_ = std::make_unique<cgi>(server_, *this, &service::astaro_handler, effect::changes);
  server_.insert(*astaro_, "astaro");
  syslog_ = std::make_unique<cgi>(server_, *this, &service::logger_handler);
  server_.insert(*syslog_, "syslog.txt");
  tech_support_ = std::make_unique<cgi>(server_, *this, &service::tech_support_handler);
  server_.insert(*tech_support_, "tech-support");
  if (arena_.wls != nullptr) {
    rf_upload_ = std::make_unique<zlb::web::url<service>>(server_, *this, &service::spawn_handler, effect::changes);
    server_.insert(*rf_upload_, "/cgi/rfupload", "", zlb::web::url_base::by_prefix);
    zlb::web::register_cgi_spawn_path("/cgi/rfupload");
  }
  serial_pages_->insert(server_);
  phone_book_file_ = std::make_unique<cgi>(server_, *this, &service::PhoneBookFileHandler, effect::changes);
  server_.insert(*phone_book_file_, "phone-book-file");
  zlb::web::register_upload_stream_path("/cgi/phone-book-file");
  // The one download of the backup just made.
  backup_download_ = std::make_unique<zlb::web::url<service>>(server_, *this, &service::backup_download_handler);
  server_.insert(*backup_download_, "/", "", zlb::web::url_base::by_prefix);
}

void service::insert_access_limits() {
  using zlb::web::access_hidden;
  server_.insert_access_limit("/", &default_acl, zlb::web::access_login);
  // Fragments that pages include; never served on their own.
  for (char const* fragment : {"/header.asp", "/footer.asp", "/menu.asp"})
    server_.insert_access_limit(fragment, &default_acl, access_hidden);
  server_.insert_access_limit("/configurationfiles/", &admin_only_acl, zlb::web::access_login);
  // Pages of what this unit lacks.
  if (arena_.branding.is_alvora())
    server_.insert_access_limit("/config/firewall-macfilter.asp", &default_acl, access_hidden);
  if (arena_.branding.is_corvath()) server_.insert_access_limit("/config/sys-power.asp", &default_acl, access_hidden);
  if (arena_.factory_config.brand != CLOUD_BRAND)
    server_.insert_access_limit("/config/vpn-orvalink.asp", &default_acl, access_hidden);
  if (!logs_shown()) {
    server_.insert_access_limit("/config/nvlog.asp", &default_acl, access_hidden);
    server_.insert_access_limit("/logs/", &default_acl, access_hidden);
  }
}

void service::start() {
  using zt::platform::unit_path;
  server_.initialise_ssl_paths(unit_path(CERTIFICATE).c_str(), unit_path(PRIVATE_KEY).c_str(), 1,
                               unit_path(CA_FILE).c_str(), unit_path(CA_PATH).c_str());
  // Who may see which page is settled before the server listens: its
  // first request already meets every limit.
  fill_access_lists();
  insert_access_limits();
  try {
    server_.start(HTTP_PORT, PORT_RETRIES, THREAD_PRIORITY, THREAD_STACK, unit_path(web_root_).c_str(), DEFAULT_PAGE,
                  CGI_PREFIX, unit_path(TEMP_DIR).c_str(), nullptr, POOL_SIZE);
  } catch (zlb::web::error const& e) {
    std::cout << "web server error: " << e.where() << std::endl;
    return;
  }
  // The server took the core library's realm as it started.
  server_.set_realm(arena_.branding.get_product_full_name());
  // The browser asks every page's icon of /favicon.ico.
  server_.insert_mime(".ico", "image/vnd.microsoft.icon");
  register_script_functions();
}

}  // namespace zt::qnv::web
