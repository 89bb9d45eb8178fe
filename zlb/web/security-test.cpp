// Access control: which limit covers a path, logins with Basic and Digest
// credentials against the daemon's accounts, the rights they leave, the
// login cache, paths that try to reach hidden or guarded files another way,
// and "authGet" / "authSet" from pages.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/clock.h"
#include "zlb/acl/check-password.h"
#include "zlb/md5/sum.h"
#include "zlb/web/web-test-support.h"

namespace zt_ = zlb::web::testing;
using namespace std::chrono_literals;
using zt_::basic;
using zt_::body_of;
using zt_::status_of;

namespace {

// Sends requests as an administrator and as a guest and compares status lines, bodies and the
// number of password checks. The access fixture lays limits of different types over several
// prefixes and puts files and an echo handler behind them, so a body shows which rights and user
// id came through. The tests of access_limits ask the security code directly, without a request. A
// simulated clock lets nonces and cached logins grow old at once. The accounts are shared, so a
// test that changes a password sets the old one again before it ends.
const std::string ADMIN = basic("admin", zlb::acl::testing::ADMIN_PASSWORD);
const std::string GUEST = basic("guest", zt_::GUEST_PASSWORD);

// What the access control left for the handlers behind it.
int echo(websRec* wp, char*, char*, void*, char*, char*, char*) {
  // Gives text such as "r-- 200", which the tests below compare; "(none)" would show a variable
  // that was not set at all.
  std::string text = std::string(websGetVar(wp, "AUTH_PERMS", "(none)")) + " " + websGetVar(wp, "AUTH_UID", "(none)");
  websResponse(wp, 200, text.c_str(), nullptr);
  return WEBS_HANDLED;
}

// Counts every finished password check.
struct check_counter {
  void note(zlb::acl::auth_responses outcome, std::string&, std::string& remote, std::string& user) {
    if (outcome != zlb::acl::auth_pending) checks.push_back(user + "@" + remote);
  }
  std::vector<std::string> checks;
};

std::string md5(const std::string& text) {
  zlb::md5::sum sum;
  sum.append(text.data(), static_cast<int>(text.size()));
  // Room for 32 hex digits and the closing zero.
  char out[33];
  sum.finish(out, sizeof(out));
  return out;
}

std::string field(const std::string& challenge, const std::string& name) {
  // The first match counts. In an Authorization line "cnonce" also ends in "nonce", but it stands
  // behind the real nonce, so the right one is found.
  const auto at = challenge.find(name + "=\"");
  if (at == std::string::npos) return "";
  // Steps over the name, the equals sign and the opening quote: "nonce" found at 10 has its value
  // from 10 + 5 + 2 = 17 up to the next quote.
  const auto start = at + name.size() + 2;
  return challenge.substr(start, challenge.find('"', start) - start);
}

class access : public ::testing::Test, public zt_::web_fixture {
 protected:
  access() {
    auto& b = accounts();
    web_acl_.create_entry(zlb::acl::tag_group, 0, 7);
    // 4 is read alone and 7 is all three rights, so under this list the guest's group 200 gets
    // "r--" and the administrator's group 201 gets "rwx".
    web_acl_.create_entry(zlb::acl::tag_group, 200, 4);
    web_acl_.create_entry(zlb::acl::tag_group, 201, 7);
    server_.insert_access_limit("/", &web_acl_, zlb::web::access_login);
    server_.insert_access_limit("/header.asp", &web_acl_, zlb::web::access_hidden);
    // This prefix has a list of its own that gives the guest nothing, which separates being logged
    // in from having rights.
    server_.insert_access_limit("/configurationfiles/", &b.admin_only_acl, zlb::web::access_login);
    server_.insert_access_limit("/digest/", &web_acl_, zlb::web::access_digest);
    server_.insert_access_limit("/opt/", &web_acl_, zlb::web::access_optional);
    // The same handler stands behind each type of limit, so a difference in the answers comes from
    // the limit and not from the handler.
    websUrlHandlerDefine("/echo", nullptr, nullptr, echo, 0);
    websUrlHandlerDefine("/digest/echo", nullptr, nullptr, echo, 0);
    websUrlHandlerDefine("/opt/echo", nullptr, nullptr, echo, 0);
    websUrlHandlerDefine("/configurationfiles/echo", nullptr, nullptr, echo, 0);
    // The hidden and guarded files really exist; a refusal below therefore cannot come from a file
    // that is merely absent.
    root_.write("/header.asp", "the header");
    root_.write("/index.htm", "the index");
    root_.write("/configurationfiles/secret.txt", "the secret");
    callback_ = zlb::callbacks::make(&callback_, counter_, &check_counter::note);
    zlb::acl::attach_notification_callback(&callback_);
    zt::platform::use_clock(&clock_);
  }
  // The callback and the clock are members of this fixture, and the library keeps pointers to
  // them, so they are detached before the members are destroyed. The outside source that one test
  // attaches is let go here too.
  ~access() override {
    zlb::acl::attach_notification_callback(nullptr);
    zlb::acl::attach_external_database(nullptr);
    zt::platform::use_clock(nullptr);
  }

  // The Authorization line a Digest client sends for a nonce: with qop and
  // the count nc, or without either when nc is null.
  static std::string authorization(const std::string& user, const std::string& password, const std::string& realm,
                                   const std::string& nonce, const std::string& uri, const char* nc,
                                   const std::string& opaque = "") {
    // The user's half of the hash holds the realm, so a response fits a stored digest only when
    // both were made with the same realm.
    const std::string ha1 = md5(user + ":" + realm + ":" + password);
    const std::string ha2 = md5("GET:" + uri);
    std::string line = "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                       "\", uri=\"" + uri + "\", ";
    // The count goes into the hash as the text it was given. Even a malformed count such as
    // "0000000x" thus comes with a matching response, and a refusal is about the count itself.
    if (nc != nullptr)
      line += std::string("qop=auth, nc=") + nc + ", cnonce=\"c0ffee\", response=\"" +
              md5(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" + ha2) + "\"";
    else
      line += "response=\"" + md5(ha1 + ":" + nonce + ":" + ha2) + "\"";
    return line + ", opaque=\"" + opaque + "\"\r\n";
  }

  // A Digest login as curl makes it: the challenge first, then the answer.
  std::string digest_get(const std::string& target, const std::string& user, const std::string& password,
                         const std::string& uri = "") {
    const std::string challenge = get(target);
    // The count can stay at 1 because the nonce comes from the challenge just fetched. A uri other
    // than the target makes the client claim one address while it asks for another.
    last_authorization_ = authorization(user, password, field(challenge, "realm"), field(challenge, "nonce"),
                                        uri.empty() ? target : uri, "00000001", field(challenge, "opaque"));
    // The line is kept in a member so that a test can send exactly the same login again.
    return get(target, last_authorization_);
  }

  zlb::acl::acl web_acl_;
  check_counter counter_;
  zlb::acl::notification_callback callback_;
  zt::platform::simulated_clock clock_{true, 1000s};
  std::string last_authorization_;
};

TEST(access_limits, the_deepest_limit_covering_a_path_wins) {
  zlb::web::security sec;
  // With no limit attached there is nothing to find, and the answer is null, not some default
  // limit.
  EXPECT_EQ(sec.url_has_limit("/anything"), nullptr);
  zlb::acl::acl a, b;
  sec.attach_acl("/", &a, zlb::web::access_login);
  sec.attach_acl("/header.asp", &a, zlb::web::access_hidden);
  sec.attach_acl("/configurationfiles/", &b, zlb::web::access_login);
  sec.attach_acl("/a/b/", &a, zlb::web::access_optional);
  struct row {
    const char* path;
    const char* limit;
  };
  // A prefix ending in a slash covers what lies below it but not its own name without the slash,
  // so "/configurationfiles" falls to "/". Case counts as well: "/Header.asp" is another name than
  // the hidden page.
  const row rows[] = {
      {"/header.asp", "/header.asp"},
      {"/header.asp/x", "/"},  // the hidden limit covers only its exact path
      {"/status/index.asp", "/"},
      {"/configurationfiles/", "/configurationfiles/"},
      {"/configurationfiles/a/b/c.txt", "/configurationfiles/"},
      {"/configurationfiles", "/"},
      {"/a/b/x", "/a/b/"},
      {"/a/b//", "/"},  // the segment's own directory form is passed over
      {"/Header.asp", "/"},
      {"/", "/"},
  };
  for (const auto& r : rows) {
    zlb::web::access_limit* l = sec.url_has_limit(r.path);
    ASSERT_NE(l, nullptr) << r.path;
    EXPECT_EQ(l->prefix, r.limit) << r.path;
  }
  // The same prefix again: only the list changes.
  sec.attach_acl("/header.asp", &b, zlb::web::access_login);
  EXPECT_EQ(sec.url_has_limit("/header.asp")->acl, &b);
  EXPECT_EQ(sec.url_has_limit("/header.asp")->type, zlb::web::access_hidden);
  sec.remove_acl("/header.asp");
  // Once its own limit is gone the path is covered by the next one above it.
  EXPECT_EQ(sec.url_has_limit("/header.asp")->prefix, "/");
}

TEST(access_limits, rights_as_text_and_back) {
  auto& b = zt_::web_fixture::accounts();
  zlb::acl::context guest = zlb::acl::testing::context_of(200, {200});
  zlb::acl::context admin = zlb::acl::testing::context_of(201, {201});
  // Three letters and the closing zero.
  char out[4];
  zlb::web::make_perms_string(&b.default_acl, guest, out);
  EXPECT_STREQ(out, "r-x");
  zlb::web::make_perms_string(&b.admin_only_acl, guest, out);
  EXPECT_STREQ(out, "---");
  zlb::web::make_perms_string(&b.admin_only_acl, admin, out);
  EXPECT_STREQ(out, "rwx");
  // No list at all means no restriction: even the guest gets every right.
  zlb::web::make_perms_string(nullptr, guest, out);
  EXPECT_STREQ(out, "rwx");
  // Letters add up whatever their order, r as 4, w as 2 and x as 1: "rw" is 6, and "x-r?" is 1 + 4
  // = 5 because the other characters add nothing.
  EXPECT_EQ(zlb::web::make_perms_val("rw"), 6u);
  EXPECT_EQ(zlb::web::make_perms_val("x-r?"), 5u);
  EXPECT_EQ(zlb::web::make_perms_val(""), 0u);
}

TEST_F(access, logins_leave_the_users_rights_on_the_page) {
  struct row {
    const char* target;
    std::string headers;
    const char* status;
    const char* body;  // a part of it
  };
  // A login alone is enough to reach a handler, which then sees "---", while a plain file needs
  // the read right and answers 403 without it. The optional limit lets a request without
  // credentials through as user -1, but wrong credentials are still refused there.
  const std::vector<row> rows = {
      {"/echo", ADMIN, "HTTP/1.1 200 Data follows", "rwx 201"},
      {"/echo", GUEST, "HTTP/1.1 200 Data follows", "r-- 200"},
      {"/configurationfiles/echo", GUEST, "HTTP/1.1 200 Data follows", "--- 200"},
      {"/configurationfiles/echo", ADMIN, "HTTP/1.1 200 Data follows", "rwx 201"},
      {"/echo", "", "HTTP/1.1 401 Unauthorized", "Access to this document requires a User ID"},
      {"/echo", basic("admin", "wrong"), "HTTP/1.1 401 Unauthorized", "Access Denied\nInvalid username / password"},
      {"/echo", basic("nobody", "x"), "HTTP/1.1 401 Unauthorized", "Access Denied\nInvalid username / password"},
      {"/echo", basic("admin", ""), "HTTP/1.1 401 Unauthorized", "Access Denied\nInvalid username / password"},
      {"/header.asp", ADMIN, "HTTP/1.1 404 Site or Page Not Found", "Page Not Found"},
      {"/opt/echo", "", "HTTP/1.1 200 Data follows", "--- -1"},
      {"/opt/echo", ADMIN, "HTTP/1.1 200 Data follows", "rwx 201"},
      {"/opt/echo", basic("admin", "wrong"), "HTTP/1.1 401 Unauthorized", "Invalid username"},
      {"/index.htm", GUEST, "HTTP/1.0 200 OK", "the index"},
      {"/configurationfiles/secret.txt", ADMIN, "HTTP/1.0 200 OK", "the secret"},
      {"/configurationfiles/secret.txt", GUEST, "HTTP/1.1 403 Forbidden", "Insufficient Permissions"},
  };
  for (const auto& r : rows) {
    // Some rows fail to log in on purpose, so the login records are emptied to keep them from
    // bearing on the rows that follow.
    zlb::acl::logins().clear();
    const std::string response = get(r.target, r.headers);
    EXPECT_EQ(status_of(response), r.status) << r.target << " " << r.headers;
    EXPECT_NE(response.find(r.body), std::string::npos) << r.target << " " << r.headers << ": " << response;
  }
  // A request without credentials must also be told how to log in, or a browser would not ask for
  // a password.
  const std::string challenge = get("/echo");
  EXPECT_NE(challenge.find("\r\nWWW-Authenticate: Basic realm=\""), std::string::npos) << challenge;

}

TEST_F(access, other_spellings_of_a_path_reach_nothing_more) {
  // Hidden pages, in every spelling of their path.
  for (const char* target : {"//header.asp", "/x/../header.asp", "\\header.asp", "/./header.asp", "/header.asp/"}) {
    // Asked as the administrator, who holds every right on "/", so the 404 can only come from the
    // page being hidden.
    const std::string r = get(target, ADMIN);
    EXPECT_EQ(status_of(r), "HTTP/1.1 404 Site or Page Not Found") << target;
    // The status line alone would not show a body that carried the file's text all the same.
    EXPECT_EQ(r.find("the header"), std::string::npos) << target;
  }
  // Decoded once: "%2568" is "%68", a name of its own.
  EXPECT_EQ(status_of(get("/%2568eader.asp", ADMIN)), "HTTP/1.1 400 Page not found");
  // A guest never reads the administrators' files.
  for (const char* target :
       {"\\configurationfiles\\secret.txt", "/configurationfiles/./secret.txt", "/x/../configurationfiles/secret.txt",
        "//configurationfiles//secret.txt", "/configurationfiles%2Fsecret.txt", "/configurationfiles/x/../secret.txt",
        "/%63onfigurationfiles/secret.txt"}) {
    const std::string r = get(target, GUEST);
    EXPECT_EQ(status_of(r), "HTTP/1.1 403 Forbidden") << target;
    EXPECT_EQ(r.find("the secret"), std::string::npos) << target;
  }
  // Decoded once this is "/%63onfigurationfiles/...", a name under "/" that the guest may read but
  // that does not exist: 400, not 403.
  EXPECT_EQ(status_of(get("/%2563onfigurationfiles/secret.txt", GUEST)), "HTTP/1.1 400 Page not found");
}

TEST_F(access, digest_logins_hold_to_their_url_and_a_recent_nonce_of_ours) {
  // The realm is a setting of the whole server and part of each hash; the end of this test sets
  // another one again.
  websSetRealm("ZT-Alvora");  // the realm of the stored digests
  const std::string challenge = get("/digest/echo");
  EXPECT_EQ(status_of(challenge), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(challenge.find("WWW-Authenticate: Digest realm=\"ZT-Alvora\",qop=\"auth\""), std::string::npos);

  // The query belongs to the address the client signs, so the uri in the login must carry "?x=1"
  // as well.
  std::string r = digest_get("/digest/echo?x=1", "admin", zlb::acl::testing::ADMIN_PASSWORD);
  EXPECT_EQ(body_of(r), "rwx 201\r\n") << r;
  EXPECT_EQ(body_of(digest_get("/digest/echo", "guest", zt_::GUEST_PASSWORD)), "r-- 200\r\n");
  EXPECT_TRUE(counter_.checks.empty()) << "Digest logins do not go through the password check";

  // The same answer again (a captured login replayed), for another URL, or
  // claiming another URL.
  const std::string answer = last_authorization_;
  r = get("/digest/echo", answer);
  EXPECT_EQ(status_of(r), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(r.find("stale=\"TRUE\""), std::string::npos);
  EXPECT_NE(field(r, "nonce"), field(answer, "nonce")) << "a fresh nonce";
  // Here the request has a query that the signed uri lacks, so the two addresses differ.
  EXPECT_EQ(status_of(get("/digest/echo?y=2", answer)), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_of(digest_get("/digest/echo", "admin", zlb::acl::testing::ADMIN_PASSWORD, "/digest/other")),
            "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_of(digest_get("/digest/echo", "admin", "wrong")), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_of(digest_get("/digest/echo", "ztrootuser", "")), "HTTP/1.1 401 Unauthorized")
      << "a user without a digest";

  // One nonce with counts of the client's choosing: only a count above all
  // before it is taken; a wrong response takes no count.
  const std::string nonce = field(answer, "nonce");
  // Works on the nonce of the saved login and not on a new challenge, so the counts of successive
  // calls build on each other.
  const auto with = [&](const char* nc, const std::string& password = zt_::GUEST_PASSWORD) {
    return status_of(get("/digest/echo", authorization("guest", password, "ZT-Alvora", nonce, "/digest/echo", nc)));
  };
  // The order of the rows matters. After 5 is taken, 5 and 3 are too low, while A (10) and b (11)
  // rise and show that either case of hex digit is read. "c" would be 12, but it lacks the eight
  // digits a count must have.
  struct {
    const char* nc;
    std::string password;
    const char* status;
  } const counts[] = {
      {"00000005", "wrong", "HTTP/1.1 401 Unauthorized"},
      {"00000005", zt_::GUEST_PASSWORD, "HTTP/1.1 200 Data follows"},
      {"00000005", zt_::GUEST_PASSWORD, "HTTP/1.1 401 Unauthorized"},
      {"00000003", zt_::GUEST_PASSWORD, "HTTP/1.1 401 Unauthorized"},
      {"0000000A", zt_::GUEST_PASSWORD, "HTTP/1.1 200 Data follows"},
      {"0000000b", zt_::GUEST_PASSWORD, "HTTP/1.1 200 Data follows"},
      {"0000000x", zt_::GUEST_PASSWORD, "HTTP/1.1 401 Unauthorized"},
      {"c", zt_::GUEST_PASSWORD, "HTTP/1.1 401 Unauthorized"},
      {"00000000", zt_::GUEST_PASSWORD, "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : counts) EXPECT_EQ(with(c.nc, c.password), c.status) << c.nc << " " << c.password;

  // Without qop a nonce is taken once only.
  const std::string plain_nonce = field(get("/digest/echo"), "nonce");
  const std::string plain = authorization("guest", zt_::GUEST_PASSWORD, "ZT-Alvora", plain_nonce, "/digest/echo", nullptr);
  EXPECT_EQ(status_of(get("/digest/echo", plain)), "HTTP/1.1 200 Data follows");
  EXPECT_EQ(status_of(get("/digest/echo", plain)), "HTTP/1.1 401 Unauthorized");

  // A nonce that is not ours, and one of ours grown old: a fresh challenge
  // that says the old one is stale.
  std::string forged = authorization("guest", zt_::GUEST_PASSWORD, "ZT-Alvora", std::string(32, 'a'), "/digest/echo",
                                     "00000001");
  r = get("/digest/echo", forged);
  EXPECT_EQ(status_of(r), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(r.find("stale=\"TRUE\""), std::string::npos);
  // Still valid at 299 s; the count, hex 10 or 16, is above the last one taken, 11.
  clock_.advance(299s);
  EXPECT_EQ(with("00000010"), "HTTP/1.1 200 Data follows");
  clock_.advance(2s);
  // Hex 11 is 17 and above 16, so the count is in order and the refusal can only be due to the
  // nonce's age.
  r = get("/digest/echo", authorization("guest", zt_::GUEST_PASSWORD, "ZT-Alvora", nonce, "/digest/echo", "00000011"));
  EXPECT_EQ(status_of(r), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(r.find("stale=\"TRUE\""), std::string::npos);
  EXPECT_NE(field(r, "nonce"), nonce);
  websSetRealm("Kelvane");
}

TEST_F(access, cached_logins_skip_the_password_check_until_something_changed) {
  get("/echo", GUEST);
  get("/echo", GUEST);
  get("/echo", GUEST);
  // Three requests, one check: the second and third were answered from the cache.
  EXPECT_EQ(counter_.checks, (std::vector<std::string>{"guest@127.0.0.2"}));
  get("/echo", GUEST, "127.0.0.3");
  EXPECT_EQ(counter_.checks.size(), 2u) << "another address checks again";
  // A wrong password is checked and refused, but it does not push out the login cached for the
  // right one, as the next lines show.
  EXPECT_EQ(status_of(get("/echo", basic("guest", "not-it"))), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(counter_.checks.size(), 3u) << "another password checks again";
  EXPECT_EQ(body_of(get("/echo", GUEST)), "r-- 200\r\n") << "the cached login stays";

  // A changed password, even in the same second, ends the cached login.
  zlb::acl::context admin = zlb::acl::testing::context_of(201, {201});
  ASSERT_TRUE(zlb::acl::set_password(200, "Other-pass", admin));
  // The old credentials are still the ones that were cached, so a cache that overlooked the change
  // would let them in.
  EXPECT_EQ(status_of(get("/echo", GUEST)), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(body_of(get("/echo", basic("guest", "Other-pass"))), "r-- 200\r\n");
  ASSERT_TRUE(zlb::acl::set_password(200, zt_::GUEST_PASSWORD, admin));
  // This login is checked anew and cached, and the 900 s below run from here.
  EXPECT_EQ(body_of(get("/echo", GUEST)), "r-- 200\r\n");

  // After 900 s the user store is asked again.
  const std::size_t before = counter_.checks.size();
  // The request at 899 s is still served from the cache. It does not extend the time either: 2 s
  // later, at 901 s, the password is checked again.
  clock_.advance(899s);
  get("/echo", GUEST);
  EXPECT_EQ(counter_.checks.size(), before);
  clock_.advance(2s);
  get("/echo", GUEST);
  EXPECT_EQ(counter_.checks.size(), before + 1);
}

TEST_F(access, at_most_fifteen_logins_are_kept_the_least_recently_used_goes) {
  for (int i = 0; i < 16; ++i) get("/echo", ADMIN, ("127.0.1." + std::to_string(10 + i)).c_str());
  EXPECT_EQ(server_.access().sessions().size(), zlb::web::security::MAX_SESSIONS);
  std::set<std::string> remotes;
  for (auto* s : server_.access().sessions()) remotes.insert(s->remote);
  EXPECT_EQ(remotes.count("127.0.1.10"), 0u);
  // The list runs from the most recently used login to the least, so the newest stands in front.
  EXPECT_EQ(server_.access().sessions().front()->remote, "127.0.1.25");
  const std::size_t before = counter_.checks.size();
  get("/echo", ADMIN, "127.0.1.11");
  EXPECT_EQ(counter_.checks.size(), before) << "still cached";
  EXPECT_EQ(server_.access().sessions().front()->remote, "127.0.1.11") << "moved to the front";
  get("/echo", ADMIN, "127.0.1.10");
  // The login that was pushed out has to go through the password check again.
  EXPECT_EQ(counter_.checks.size(), before + 1);
}

// An outside source that is still working the first time it is asked.
class slow_source : public zlb::acl::external_database {
 public:
  zlb::acl::auth_responses check_password(std::string& user, std::string&, zlb::acl::context& ctx) override {
    // The first call leaves the login open; a later call, for whatever user, is accepted.
    if (++calls == 1) return zlb::acl::auth_pending;
    // The source itself fills in who the user is. Group 201 is what earns the rights, as the list
    // on "/" gives it 7.
    ctx.uid = 300;
    ctx.groups = {201};
    ctx.name = user;
    return zlb::acl::auth_accepted;
  }
  int calls = 0;
};

TEST_F(access, a_pending_outside_check_runs_the_request_again) {
  slow_source source;
  zlb::acl::attach_external_database(&source);
  zlb::ws::testing::client c(engine_);
  c.send("GET /echo HTTP/1.0\r\n" + basic("radius-user", "pw") + "\r\n");
  // The passes wait, so the clock moves to the next run.
  ASSERT_TRUE(c.run(engine_, 100, 2000));
  EXPECT_EQ(body_of(c.received()), "rwx 300\r\n");
  // One call that was pending and one that accepted: the request ran twice and the client saw a
  // single answer.
  EXPECT_EQ(source.calls, 2);
  // An outside user has no stored digest: never served from the cache.
  get("/echo", basic("radius-user", "pw"));
  EXPECT_EQ(source.calls, 3);
}

TEST_F(access, auth_get_answers_about_the_user) {
  struct row {
    const char* script;
    std::string headers;
    const char* answer;
  };
  // Numbers tell the failures apart: -1 for a missing argument, -2 for an unknown question and
  // -100 for an unknown user. Asking for '' wants no right at all, so even the guest gets 1.
  const std::vector<row> rows = {
      {"authGet()", ADMIN, "-1"},
      {"authGet('access', 'rw')", ADMIN, "1"},
      {"authGet('access', 'rw')", GUEST, "0"},
      {"authGet('access', 'r')", GUEST, "1"},
      {"authGet('access', '')", GUEST, "1"},
      {"authGet('access')", ADMIN, "-1"},
      {"authGet('user')", GUEST, "guest"},
      {"authGet('enabled', 'admin')", GUEST, "1"},
      {"authGet('enabled', 'ztrootuser')", GUEST, "0"},
      {"authGet('enabled', 'nobody')", GUEST, "-100"},
      {"authGet('enabled')", GUEST, "-1"},
      {"authGet('other')", GUEST, "-2"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(page(std::string("<% write(") + r.script + ") %>", r.headers), r.answer) << r.script;
}

TEST_F(access, auth_set_changes_and_disables_passwords) {
  const std::string admin_pw = zlb::acl::testing::ADMIN_PASSWORD;
  // Posts the page, because authSet refuses to work from a GET, as the first check below shows.
  auto set = [&](const std::string& args, const std::string& headers) {
    return posted_page("<% write(authSet(" + args + ")) %>", headers);
  };
  EXPECT_EQ(page("<% write(authSet('passwd', 'guest', '', '0', '', '')) %>", ADMIN), "Method Not Allowed");
  EXPECT_EQ(page("<% write(authGet('enabled', 'guest')) %>", ADMIN), "1") << "a GET changes no password";
  // The arguments are the action, the user, the old password, 1 to set or 0 to disable, and the
  // new password twice. Five of them are one too few, and the next line has six but an unknown
  // action.
  EXPECT_EQ(set("'passwd', 'admin', 'x', '1', 'y'", ADMIN), "-1");
  EXPECT_EQ(set("'other', 'admin', 'x', '1', 'y', 'y'", ADMIN), "-1");
  EXPECT_EQ(set("'passwd', 'nobody', '', '1', 'abcd', 'abcd'", ADMIN), "Unknown user");
  EXPECT_EQ(set("'passwd', 'admin', 'wrong', '1', 'New-pass', 'New-pass'", ADMIN), "Password change failed");
  EXPECT_EQ(set("'passwd', 'admin', '" + admin_pw + "', '1', 'abc', 'abc'", ADMIN), "New password too short");
  EXPECT_EQ(set("'passwd', 'admin', '" + admin_pw + "', '1', 'New-pass', 'New-pasz'", ADMIN),
            "New passwords don't match");
  EXPECT_EQ(set("'passwd', 'admin', '" + admin_pw + "', '1', 'New-pass', 'New-pass'", ADMIN), "Password changed");
  // The old password must stop working at once, even though this user was logged in with it a
  // moment ago.
  EXPECT_EQ(status_of(get("/echo", ADMIN)), "HTTP/1.1 401 Unauthorized");
  const std::string changed = basic("admin", "New-pass");
  EXPECT_EQ(body_of(get("/echo", changed)), "rwx 201\r\n");
  // The request that restores the password has to log in with the changed one.
  EXPECT_EQ(set("'passwd', 'admin', 'New-pass', '1', '" + admin_pw + "', '" + admin_pw + "'", changed),
            "Password changed");

  // The administrator sets and disables the guest's password; the guest
  // may not touch the administrator's.
  EXPECT_EQ(set("'passwd', 'admin', '', '1', 'abcd', 'abcd'", GUEST), "Password change failed");
  // The administrator gives no old password for another user, and disabling needs no new one.
  EXPECT_EQ(set("'passwd', 'guest', '', '0', '', ''", ADMIN), "User disabled");
  EXPECT_EQ(status_of(get("/echo", GUEST)), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(page("<% write(authGet('enabled', 'guest')) %>", ADMIN), "0");
  // Setting a password with 1 also enables the disabled user again, so the guest can log in as
  // before.
  EXPECT_EQ(set("'passwd', 'guest', '', '1', '" + zt_::GUEST_PASSWORD + "', '" + zt_::GUEST_PASSWORD + "'", ADMIN),
            "Password changed");
  EXPECT_EQ(body_of(get("/echo", GUEST)), "r-- 200\r\n");
}

}  // namespace
