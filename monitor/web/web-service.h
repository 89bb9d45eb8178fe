// The daemon's web service: the web server on HTTP port 80 over the unit's
// web root, who may see which pages, and the realm of the logins.
#pragma once

#include "zlb/acl/acl.h"
#include "zlb/web/commands.h"
#include "zlb/web/server.h"

namespace zt::qnv {

class arena;

namespace web {

// Who may do what on the pages: filled by service::start.
extern zlb::acl::acl default_acl;
extern zlb::acl::acl admin_only_acl;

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

  // The web root is a path of the unit; the server is not started.
  service(arena& a, char const* web_root);
  virtual ~service() = default;
  service(service const&) = delete;
  service& operator=(service const&) = delete;

  // Starts the server and sets up the access limits and the realm. When the
  // server cannot start, "web server error: " and where it failed are
  // printed and nothing else is set up; other failures throw.
  void start();

  zlb::web::server& server() { return server_; }

 private:
  arena& arena_;
  char const* web_root_;
  zlb::web::server server_;
  // The web layer's commands; not placed in any shell.
  zlb::web::commands commands_;
};

}  // namespace web
}  // namespace zt::qnv
