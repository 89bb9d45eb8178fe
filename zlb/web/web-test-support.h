// The web layer in a test, on one thread: the engine opened as the server
// opens it (testing/engine.h), the server object for the registrations (not
// started: the test runs the loop's passes itself), its access control
// first in the chain, its page function library and "authGet"/"authSet",
// and the built-in accounts of the daemon. Requests go out from loopback
// clients; helpers build Basic credentials and read responses.
#pragma once

#include <string>

#include "platform/testing/temp-root.h"
#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/login-throttle.h"
#include "zlb/web/server.h"
#include "zlb/web/var-asp.h"
#include "zlb/webserver/ws/credentials.h"
#include "zlb/webserver/ws/handler.h"
#include "zlb/webserver/ws/testing/engine.h"

namespace zlb::web::testing {

// The guest's password in these tests (the built-in guest has none).
inline const std::string GUEST_PASSWORD = "Gu3st-pass";

inline std::string basic(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  std::string out(4 * plain.size() / 3 + 8, '\0');
  websEncode64(out.data(), plain.c_str(), static_cast<int>(out.size()));
  return "Authorization: Basic " + std::string(out.c_str()) + "\r\n";
}

inline std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }
inline std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

class web_fixture {
 public:
  web_fixture() {
    accounts();
    zlb::acl::logins().clear();
    websUrlHandlerDefine("", nullptr, &server_.access(), auth_handler, WEBS_HANDLER_FIRST);
    library_.insert(server_);
    server_.access().insert(server_);
  }
  virtual ~web_fixture() = default;

  // The daemon's accounts, with a guest password of the tests' own.
  static zlb::acl::testing::builtin& accounts() {
    static zlb::acl::testing::builtin& b = [] () -> zlb::acl::testing::builtin& {
      auto& made = zlb::acl::testing::builtin_accounts();
      zlb::acl::context admin = zlb::acl::testing::context_of(201, {201});
      zlb::acl::set_password(200, GUEST_PASSWORD, admin);
      return made;
    }();
    return b;
  }

  std::string get(const std::string& target, const std::string& headers = "", const char* from = "127.0.0.2") {
    return zlb::ws::testing::exchange(engine_, "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n", from);
  }
  std::string page(const std::string& text, const std::string& headers, const std::string& query = "") {
    root_.write("/t.asp", text);
    return body_of(get("/t.asp" + query, headers));
  }
  // The page as a form posts to it, with the form's fields as the body (as
  // curl -d sends them: neither Origin nor Referer).
  std::string post(const std::string& target, const std::string& headers, const std::string& body = "",
                   const char* from = "127.0.0.2") {
    return zlb::ws::testing::exchange(engine_,
                                      "POST " + target + " HTTP/1.0\r\n" + headers +
                                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body,
                                      from);
  }
  std::string posted_page(const std::string& text, const std::string& headers, const std::string& body = "") {
    root_.write("/t.asp", text);
    return body_of(post("/t.asp", headers, body));
  }

 protected:
  zt::platform::testing::temp_root root_;
  zlb::ws::testing::engine engine_{root_.path()};
  server server_;
  var_asp library_;
};

}  // namespace zlb::web::testing
