// The built-in accounts and access lists as the daemon sets them up, checked
// through the password check and the lists themselves, and the login lines.
#include "monitor/users-and-groups.h"

#include "hardware/factory-config.h"
#include "monitor/branding.h"
#include "platform/clock.h"
#include "platform/factory-device.h"
#include "platform/testing/temp-root.h"
#include "zlb/acl/users.h"
#include "zlb/configs/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <sstream>
#include <string>

namespace {

namespace fc = zt::qnv::FactoryConfig;
namespace zp = zt::platform;
using zlb::acl::auth_accepted;
using zlb::acl::auth_pending;
using zlb::acl::auth_refused;

const std::string ADMIN_PASSWORD = "Sim admin 1";

// A maker's Belvin with the firmware's digest file, as the daemon finds it.
class Accounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pauses after refused logins pass on a clock of the test's own,
    // not in real seconds.
    static zp::simulated_clock clock(true);
    zp::use_clock(&clock);
    root_ = new zp::testing::temp_root;
    zp::factory_image image;
    image.set(fc::ITEM_PLATFORM, 2).set(fc::ITEM_PRODUCT_CODE, 2050).set(fc::ITEM_VARIANT, 1);
    std::filesystem::create_directories((*root_)("/dev"));
    ASSERT_TRUE(image.write((*root_)(zp::FACTORY_DEVICE)));
    // The digest as the firmware's file holds it, over the daemon's realm.
    zlb::acl::initialise_passwords("ZT-Alvora");
    char digest[zlb::acl::DIGEST_BUFFER];
    zlb::acl::encode_password("admin", ADMIN_PASSWORD, digest);
    root_->write("/etc/default-digests", std::string("admin_zt_passwd=") + digest +
                                             "\nadmin_dv_passwd=" + std::string(32, '0') +
                                             "\nguest_passwd=" + std::string(32, '1') + "\n");
    parser_ = new fc::Parser;
    brand_ = new zt::qnv::branding::manager(*parser_);
    store_ = new zlb::configs::agent("/etc/config/qnv", 3, 5000, true, false, true);
    zt::qnv::initialise_users_and_groups(*store_, *brand_);
  }
  // The accounts live as long as the program, as in the daemon.

  static zlb::acl::auth_responses login(std::string user, std::string password, zlb::acl::context& ctx) {
    std::string service = "Telnet", remote = "127.0.0.1";
    return zlb::acl::check_password(service, remote, user, password, ctx, true);
  }
  static zlb::acl::context member_of(unsigned uid, std::list<unsigned> groups) {
    zlb::acl::context c;
    c.uid = uid;
    c.groups = std::move(groups);
    return c;
  }

  static zp::testing::temp_root* root_;
  static fc::Parser* parser_;
  static zt::qnv::branding::manager* brand_;
  static zlb::configs::agent* store_;
};
zp::testing::temp_root* Accounts::root_;
fc::Parser* Accounts::parser_;
zt::qnv::branding::manager* Accounts::brand_;
zlb::configs::agent* Accounts::store_;

TEST_F(Accounts, AdminLogsInWithTheBrandsDefaultPasswordOthersCannot) {
  zlb::acl::context ctx;
  EXPECT_EQ(login("admin", ADMIN_PASSWORD, ctx), auth_accepted);
  EXPECT_EQ(ctx.uid, 201u);
  EXPECT_EQ(ctx.groups, std::list<unsigned>{201});
  EXPECT_EQ(login("admin", "wrong", ctx), auth_refused);
  // Empty digests: neither the superuser nor the guest can log in by password.
  EXPECT_EQ(login("ztrootuser", "", ctx), auth_refused);
  EXPECT_EQ(login("ztrootuser", "x", ctx), auth_refused);
  EXPECT_EQ(login("guest", "guest", ctx), auth_refused);
  EXPECT_EQ(login("nobody", ADMIN_PASSWORD, ctx), auth_refused);
}

TEST_F(Accounts, UsersGroupsAndHomes) {
  std::string name;
  zlb::acl::get_username(0, name);
  EXPECT_EQ(name, "ztrootuser");
  zlb::acl::get_username(200, name);
  EXPECT_EQ(name, "guest");
  std::string digest;
  ASSERT_TRUE(zlb::acl::get_password(201, digest));
  EXPECT_EQ(digest, brand_->get_admin_passwd());
  // The configurable digests live in the store; the superuser's does not.
  EXPECT_NE(store_->get("uid-201"), nullptr);
  EXPECT_NE(store_->get("uid-200"), nullptr);
  EXPECT_EQ(store_->get("uid-0"), nullptr);
  std::string realm;
  zlb::acl::get_realm(realm);
  EXPECT_EQ(realm, "ZT-Alvora");
  for (unsigned uid : {0u, 200u, 201u}) {
    zlb::acl::context ctx;
    ASSERT_TRUE(zlb::acl::initialise_context(uid, ctx));
    EXPECT_EQ(ctx.groups, std::list<unsigned>{uid}) << uid;
  }
}

TEST_F(Accounts, WhoMayChangeWhosePassword) {
  auto admin = member_of(201, {201});
  auto guest = member_of(200, {200});
  auto maintainer = member_of(300, {202});
  // The administrator may change their own password and the guest's.
  EXPECT_TRUE(zlb::acl::set_password(201, ADMIN_PASSWORD, admin));
  EXPECT_TRUE(zlb::acl::set_password(200, "guest pass", admin));
  // The guest may change neither, not even their own.
  EXPECT_FALSE(zlb::acl::set_password(200, "mine", guest));
  EXPECT_FALSE(zlb::acl::set_password(201, "taken", guest));
  // Group 202 may change both.
  EXPECT_TRUE(zlb::acl::set_password(200, "guest pass", maintainer));
  EXPECT_TRUE(zlb::acl::set_password(201, ADMIN_PASSWORD, maintainer));
  zlb::acl::context ctx;
  EXPECT_EQ(login("guest", "guest pass", ctx), auth_accepted);
  EXPECT_EQ(login("admin", ADMIN_PASSWORD, ctx), auth_accepted);
}

TEST_F(Accounts, AccessListsGiveEachGroupItsRights) {
  struct row {
    zlb::acl::acl* list;
    const char* name;
    unsigned gid;
    unsigned rights;  // the bits the group holds
  };
  const row rows[] = {
      {&zt::qnv::default_acl, "default", 0, 7},    {&zt::qnv::default_acl, "default", 200, 5},
      {&zt::qnv::default_acl, "default", 201, 7},  {&zt::qnv::default_acl, "default", 202, 7},
      {&zt::qnv::default_acl, "default", 300, 0},  {&zt::qnv::admin_only_acl, "admin", 0, 7},
      {&zt::qnv::admin_only_acl, "admin", 200, 0}, {&zt::qnv::admin_only_acl, "admin", 201, 7},
      {&zt::qnv::admin_only_acl, "admin", 202, 7}, {&zt::qnv::root_only_acl, "root", 0, 7},
      {&zt::qnv::root_only_acl, "root", 200, 0},   {&zt::qnv::root_only_acl, "root", 201, 0},
      {&zt::qnv::root_only_acl, "root", 202, 0},
  };
  for (const row& r : rows) {
    auto ctx = member_of(1000, {r.gid});
    for (unsigned bit : {1u, 2u, 4u}) {
      EXPECT_EQ(r.list->access_allowed(ctx, static_cast<zlb::acl::permissions>(bit)), (r.rights & bit) != 0)
          << r.name << " gid " << r.gid << " bit " << bit;
    }
  }
}

TEST_F(Accounts, SettingUpAgainRefillsTheListsInsteadOfGrowingThem) {
  std::ostringstream before, after;
  zt::qnv::default_acl.print(before);
  zt::qnv::initialise_users_and_groups(*store_, *brand_);
  zt::qnv::default_acl.print(after);
  EXPECT_EQ(after.str(), "\troot\trwx\tguest\tr-x\tadmin\trwx\t\trwx");
  EXPECT_EQ(before.str(), after.str());
}

TEST(AuthNotification, TextsOfEveryOutcome) {
  struct row {
    zlb::acl::auth_responses outcome;
    const char *service, *remote, *user, *line;
  };
  const row rows[] = {
      {auth_accepted, "Telnet", "127.0.0.1", "admin", "AUTH: Login for user admin from Telnet (127.0.0.1) successful."},
      {auth_refused, "Telnet", "10.0.0.9", "admin", "AUTH: Login for user admin from Telnet (10.0.0.9) failed."},
      {auth_refused, "console", "", "root", "AUTH: Login for user root from console failed."},
      {auth_accepted, "console", "", "admin", "AUTH: Login for user admin from console successful."},
      {auth_pending, "web", "192.168.1.2", "radius-user", ""},
      // A name that would clear the screen and start a line of its own.
      {auth_refused, "web", "192.168.1.2", "x\x1b[2J\r\nSYS: y",
       "AUTH: Login for user x\\x1b[2J\\x0d\\x0aSYS: y from web (192.168.1.2) failed."},
  };
  for (const row& r : rows)
    EXPECT_EQ(zt::qnv::auth_notification(r.outcome, r.service, r.remote, r.user), r.line) << r.service;
}

}  // namespace
