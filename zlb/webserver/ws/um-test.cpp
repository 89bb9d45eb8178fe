// The engine's user store: its result codes, the access limit that governs
// a URL, rows and their file (owner-only, digests and no password), and
// the security handler with Basic logins, HTTPS-only limits and requests
// from the unit itself.
#include "zlb/webserver/ws/um.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/temp-root.h"
#include "zlb/webserver/ws/credentials.h"
#include "zlb/webserver/ws/handler.h"
#include "zlb/webserver/ws/testing/engine.h"

namespace {

namespace wst = zlb::ws::testing;

// Tests the user store directly, then through a running engine. The user_store fixture opens the
// allocator and store over a temporary directory, and security_handler adds an engine, pages and
// limits on top. The framework builds a new fixture for each test, so no test relies on rows left
// by another. Strings the store returns pass through text_of, which copies and frees them and
// shows null as "(null)".
std::string text_of(char* s) {
  std::string out = s ? s : "(null)";
  bfreeSafe(s);
  return out;
}

class user_store : public ::testing::Test {
 protected:
  // The allocator opens before the store that uses it, and the destructor closes them in reverse.
  // The product directory points into root_, which is where umCommit and umRestore find their
  // files.
  user_store() {
    bopen(nullptr, 0, B_USE_MALLOC);
    umOpen();
    basicSetProductDir(root_.path().c_str());
  }
  ~user_store() override {
    umClose();
    bclose();
  }
  zt::platform::testing::temp_root root_;
};

TEST_F(user_store, result_codes) {
  EXPECT_EQ(umAddGroup("admins", 1, AM_BASIC, 0, 0), UM_OK);
  EXPECT_EQ(umAddGroup("admins", 1, AM_BASIC, 0, 0), UM_ERR_DUPLICATE);
  EXPECT_EQ(umAddGroup("two words", 1, AM_BASIC, 0, 0), UM_ERR_BAD_NAME);
  // The fourth argument protects ann, so deleting her fails further down until the protection is
  // lifted.
  EXPECT_EQ(umAddUser("ann", "secret", "admins", 1, 0), UM_OK);
  struct {
    const char* user;
    const char* password;
    const char* group;
    int result;
  } const adds[] = {{"ann", "x", "admins", UM_ERR_DUPLICATE},   {"tab\tname", "x", "admins", UM_ERR_BAD_NAME},
                    {"", "x", "admins", UM_ERR_BAD_NAME},       {"bob", "with space", "admins", UM_ERR_BAD_PASSWORD},
                    {"bob", "", "admins", UM_ERR_BAD_PASSWORD}, {"bob", "x", "nobody", UM_ERR_NOT_FOUND}};
  // Each row must be turned down, so bob never comes to exist and ann stays the group's only
  // member.
  for (const auto& a : adds) EXPECT_EQ(umAddUser(a.user, a.password, a.group, 0, 0), a.result) << a.user;
  // A group cannot go while a user belongs to it, so the group is deleted again after ann.
  EXPECT_EQ(umDeleteGroup("admins"), UM_ERR_IN_USE);
  EXPECT_EQ(umDeleteUser("ann"), UM_ERR_PROTECTED);
  EXPECT_EQ(umDeleteUser("nobody"), UM_ERR_NOT_FOUND);
  EXPECT_EQ(umSetUserProtected("ann", 0), UM_OK);
  EXPECT_EQ(umDeleteUser("ann"), UM_OK);
  EXPECT_EQ(umDeleteGroup("admins"), UM_OK);
  // With both gone, queries for unknown names give their own markers: AM_INVALID, -1, 0 or null.
  EXPECT_EQ(umGetGroupAccessMethod("admins"), AM_INVALID);
  EXPECT_EQ(umGetAccessLimitMethod("/x"), AM_INVALID);
  EXPECT_EQ(umGetGroupPrivilege("admins"), -1);
  EXPECT_EQ(umGetUserEnabled("ann"), 0);
  EXPECT_EQ(umGetUserPassword("ann"), nullptr);

  // 40 digits and a terminator. The engine keeps the first 31 characters.
  char long_password[41] = "0123456789012345678901234567890123456789";
  websSetPassword(long_password);
  EXPECT_EQ(text_of(websGetPassword()), std::string(long_password, 31));
}

TEST_F(user_store, the_limit_that_governs_a_url) {
  umAddAccessLimit("/", AM_BASIC, 0, "");
  umAddAccessLimit("/config/", AM_DIGEST, 0, "");
  // The deepest matching directory wins. "/config" lacks the final slash, so it falls to "/", and
  // an empty URL has no limit at all.
  for (auto [url, limit] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/config/a.asp", "/config/"}, {"/config/", "/config/"}, {"/config", "/"},
           {"/status/x/y.asp", "/"}, {"/", "/"}, {"", "(null)"}})
    EXPECT_EQ(text_of(umGetAccessLimit(url)), limit) << url;
  EXPECT_EQ(umGetAccessMethodForURL("/config/a.asp"), AM_DIGEST);
  umDeleteAccessLimit("/");
  // With "/" gone nothing covers this path, and a path without a limit is open to all.
  EXPECT_EQ(umGetAccessMethodForURL("/status/x.asp"), AM_FULL);

  umAddGroup("ops", 1, AM_BASIC, 0, 0);
  umAddGroup("viewers", 0, AM_BASIC, 0, 0);
  umAddUser("op", "pw", "ops", 0, 0);
  umAddUser("viewer", "pw", "viewers", 0, 0);
  umAddAccessLimit("/ops/", AM_BASIC, 0, "ops");
  umAddAccessLimit("/hidden/", AM_NONE, 0, "");
  EXPECT_TRUE(umUserCanAccessURL("op", "/ops/x"));
  // This limit names no group, so a user from any group with a privilege passes; the AM_NONE limit
  // below stops even op.
  EXPECT_TRUE(umUserCanAccessURL("op", "/config/x"));
  EXPECT_FALSE(umUserCanAccessURL("op", "/hidden/x"));
  EXPECT_FALSE(umUserCanAccessURL("viewer", "/ops/x"));  // privilege 0
  // Disabling the account alone takes away access that was granted above.
  umSetUserEnabled("op", 0);
  EXPECT_FALSE(umUserCanAccessURL("op", "/ops/x"));
}

TEST_F(user_store, rows_and_their_file) {
  umAddGroup("g", 1, AM_BASIC, 0, 0);
  for (const char* u : {"a", "b", "c"}) umAddUser(u, "pw-of-a", "g", 0, 0);
  // Users a, b and c fill rows 0 to 2. Deleting b leaves a hole and the count stays 3; deleting c
  // then drops both empty rows at the end, leaving 1.
  EXPECT_EQ(dbGetTableNrow(0, "users"), 3);
  umDeleteUser("b");
  EXPECT_EQ(dbGetTableNrow(0, "users"), 3);
  umDeleteUser("c");
  EXPECT_EQ(dbGetTableNrow(0, "users"), 1);
  // The new c takes row 1 and d row 2, so deleting c leaves a hole in the middle for the file to
  // deal with.
  umAddUser("c", "pw", "g", 0, 0);
  umAddUser("d", "pw", "g", 0, 0);
  umDeleteUser("c");  // a gap at row 1

  ASSERT_EQ(umCommit("um.txt"), 0);
  const std::string file = root_.read("/um.txt");
  // Searching backwards from position 0 can match only there, so this tests how the file begins.
  EXPECT_EQ(file.rfind("TABLE=users\nROW=0\nname=a\npassword=", 0), 0u) << file;
  // The file leaves out the empty row but keeps the numbers of the others.
  EXPECT_NE(file.find("ROW=2\nname=d\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("ROW=1\n"), std::string::npos);
  EXPECT_NE(file.find("TABLE=groups\nROW=0\nname=g\npriv=1\nmethod=2\nprot=0\ndisable=0\n"), std::string::npos);
  EXPECT_NE(file.find("TABLE=access\n"), std::string::npos);
  EXPECT_EQ(file.find("pw-of-a"), std::string::npos) << "no password in the file";
  struct stat st;
  ASSERT_EQ(::stat(root_("/um.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may remain after the commit.
  EXPECT_EQ(::stat(root_("/data.tmp").c_str(), &st), -1);

  // An MD5 digest in hex has 32 digits. It is kept to show that the restore brings back the same
  // one.
  const std::string digest = text_of(umGetUserPassword("a"));
  EXPECT_EQ(digest.size(), 32u);
  ASSERT_EQ(umRestore("um.txt"), 0);
  EXPECT_EQ(text_of(umGetFirstUser()), "a");
  EXPECT_EQ(text_of(umGetNextUser("a")), "d");  // renumbered from the lowest free slot
  EXPECT_EQ(dbGetTableNrow(0, "users"), 2);
  EXPECT_EQ(text_of(umGetUserPassword("a")), digest);
  EXPECT_EQ(umGetGroupAccessMethod("g"), AM_BASIC);
  EXPECT_EQ(umRestore("missing.txt"), -1);
}

// The base fixture is built first, so the store is open before engine_ starts, and the engine
// closes before the store does. engine_ is ready when the constructor body runs, which lets it add
// a handler there.
class security_handler : public user_store {
 protected:
  security_handler() {
    root_.write("/web/index.htm", "the page");
    root_.write("/web/admin/index.htm", "admin page");
    // Placed first, it sees requests before the default handler serves a page.
    websUrlHandlerDefine("", nullptr, nullptr, websSecurityHandler, WEBS_HANDLER_FIRST);
    umAddGroup("admins", 1, AM_BASIC, 0, 0);
    umAddUser("ann", "secret", "admins", 0, 0);
    umAddAccessLimit("/admin/", AM_BASIC, 0, "admins");
    // The third argument makes the limit HTTPS-only.
    umAddAccessLimit("/tls/", AM_BASIC, 1, "");
  }
  // auth is either empty or a whole header line with its line end; the last line end closes the
  // request head.
  std::string get(const std::string& target, const std::string& auth = "", const char* from = "127.0.0.2") {
    return wst::exchange(engine_, "GET " + target + " HTTP/1.0\r\n" + auth + "\r\n", from);
  }
  static std::string basic(const std::string& credentials) {
    char out[128];
    websEncode64(out, credentials.c_str(), sizeof(out));
    return "Authorization: Basic " + std::string(out) + "\r\n";
  }
  wst::engine engine_{root_("/web")};
};

TEST_F(security_handler, logins_against_the_store) {
  // No limit covers this page, so it is served without a login.
  EXPECT_NE(get("/index.htm").find("the page"), std::string::npos);
  struct {
    const char* auth;
    const char* from;
    const char* expect;
  } const cases[] = {
      {"", "127.0.0.2", "Access to this document requires a User ID"},
      {"", "127.0.0.1", "Access to this document requires a User ID"},  // the unit itself too
      {"ann:secret", "127.0.0.2", "admin page"},
      {"ann:wrong", "127.0.0.2", "Access Denied\nWrong Password"},
      {"zed:secret", "127.0.0.2", "Access Denied\nUnknown User"},
  };
  for (const auto& c : cases) {
    const std::string r = get("/admin/index.htm", *c.auth ? basic(c.auth) : "", c.from);
    EXPECT_NE(r.find(c.expect), std::string::npos) << c.auth << " " << c.from << "\n" << r;
  }
  // The right password does not help: the HTTPS check comes before the user is looked at, and a
  // request from the unit itself is no exception.
  const std::string r = get("/tls/x.htm", basic("ann:secret"), "127.0.0.1");
  EXPECT_EQ(r.rfind("HTTP/1.1 405", 0), 0u) << r;
  EXPECT_NE(r.find("Access Denied\nSecure access is required."), std::string::npos);
}

}  // namespace
