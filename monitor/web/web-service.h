// The daemon's web service: the web server on HTTP port 80 over the unit's
// web root, who may see which pages, the realm of the logins, and the two
// script functions every page reads and changes the unit through, "qnvGet"
// and "qnvSet", each handing a call to the page area its first word names.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "monitor/process.h"
#include "monitor/system/upgrader-service.h"
#include "zlb/acl/acl.h"
#include "zlb/web/bases.h"
#include "zlb/web/commands.h"
#include "zlb/web/server.h"
#include "zlb/web/uploader.h"

struct websRec;

namespace zlb::web::serial {
class controller;
}

namespace zt::qnv {

class arena;
namespace dnp3 {
class endpoint;
}

namespace web {

// Who may do what on the pages: filled by service::start.
extern zlb::acl::acl default_acl;
extern zlb::acl::acl admin_only_acl;

// Fills both lists: root and administrators everything, guests reading the
// pages (default_acl) and nothing of the administrators' files.
void fill_access_lists();

// Whether the boot loader's variable "nvshow" reads 1: only then are the
// non-volatile log's pages served.
bool logs_shown();

// The calls of "qnvGet" and "upgrade" that change the unit (take a new list
// entry, make a backup; start or cancel an upgrade, clear the radio
// firmware's state): the server takes them only from a POST (zlb/web/changes.h).
bool qnv_get_changes(int argc, char const** argv);
bool upgrade_changes(int argc, char const** argv);

class service {
 public:
  static constexpr int HTTP_PORT = 80;
  // Further ports tried when the first is taken.
  static constexpr int PORT_RETRIES = 2;
  static constexpr int THREAD_PRIORITY = 120;
  static constexpr int THREAD_STACK = 65536;
  static constexpr char const* DEFAULT_PAGE = "/status/index.asp";
  static constexpr char const* CGI_PREFIX = "/cgi";
  static constexpr char const* TEMP_DIR = "/tmp";
  static constexpr int POOL_SIZE = 10240;
  // The HTTPS files, paths of the unit.
  static constexpr char const* CERTIFICATE = "/etc/webserver.crt";
  static constexpr char const* PRIVATE_KEY = "/etc/webserver.key";
  static constexpr char const* CA_FILE = "/etc/webserver.ca";
  static constexpr char const* CA_PATH = "/etc";
  // The factory brand that offers the cloud service's page.
  static constexpr unsigned CLOUD_BRAND = 1;
  // The pause between answering "req-done-and-commit" and saving.
  static constexpr unsigned long DONE_BEFORE_SAVE_US = 1000000;

  // The web root is a path of the unit; the server is not started.
  service(arena& a, char const* web_root);
  virtual ~service();
  service(service const&) = delete;
  service& operator=(service const&) = delete;

  // Sets up the access limits, starts the server, then sets the realm and
  // registers the script functions. When the server cannot start, "web
  // server error: " and where it failed are printed and nothing else is set
  // up; other failures throw.
  void start();
  // The script functions "qnvSet" and "qnvGet", in that order, then the
  // serial-port control pages' "serCtlGet" and "serCtlSet" (part of start).
  void register_script_functions();
  // The access limits, after the access lists are filled (part of start,
  // before the server listens).
  void insert_access_limits();

  // "qnvGet": no permission asked; argv[0] names the area.
  bool qnv_get_handler(zlb::web::request& request, int argc, char const** argv);
  // "qnvSet": the write permission asked first (the server takes every call
  // only from a POST of the unit's own pages).
  bool qnv_set_handler(zlb::web::request& request, int argc, char const** argv);

  zlb::web::server& server() { return server_; }

  // The areas served here; each takes (request, argc, argv) with argv[0]
  // the area's name and argv[1] its key, answers through the result and
  // returns true.
  bool capable_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool alarms_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool dsl_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool dsl_set_handler(zlb::web::request& request, int argc, char const** argv);
  bool wls_3g_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool wls_3g_set_handler(zlb::web::request& request, int argc, char const** argv);
  bool power_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool power_set_handler(zlb::web::request& request, int argc, char const** argv);
  bool gpio_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool gpio_set_handler(zlb::web::request& request, int argc, char const** argv);
  bool internal_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool internal_set_handler(zlb::web::request& request, int argc, char const** argv);
  // The "firewall" area over the firewall's settings.
  bool firewall_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool firewall_set_handler(zlb::web::request& request, int argc, char const** argv);
  // The "services" area: DHCP server, routing daemons, dynamic DNS, VRRP.
  bool services_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool services_set_handler(zlb::web::request& request, int argc, char const** argv);
  // The "serial" area over the board's ports and the serial server.
  bool serial_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool serial_set_handler(zlb::web::request& request, int argc, char const** argv);
  // The "iface" area over the interface registry.
  bool iface_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool iface_set_handler(zlb::web::request& request, int argc, char const** argv);
  // The "gre" area over the GRE tunnels.
  bool gre_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool gre_set_handler(zlb::web::request& request, int argc, char const** argv);
  // The "pptp" and "vpn" areas over the PPTP/L2TP tunnels and the SSL VPN.
  bool pptp_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool pptp_set_handler(zlb::web::request& request, int argc, char const** argv);
  bool vpn_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool vpn_set_handler(zlb::web::request& request, int argc, char const** argv);
  // The certificate stores and their enrolment ("cert").
  bool certificates_get_handler(zlb::web::request& request, int argc, char const** argv);
  bool certificates_set_handler(zlb::web::request& request, int argc, char const** argv);
  // The "dnp3" area over the unit's DNP3 endpoint; argv[0] is "dnp3".
  static bool dnp3_get_handler(dnp3::endpoint& e, zlb::web::request& request, int argc, char const** argv);
  static bool dnp3_set_handler(dnp3::endpoint& e, zlb::web::request& request, int argc, char const** argv);

  // The file pages (uploads.cpp, backup-restore.cpp). The CGI programs
  // take (request, input path, argc, argv, envc, envp) and complete the
  // request themselves.
  bool upload_handler(zlb::web::request& request, char const* path, int argc, char const** argv, int envc,
                      char const** envp);
  bool upgrade_handler(zlb::web::request& request, int argc, char const** argv);
  bool spawn_handler(zlb::web::request& request, char const* prefix, char const* web_dir, char const* url,
                     char const* path, char const* query);
  // "backup": makes a backup; "backup" "restore-refusal": why the last
  // restore was refused.
  bool backup_handler(zlb::web::request& request, int argc, char const** argv);
  bool restore_handler(zlb::web::request& request, char const* path, int argc, char const** argv, int envc,
                       char const** envp);
  bool certificate_handler(zlb::web::request& request, char const* path, int argc, char const** argv, int envc,
                           char const** envp);
  bool astaro_handler(zlb::web::request& request, char const* path, int argc, char const** argv, int envc,
                      char const** envp);
  bool logger_handler(zlb::web::request& request, char const* path, int argc, char const** argv, int envc,
                      char const** envp);
  bool tech_support_handler(zlb::web::request& request, char const* path, int argc, char const** argv, int envc,
                            char const** envp);
  // The download of the backup just made; every other path passes on.
  bool backup_download_handler(zlb::web::request& request, char const* prefix, char const* web_dir, char const* url,
                               char const* path, char const* query);
  // "qnvSet" "orvalink" (cloud-provisioning.cpp).
  bool orvalink_set_handler(zlb::web::request& request, int argc, char const** argv);
  // "phone-book-file" (phone-book-import.cpp).
  bool PhoneBookFileHandler(zlb::web::request& request, char const* path, int argc, char const** argv, int envc,
                            char const** envp);

  upgrader::service& upgrader() { return upgrader_; }
  // The backup file a page may fetch once, empty when none waits.
  std::string pending_backup() const;

 private:
  arena& arena_;
  char const* web_root_;
  // The serial-port control pages ("serCtlGet", "serCtlSet").
  std::unique_ptr<zlb::web::serial::controller> serial_pages_;
  // "internal" "ping" "start": the page's ping or traceroute in the
  // background, its output in "/tmp/web-ping".
  bool start_diagnostic(zlb::web::request& request, int argc, char const** argv);
  // Stops and forgets the diagnostic command, if any.
  void stop_diagnostic();

  zlb::web::server server_;
  // The web layer's commands; not placed in any shell.
  zlb::web::commands commands_;
  upgrader::service upgrader_;
  // Runs the page's diagnostic commands.
  process runner_;
  // The diagnostic command running, empty when none.
  std::string diagnostic_command_;
  // The registered handler objects, in their order.
  std::unique_ptr<zlb::web::asp<service>> qnv_set_;
  std::unique_ptr<zlb::web::asp<service>> qnv_get_;
  std::unique_ptr<zlb::web::cgi<service>> certs_;
  std::unique_ptr<zlb::web::asp<service>> upgrade_;
  std::unique_ptr<zlb::web::cgi<service>> upload_;
  std::unique_ptr<zlb::web::cgi<service>> restore_;
  std::unique_ptr<zlb::web::cgi<service>> astaro_;
  std::unique_ptr<zlb::web::cgi<service>> syslog_;
  std::unique_ptr<zlb::web::cgi<service>> tech_support_;
  std::unique_ptr<zlb::web::url<service>> rf_upload_;
  std::unique_ptr<zlb::web::cgi<service>> phone_book_file_;
  std::unique_ptr<zlb::web::url<service>> backup_download_;
  // The name ("/NAME.zcb") of the backup waiting for its download; the web
  // thread's only.
  std::string backup_name_;
  // Why the last restore was refused (empty after one that was taken); the
  // web thread's only.
  std::string restore_refusal_;
};

}  // namespace web
}  // namespace zt::qnv
