// Fuzz target: one HTTP request's bytes through the web layer as the daemon
// sets it up: the access control with its limits (a login for "/", hidden
// fragments, administrators-only files, Digest and optional logins), Basic
// and Digest credentials against the daemon's accounts, and pages whose
// page functions, "authGet" and "authSet" take their arguments from the
// request's own variables. Every connection must be answered and closed.
// First byte: bit 0 sends from 127.0.0.1, bit 1 ends the client's side
// after the bytes.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/login-throttle.h"
#include "zlb/web/server.h"
#include "zlb/web/var-asp.h"
#include "zlb/webserver/ws/handler.h"
#include "zlb/webserver/ws/testing/engine.h"

namespace wst = zlb::ws::testing;

namespace {

// Every function with the arguments a to f of the query or the form.
const char* const ALL_ARGUMENTS_PAGE =
    "<% a = varGet('a'); b = varGet('b'); c = varGet('c'); d = varGet('d'); e = varGet('e'); f = varGet('f');\n"
    "write(varCheck(a, b), varGet(a), varSet(a, b), varDelete(c), varEnum(a, b, c));\n"
    "write(varSelector(a, b, c, d, e), secSelector(a, b, c, d, e), txtSelector(a, b, c, d, e, f));\n"
    "write(secCheckbox(a, b, c, d, e), secTextbox(a, b, c, d, e, f), secTextarea(a, b, c, d, e, f));\n"
    "write(varLogic(a, b, c, d, e), varSystem(), varLib(a, b, c, d), varDelim(a), authGet(a, b)) %>\n";

// Too few arguments, an include named by the request, a password change.
const char* const FEW_ARGUMENTS_PAGE =
    "<% a = varGet('a'); b = varGet('b');\n"
    "write(varEnum(a), varSelector(a, b, a), txtSelector(a, b, a), secCheckbox(a, b, a), secTextbox(a, b, a, b));\n"
    "write(secTextarea(a), varLogic(a), varLib(a), varLib(a, b), authGet(), authGet(a), authSet(a), varGet());\n"
    "varInclude(a) %>\n";

const char* const PASSWORD_PAGE =
    "<% write(authSet(varGet('a'), varGet('b'), varGet('c'), varGet('d'), varGet('e'), varGet('f'))) %>";

std::string unit_root;

void remove_unit_root() {
  std::error_code ec;
  std::filesystem::remove_all(unit_root, ec);
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

struct web_layer {
  web_layer() : engine(unit_root + "/web") {
    auto& accounts = zlb::acl::testing::builtin_accounts();
    zlb::acl::context admin = zlb::acl::testing::context_of(201, {201});
    zlb::acl::set_password(200, "Gu3st-pass", admin);
    websUrlHandlerDefine("", nullptr, &server.access(), zlb::web::auth_handler, WEBS_HANDLER_FIRST);
    library.insert(server);
    server.access().insert(server);
    server.insert_access_limit("/", &accounts.default_acl, zlb::web::access_login);
    for (char const* fragment : {"/header.asp", "/footer.asp", "/menu.asp"})
      server.insert_access_limit(fragment, &accounts.default_acl, zlb::web::access_hidden);
    server.insert_access_limit("/configurationfiles/", &accounts.admin_only_acl, zlb::web::access_login);
    server.insert_access_limit("/digest/", &accounts.default_acl, zlb::web::access_digest);
    server.insert_access_limit("/open/", &accounts.default_acl, zlb::web::access_optional);
  }

  wst::engine engine;
  zlb::web::server server;
  zlb::web::var_asp library;
};

web_layer& layer() {
  static web_layer* made = [] {
    // Stalled requests and outside checks run on a clock that moves only
    // while the engine waits.
    static zt::platform::simulated_clock clk(true);
    zt::platform::use_clock(&clk);
    char dir[] = "/tmp/fuzz-web-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    unit_root = dir;
    std::atexit(remove_unit_root);
    setenv("ZT_ROOT", dir, 1);
    const std::string web = unit_root + "/web";
    for (char const* dir_page : {"/status/", "/digest/", "/open/"}) {
      write_file(web + dir_page + "page.asp", ALL_ARGUMENTS_PAGE);
      write_file(web + dir_page + "few.asp", FEW_ARGUMENTS_PAGE);
    }
    write_file(web + "/status/passwd.asp", PASSWORD_PAGE);
    write_file(web + "/status/inc.asp", "[<% write(varGet('a')) %>]");
    write_file(web + "/header.asp", "the header");
    write_file(web + "/menu.asp", "the menu");
    write_file(web + "/configurationfiles/backup.cfg", "the backup");
    write_file(web + "/index.htm", "the index");
    return new web_layer;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  web_layer& w = layer();
  // Failed logins of earlier inputs would slow this one's.
  zlb::acl::logins().clear();
  wst::client c(w.engine, (data[0] & 1) ? "127.0.0.1" : "127.0.0.2");
  c.send(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  if (data[0] & 2) c.finish();
  if (!c.run(w.engine, 20000, 2000)) std::abort();
  return 0;
}
