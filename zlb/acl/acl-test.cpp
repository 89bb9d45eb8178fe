// Users, groups, digests and access lists, with the daemon's built-in
// accounts and its three access lists.
#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/check-password.h"
#include "zlb/acl/login-throttle.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace za = zlb::acl;
using za::testing::builtin_accounts;
using za::testing::context_of;
using namespace std::chrono_literals;

namespace {

// The digest as md5sum prints it for the text fed on its standard input.
std::string md5sum_of(const std::string& text) {
  // Two one-way pipes join the test to the child: in carries the text to md5sum's standard input,
  // out carries its answer back. In each pair, index 0 is the read end and 1 the write end.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must drop its inherited write end of in. While any write end is open, md5sum would
    // wait for more input and never print.
    close(in[1]);
    close(out[0]);
    execlp("md5sum", "md5sum", static_cast<char*>(nullptr));
    // Reached only when execlp fails. The parent then reads nothing and returns an empty string,
    // which fails the comparison. _exit keeps the child from running the test program's exit
    // handlers or flushing its copied output buffers.
    _exit(127);
  }
  close(in[0]);
  // Without this the read loop below would not end: read returns 0 only when no write end of out
  // is open any more.
  close(out[1]);
  // All of the text is written before anything is read back. This does not block, since the
  // longest text in these tests is a few hundred bytes and fits in the pipe.
  ssize_t w = write(in[1], text.data(), text.size());
  (void)w;
  // Ends md5sum's input, which it waits for before it prints the digest.
  close(in[1]);
  std::string result;
  char buf[128];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) result.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  // For standard input md5sum prints the digest, blanks and a "-", so cutting at the first blank
  // leaves only the hex digits.
  return result.substr(0, result.find(' '));
}

// Logs in as the console would.
za::auth_responses login(const std::string& user, const std::string& password, za::context& ctx) {
  // Copies of the arguments, so that nothing done to them in the call reaches the caller's
  // strings. The remote address stays empty for the console.
  std::string service = "console", remote, u = user, p = password;
  za::logins().clear();  // not about slowing guessers down: no waits
  return za::check_password(service, remote, u, p, ctx, true);
}

class AclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the first call in the process creates the accounts. Users, passwords and the attached
    // store therefore carry over from test to test, so a test uses uids of its own or puts back
    // what later tests rely on.
    builtin_accounts();
    za::logins().clear();  // the failed logins of earlier tests
  }
};

TEST_F(AclTest, DigestsAgreeWithMd5sum) {
  struct Case {
    std::string user, realm, password;
  };
  // The texts are hard to join and digest: a password with colons in it, an empty realm, names
  // with multi-byte characters, and a password longer than one 64-byte MD5 block.
  const Case cases[] = {{"admin", "ZT-Alvora", "secret"},
                        {"guest", "ZT-Alvora", "p:with:colons and blanks"},
                        {"ztrootuser", "", "x"},
                        {"\xc3\xa9l\xc3\xa8ve", "R\xc3\xa9gion", "\xe2\x82\xac"},
                        {"u", "ZT-Alvora", std::string(200, 'p')}};
  for (const Case& c : cases) {
    // The realm is module-wide and enters each digest encoded after this call, so it has to be set
    // before encode_password.
    za::initialise_passwords(c.realm.c_str());
    char digest[za::DIGEST_BUFFER];
    za::encode_password(c.user, c.password, digest);
    // For the first case both sides digest the text "admin:ZT-Alvora:secret".
    EXPECT_EQ(digest, md5sum_of(c.user + ":" + c.realm + ":" + c.password)) << c.user;
  }
  // The built-in digests were made with this realm. Left at the last case's or another one, later
  // logins would compute digests that do not match the stored ones.
  za::initialise_passwords("ZT-Alvora");
  std::string realm;
  za::get_realm(realm);
  EXPECT_EQ(realm, "ZT-Alvora");
}

TEST_F(AclTest, BuiltInAccountsLogInOnlyWithTheirPasswords) {
  struct Case {
    const char *user, *password;
    za::auth_responses answer;
    unsigned uid;
    std::list<unsigned> groups;
  };
  const Case cases[] = {
      {"admin", za::testing::ADMIN_PASSWORD.c_str(), za::auth_accepted, 201, {201}},
      {"admin", "wrong", za::auth_refused, za::NO_ID, {}},
      {"admin", "", za::auth_refused, za::NO_ID, {}},
      {"Admin", za::testing::ADMIN_PASSWORD.c_str(), za::auth_refused, za::NO_ID, {}},  // names are exact
      {"ztrootuser", "", za::auth_refused, za::NO_ID, {}},   // empty digest, empty password
      {"ztrootuser", "root", za::auth_refused, za::NO_ID, {}},
      {"guest", "", za::auth_refused, za::NO_ID, {}},
      {"guest", "guest", za::auth_refused, za::NO_ID, {}},
  };
  for (const Case& c : cases) {
    za::context ctx = context_of(77, {1, 2, 3});  // whatever it held before is dropped
    EXPECT_EQ(login(c.user, c.password, ctx), c.answer) << c.user << "/" << c.password;
    EXPECT_EQ(ctx.uid, c.uid) << c.user;
    EXPECT_EQ(ctx.groups, c.groups) << c.user;
    // A login leaves the login name in the context, here "admin" and not the full name "Admin". A
    // refused one leaves it empty, along with NO_ID and no groups.
    EXPECT_EQ(ctx.name, c.answer == za::auth_accepted ? c.user : "") << c.user;
  }
}

TEST_F(AclTest, AccessListsGrantWhatTheirTablesSay) {
  auto& b = builtin_accounts();
  struct Who {
    const char* name;
    za::context ctx;
    const char *default_rights, *admin_rights, *root_rights;
  };
  // The row with both guest and admin groups shows that the entry for group 200, which lacks
  // write, does not stop the search: the later entry for group 201 still grants it.
  Who who[] = {
      {"root", context_of(0, {0}), "rwx", "rwx", "rwx"},
      {"guest", context_of(200, {200}), "r-x", "---", "---"},
      {"admin", context_of(201, {201}), "rwx", "rwx", "---"},
      {"gid 202", context_of(300, {202}), "rwx", "rwx", "---"},
      {"guest and admin", context_of(200, {200, 201}), "rwx", "rwx", "---"},
      {"nobody", za::context(), "---", "---", "---"},
      {"uid 0 without groups", context_of(0, {}), "---", "---", "---"},  // only group entries here
  };
  // The order must match the letters of the rights strings, because one index picks both the bit
  // and its letter. Guest's "r-x" expects yes, no, yes.
  const za::permissions bits[] = {za::perm_read, za::perm_write, za::perm_execute};
  for (Who& w : who) {
    std::pair<za::acl*, const char*> lists[] = {
        {&b.default_acl, w.default_rights}, {&b.admin_only_acl, w.admin_rights}, {&b.root_only_acl, w.root_rights}};
    for (auto& [list, rights] : lists) {
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list->access_allowed(w.ctx, bits[i]), rights[i] != '-') << w.name << " " << rights << " bit " << i;
      // An empty request shares no bit with any entry, so even root is refused.
      EXPECT_FALSE(list->access_allowed(w.ctx, za::perm_none)) << w.name;
    }
  }
  // Asking for several bits succeeds when any one is granted.
  za::context guest = context_of(200, {200});
  EXPECT_TRUE(b.default_acl.access_allowed(guest, za::perm_write | za::perm_read));
  // Code that needs both bits therefore has to ask for each in a call of its own.
  EXPECT_FALSE(b.default_acl.access_allowed(guest, za::perm_write));

  std::ostringstream printed;
  b.default_acl.print(printed);
  // The last entry is for group 202, which was never created. Its description is left empty but
  // its tabs stay, hence the two tabs before the final "rwx".
  EXPECT_EQ(printed.str(), "\troot\trwx\tguest\tr-x\tadmin\trwx\t\trwx");
  std::ostringstream root_only;
  b.root_only_acl.print(root_only);
  EXPECT_EQ(root_only.str(), "\troot\trwx");
}

TEST_F(AclTest, EntriesAndEmptyLists) {
  za::acl list;
  za::context admin = context_of(201, {201});
  EXPECT_FALSE(list.access_allowed(admin, za::perm_all));
  // This goes to the overload taking permissions and the next line to the one taking an int; both
  // refuse an unknown tag and add nothing.
  EXPECT_FALSE(list.create_entry(static_cast<za::tags>(3), 201, za::perm_all));
  EXPECT_FALSE(list.create_entry(static_cast<za::tags>(0), 201, 7));
  // A user entry names the uid, whatever the groups; a later entry may grant
  // what an earlier one for the same context did not.
  EXPECT_TRUE(list.create_entry(za::tag_user, 201, za::perm_read));
  EXPECT_TRUE(list.create_entry(za::tag_group, 201, za::perm_write));
  // An entry may name a uid that no user has. It is stored, and printed below with an empty name.
  EXPECT_TRUE(list.create_entry(za::tag_user, 999, 7));
  EXPECT_TRUE(list.access_allowed(admin, za::perm_read));
  EXPECT_TRUE(list.access_allowed(admin, za::perm_write));
  EXPECT_FALSE(list.access_allowed(admin, za::perm_execute));
  // Uid 5 is only in group 201, so the read entry for user 201 does not apply to it while the
  // write entry for the group does.
  za::context other = context_of(5, {201});
  EXPECT_FALSE(list.access_allowed(other, za::perm_read));
  EXPECT_TRUE(list.access_allowed(other, za::perm_write));
  std::ostringstream printed;
  list.print(printed);
  // User entries show the full name, "Admin", and group entries the group's description, "admin".
  EXPECT_EQ(printed.str(), "\tAdmin\tr--\tadmin\t-w-\t\trwx");
}

TEST_F(AclTest, WhoMayChangeWhosePassword) {
  struct Case {
    const char* actor;
    za::context ctx;
    unsigned target;
    bool allowed;
  };
  // The expected answers follow from set_password_permissions in the support header. Uid 201 may
  // change its own password and be changed by group 202; uid 200 may not change its own but may be
  // changed by groups 202 and 201. Group 0 is in neither list, so root is refused as well.
  const Case cases[] = {
      {"admin", context_of(201, {201}), 201, true},   {"admin", context_of(201, {201}), 200, true},
      {"admin", context_of(201, {201}), 0, false},    {"guest", context_of(200, {200}), 200, false},
      {"guest", context_of(200, {200}), 201, false},  {"gid 202", context_of(300, {202}), 201, true},
      {"gid 202", context_of(300, {202}), 200, true}, {"gid 202", context_of(300, {202}), 0, false},
      {"root", context_of(0, {0}), 201, false},       {"root", context_of(0, {0}), 0, false},
      {"nobody", za::context(), 201, false},
  };
  for (const Case& c : cases) {
    za::context ctx = c.ctx;
    EXPECT_EQ(za::set_password(c.target, "N3w-pass", ctx), c.allowed) << c.actor << " -> " << c.target;
    std::string name;
    za::get_username(c.target, name);
    za::context result;
    // The answer alone is not enough: the new password must work after an allowed change and must
    // not work after a refused one.
    EXPECT_EQ(login(name, "N3w-pass", result), c.allowed ? za::auth_accepted : za::auth_refused)
        << c.actor << " -> " << name;
    // Put the built-in passwords back.
    za::context system = context_of(300, {202});
    if (c.target == 201) {
      ASSERT_TRUE(za::set_password(201, za::testing::ADMIN_PASSWORD, system));
    }
    if (c.target == 200) {
      // The guest starts with an empty digest, so invalidating is what restores it. No context is
      // given, and the call succeeds without one.
      ASSERT_TRUE(za::invalidate_password(200, nullptr));
    }
  }
  // No user has uid 4242, so both calls fail instead of creating one, even where no context is
  // given.
  za::context anyone;
  EXPECT_FALSE(za::set_password(4242, "x", anyone));
  EXPECT_FALSE(za::invalidate_password(4242, nullptr));
}

TEST_F(AclTest, ChangesGoThroughTheStoreElementAndAreTimed) {
  auto& b = builtin_accounts();
  // Time stands at 5000 seconds until advanced, so the change times below can be compared exactly.
  zt::platform::simulated_clock clock(true, 5000s);
  zt::platform::use_clock(&clock);
  // A configurable user's digest lives in the store under "uid-" and the number.
  zlb::configs::element* admin = b.store->get("uid-201");
  ASSERT_NE(admin, nullptr);
  char digest[za::DIGEST_BUFFER];
  za::encode_password("admin", za::testing::ADMIN_PASSWORD, digest);
  // The default held by the store is the digest, not the password itself.
  EXPECT_STREQ(admin->default_value(), digest);
  ASSERT_NE(b.store->get("uid-200"), nullptr);
  EXPECT_EQ(b.store->get("uid-0"), nullptr);  // the superuser's digest is fixed

  // A configurable user of its own, so that no earlier change counts.
  za::create_user(600, "timed", "", "Timed", "/", true);
  za::create_group(600, "timed");
  za::add_user_to_group(600, 600);
  std::list<unsigned> changers{201};
  // Not by the user itself, only by members of group 201, which admin_ctx belongs to.
  za::set_password_permissions(600, false, changers);
  // Zero means the password was never changed; creating the user does not count as a change.
  EXPECT_EQ(za::get_last_time_password_changed(600), 0u);
  za::context admin_ctx = context_of(201, {201});
  ASSERT_TRUE(za::set_password(600, "t1", admin_ctx));
  EXPECT_EQ(za::get_last_time_password_changed(600), 5000u);
  clock.advance(7s);
  ASSERT_TRUE(za::set_password(600, "t2", admin_ctx));
  EXPECT_EQ(za::get_last_time_password_changed(600), 5007u);
  ASSERT_TRUE(za::set_password(200, "gu3st", admin_ctx));
  // Users with a fixed digest and uids that do not exist give zero too, so zero does not prove
  // that the user exists.
  EXPECT_EQ(za::get_last_time_password_changed(0), 0u);
  EXPECT_EQ(za::get_last_time_password_changed(4242), 0u);
  char guest_digest[za::DIGEST_BUFFER];
  za::encode_password("guest", "gu3st", guest_digest);
  std::string stored;
  ASSERT_TRUE(za::get_password(200, stored));
  EXPECT_EQ(stored, guest_digest);
  // The handler and the store element agree: the new digest was written to the element and not
  // just kept beside it.
  EXPECT_STREQ(b.store->get("uid-200")->peek(), guest_digest);

  // A digest loaded into the element (as the store's reading pass does) is
  // the one logins are checked against.
  char other[za::DIGEST_BUFFER];
  za::encode_password("guest", "from-the-store", other);
  ASSERT_TRUE(b.store->get("uid-200")->set(other));
  za::context ctx;
  EXPECT_EQ(login("guest", "from-the-store", ctx), za::auth_accepted);
  EXPECT_EQ(login("guest", "gu3st", ctx), za::auth_refused);
  // A value longer than a digest is none: nothing matches it.
  ASSERT_TRUE(b.store->get("uid-200")->set(std::string(other) + "0"));
  ASSERT_TRUE(za::get_password(200, stored));
  EXPECT_EQ(stored, "");
  EXPECT_EQ(login("guest", "from-the-store", ctx), za::auth_refused);

  // Invalidating stores an empty value; the guest's own context may not.
  za::context guest_ctx = context_of(200, {200});
  EXPECT_FALSE(za::invalidate_password(200, &guest_ctx));
  EXPECT_TRUE(za::invalidate_password(200, &admin_ctx));
  EXPECT_STREQ(b.store->get("uid-200")->peek(), "");
  EXPECT_FALSE(za::invalidate_password(0, nullptr));  // fixed: nothing is stored
  // The clock is a local of this test, so it is detached before it goes out of scope.
  zt::platform::use_clock(nullptr);
}

TEST_F(AclTest, LookUpsAndContexts) {
  std::string name = "admin";
  EXPECT_EQ(za::find_username(name), 201u);
  name = "nobody";
  EXPECT_EQ(za::find_username(name), za::NO_ID);
  std::string out;
  za::get_username(0, out);
  EXPECT_EQ(out, "ztrootuser");
  za::get_username(12345, out);
  EXPECT_EQ(out, "(unknown)");
  EXPECT_FALSE(za::get_password(12345, out));

  za::context ctx;
  EXPECT_FALSE(za::initialise_context(12345, ctx));
  ASSERT_TRUE(za::initialise_context(0, ctx));
  EXPECT_EQ(ctx.uid, 0u);
  EXPECT_EQ(ctx.groups, std::list<unsigned>{0});
  // A context built from a uid carries the full name, whereas one filled by a login carries the
  // login name.
  EXPECT_EQ(ctx.name, "Superuser");
  EXPECT_TRUE(za::ctx_is_group_member(ctx, 0));
  EXPECT_FALSE(za::ctx_is_group_member(ctx, 201));

  std::ostringstream groups;
  za::list_groups(groups, 201u);
  EXPECT_EQ(groups.str(), "admin ");
  std::ostringstream ctx_groups;
  // Group 4242 does not exist and is skipped in the listing. The others keep the order of the
  // context, 201 before 0, each followed by a blank.
  za::context mixed = context_of(1, {201, 4242, 0});
  za::list_groups(ctx_groups, mixed);
  EXPECT_EQ(ctx_groups.str(), "admin root ");
  // Neither a user nor a group has the id 4242, so no membership can be added.
  EXPECT_FALSE(za::add_user_to_group(201, 4242));
}

TEST_F(AclTest, UsersWithoutAUsableDigestNeverLogIn) {
  // Created without a digest, this user exists but has no password to read, match or change. The
  // "x" in out shows that a failed get_password also clears the string.
  za::create_user(400, "plain");
  std::string out = "x";
  EXPECT_FALSE(za::get_password(400, out));
  EXPECT_EQ(out, "");
  za::context ctx;
  EXPECT_EQ(login("plain", "anything", ctx), za::auth_refused);
  za::context admin = context_of(201, {201});
  EXPECT_FALSE(za::set_password(400, "x", admin));

  // A fixed handler copies at most 35 characters, and one longer than a
  // digest reads as empty.
  char digest[za::DIGEST_BUFFER];
  za::encode_password("fixed", "pw", digest);
  za::create_user(401, "fixed", digest, "Fixed", "/", false);
  EXPECT_EQ(login("fixed", "pw", ctx), za::auth_accepted);
  // 32 hex digits and "abc" make 35 characters, just what the handler copies. The value thus stays
  // longer than a digest and is read as empty, not cut back to a valid one.
  za::create_user(402, "fixed2", (std::string(digest) + "abc").c_str(), "Fixed", "/", false);
  ASSERT_TRUE(za::get_password(402, out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(login("fixed2", "pw", ctx), za::auth_refused);
  // A configurable user needs the store: without one it gets no handler.
  za::initialise_config_agent(nullptr);
  // create_user reports the absent store on standard output and returns, so the output is captured
  // to check for that line.
  testing::internal::CaptureStdout();
  za::create_user(403, "storeless", digest, "Storeless", "/", true);
  // rfind with position 0 can match only at the very start, which makes this a test for the
  // prefix.
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("ASSERT FAILED: \t", 0), 0u);
  // Back in place before the next test, as configurable users cannot be created without the store.
  za::initialise_config_agent(builtin_accounts().store);
  EXPECT_FALSE(za::get_password(403, out));
  EXPECT_EQ(login("storeless", "pw", ctx), za::auth_refused);
  za::fixed_pw_handler h(digest);
  // A fixed handler refuses even the digest it already holds.
  EXPECT_FALSE(h.set_password(digest));
  EXPECT_EQ(h.LastTimePasswordChanged(), 0u);
}

TEST_F(AclTest, TwoUsersWithOneNameOnlyTheLowerUidCounts) {
  char a[za::DIGEST_BUFFER], b[za::DIGEST_BUFFER];
  za::encode_password("twin", "first", a);
  za::encode_password("twin", "second", b);
  // The higher uid is created first, so the result below comes from the order of uids and not from
  // that of creation.
  za::create_user(501, "twin", b, "Second twin", "/", false);
  za::create_user(500, "twin", a, "First twin", "/", false);
  std::string name = "twin";
  EXPECT_EQ(za::find_username(name), 500u);
  za::context ctx;
  EXPECT_EQ(login("twin", "first", ctx), za::auth_accepted);
  EXPECT_EQ(ctx.uid, 500u);
  // "second" is the password of uid 501. The name leads to uid 500 alone, and the other twin's
  // digest is not tried.
  EXPECT_EQ(login("twin", "second", ctx), za::auth_refused);
}

}  // namespace
