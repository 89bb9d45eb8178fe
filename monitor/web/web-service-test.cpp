// The web service's two script functions over a unit's managers: the direct
// answers, which words each area is handed, unknown and unbuilt areas, the
// write permission of "qnvSet", which calls change the unit, and the boot
// loader's switch of the log pages.
#include "monitor/web/web-service.h"

#include <string>
#include <vector>

#include "monitor/network/router-web.h"
#include "monitor/service-test-support.h"
#include "zlb/web/request-test-support.h"

namespace zt::qnv::testing {
namespace {

// The fixture calls the two script functions directly on a web service whose start() is not run,
// so nothing has to listen on a port.
class web_service_test : public unit_fixture {
 protected:
  web_service_test() : units(std::make_unique<service>("/web")), web(units->get_arena(), "/web") {
    units->read_config();
  }

  // The words come by value because the handler takes a char const**, which data() gives only for
  // a vector that is not const. The engine's result is preset to "(none)", so an answer that was
  // not set can't pass for an empty one. True is expected for error answers such as "-1" too.
  std::string get(std::vector<const char*> words) {
    web::testing::answer_request r;
    EXPECT_TRUE(web.qnv_get_handler(r.request(), static_cast<int>(words.size()), words.data()));
    return r.result();
  }
  // The request has a null session, unlike session_request with its AUTH_PERMS, so a call made
  // here carries no write permission.
  std::string set(std::vector<const char*> words) {
    web::testing::answer_request r;
    EXPECT_TRUE(web.qnv_set_handler(r.request(), static_cast<int>(words.size()), words.data()));
    return r.result();
  }

  // Declared before web, which keeps a reference to this unit's arena: the arena is built first
  // and destroyed last.
  std::unique_ptr<service> units;
  web::service web;
};

TEST_F(web_service_test, direct_answers_and_unknown_or_unbuilt_areas) {
  // The expected names come from the unit's own branding, so the table holds for whichever product
  // the fixture sets up.
  const auto& brand = units->get_arena().branding;
  struct {
    std::vector<const char*> words;
    std::string answer;
  } cases[] = {
      {{"brand"}, brand.get_brand_name()},
      {{"product-fullname"}, brand.get_product_full_name()},
      {{"product-name"}, brand.get_product_name()},
      {{"is-alvora"}, brand.is_alvora() ? "1" : "0"},
      {{"is-corvath"}, brand.is_corvath() ? "1" : "0"},
      {{"is-secure"}, "0"},
      {{"copyright-year"}, std::to_string(ZT_COPYRIGHT_YEAR)},
      {{"nosuch"}, "-1"},
      {{"Brand"}, "-1"},
      {{}, "-1"},
      // Areas whose handlers are still to come.
      {{"pptp", "x"}, "-1"},
      // An area without its name: "snmp x" reaches the SNMP getter as "x".
      {{"snmp", "x"}, "3"},
      {{"snmp", "sysLocation"}, "Not set"},
      // A built area gets every word.
      {{"dnp3", "has"}, "1"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (auto* w : c.words) words += std::string(w) + " ";
    EXPECT_EQ(get(c.words), c.answer) << words;
  }
}

TEST_F(web_service_test, areas_without_their_name_get_the_key_first_full_areas_get_every_word) {
  auto& a = units->get_arena();
  // Switched on first because the flag is otherwise off, so the "1" below can only come from this
  // setting.
  a.radius.Enabled(true);
  // "sec enabled": the RADIUS getter sees only "enabled".
  EXPECT_EQ(get({"sec", "enabled"}), "1");
  // An empty result differs from the preset "(none)": the getter did answer, with nothing in it.
  EXPECT_EQ(get({"sec", "shared-sec"}), "") << "a secret is never answered";
  EXPECT_EQ(get({"sec"}), "-122");
  EXPECT_EQ(get({"email", "smtp-port"}), "25");
  EXPECT_EQ(get({"time-controller", "source-enum"}), "0:Manual,1:NTP");

  // "route static size": the router sees "route" first, as it does when
  // called itself.
  std::vector<const char*> words = {"route", "static", "size"};
  // The router's own answer to the same three words is the yardstick, so no list size is written
  // into the test. The check against "-122" keeps two equal error answers from passing as
  // agreement.
  web::testing::answer_request direct;
  router::WebGetHandler(direct.request(), 3, words.data(), a);
  EXPECT_NE(direct.result(), "-122");
  EXPECT_EQ(get(words), direct.result());
  EXPECT_EQ(get({"route"}), "-122");
  // Taking a new list entry is a change: only a writer may.
  const std::string size = get({"route", "static", "size"});
  // The permission is asked on this one "qnvGet" call although reads need none; the size read
  // before and after shows that no entry was taken.
  EXPECT_EQ(get({"route", "static", "add"}), "Access denied");
  EXPECT_EQ(get({"route", "static", "size"}), size);
}

TEST_F(web_service_test, a_set_without_write_rights_is_denied_and_changes_nothing) {
  auto& a = units->get_arena();
  const std::string copy = newest_copy();
  // The empty call and the unknown area are in the list because the permission comes before the
  // choice of area: both answer "Access denied" here, where "qnvGet" answers "-1".
  for (std::vector<const char*> words :
       {std::vector<const char*>{"commit"}, {"sec", "enabled", "1"}, {"email", "from", "x@y.z"}, {}, {"nosuch"}}) {
    EXPECT_EQ(set(words), "Access denied");
  }
  EXPECT_FALSE(a.radius.Enabled());
  EXPECT_EQ(newest_copy(), copy) << "nothing saved";
}

// A plain TEST without the fixture: both functions judge a call by its words alone and need no
// unit.
TEST(changing_calls, reads_that_take_a_list_entry_or_make_a_file_and_the_upgrade_s_actions) {
  struct {
    bool (*test)(int, char const**);
    std::vector<const char*> words;
    bool changes;
  } cases[] = {
      {web::qnv_get_changes, {"backup"}, true},
      {web::qnv_get_changes, {"route", "static", "add"}, true},
      {web::qnv_get_changes, {"route", "static", "size"}, false},
      {web::qnv_get_changes, {"firewall", "port-fwd", "add"}, true},
      {web::qnv_get_changes, {"services", "dhcpd", "static", "add"}, true},
      {web::qnv_get_changes, {"services", "zebra", "conf-file"}, false},
      {web::qnv_get_changes, {"wls-3g", "ppp", "profile", "add"}, true},
      {web::qnv_get_changes, {"wls-3g", "sms", "access", "add"}, true},
      {web::qnv_get_changes, {"internal", "hostname"}, false},
      {web::qnv_get_changes, {}, false},
      {web::upgrade_changes, {"set"}, true},
      {web::upgrade_changes, {"cancel"}, true},
      {web::upgrade_changes, {"rf", "clear"}, true},
      {web::upgrade_changes, {"rf", "in-prog"}, false},
      {web::upgrade_changes, {"rf"}, false},
      {web::upgrade_changes, {"upgrade-state"}, false},
      {web::upgrade_changes, {}, false},
  };
  for (const auto& c : cases) {
    std::string words;
    for (auto* w : c.words) words += std::string(w) + " ";
    // c is const, so its data() would give pointers that can't be passed as char const**; the
    // copy's can.
    std::vector<const char*> argv = c.words;
    EXPECT_EQ(c.test(static_cast<int>(argv.size()), argv.data()), c.changes) << words;
  }
}

class page_limits : public unit_fixture {};

TEST_F(page_limits, pages_of_what_the_unit_lacks_are_hidden) {
  struct {
    unsigned brand, product_code;
    bool macfilter_hidden, power_hidden, cloud_hidden;
  } cases[] = {
      {0, 1000, true, false, true},   // an Alvora
      {0, 3000, false, true, true},   // a Corvath
      {1, 2050, false, false, false}, // the brand of the cloud service
      {0, 2050, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.brand) + "/" + std::to_string(c.product_code));
    // The image has to be written before the unit is constructed, since the limits follow the
    // brand and product code the unit starts with. Each case therefore builds its own unit and web
    // service.
    zt::platform::factory_image image;
    image.set(FactoryConfig::ITEM_PLATFORM, 2).set(FactoryConfig::ITEM_PRODUCT_CODE, c.product_code);
    image.set(FactoryConfig::ITEM_VARIANT, 0).set(FactoryConfig::ITEM_MODULE_TYPE, 0);
    image.set(FactoryConfig::ITEM_BRAND, c.brand);
    ASSERT_TRUE(image.write(root(zt::platform::FACTORY_DEVICE)));
    service units("/web");
    web::service w(units.get_arena(), "/web");
    web::fill_access_lists();
    w.insert_access_limits();
    // Hidden means that a limit was found and its type is access_hidden. A path with no limit, or
    // with one that asks for a login, counts as not hidden.
    auto hidden = [&](const char* path) {
      zlb::web::access_limit found(nullptr, nullptr, zlb::web::access_login);
      return w.server().access().find_limit(path, found) && found.type == zlb::web::access_hidden;
    };
    EXPECT_EQ(hidden("/config/firewall-macfilter.asp"), c.macfilter_hidden);
    EXPECT_EQ(hidden("/config/sys-power.asp"), c.power_hidden);
    // Brand 1 equals CLOUD_BRAND, so that case alone keeps the page; the other three have brand 0
    // and get the hidden limit.
    EXPECT_EQ(hidden("/config/vpn-orvalink.asp"), c.cloud_hidden);
    // The fragments always; the log pages while nvshow is not 1; the
    // others ask for a login.
    EXPECT_TRUE(hidden("/menu.asp"));
    // No limit names this file; it is caught by the one on the directory "/logs/".
    EXPECT_TRUE(hidden("/logs/today.txt"));
    EXPECT_TRUE(hidden("/config/nvlog.asp"));
    EXPECT_FALSE(hidden("/status/index.asp"));
    // This directory has a limit of its own with the administrators' list, but its type is still
    // access_login.
    EXPECT_FALSE(hidden("/configurationfiles/backup.cfg"));
  }
}

class log_pages : public unit_fixture {};

// The sizes are spelled out because the records contain NULs: "nvshow=01" is 9 characters and two
// NULs make 11. The last value is 38 digits, more than the 32 that are read, and even 32 ones are
// far from the number 1.
TEST_F(log_pages, shown_only_when_the_boot_loader_says_nvshow_1) {
  struct {
    const char* records;  // the environment's records, NUL-separated
    std::size_t size;
    bool shown;
  } cases[] = {
      {"bootdelay=3\0nvshow=1\0\0", 22, true},
      {"nvshow=01\0\0", 11, true},
      {"nvshow=0\0\0", 10, false},
      {"nvshow=2\0\0", 10, false},
      {"nvshow=1x\0\0", 11, false},
      {"nvshow=\0\0", 9, false},
      {"bootdelay=3\0\0", 13, false},
      {"nvshow=11111111111111111111111111111111111111\0\0", 47, false},
  };
  for (const auto& c : cases) {
    // The records start at offset 0x20004, after zero bytes, and zeros fill the rest up to
    // 0x40000.
    std::string partition(0x20004, '\0');
    // The explicit size matters: without it the first case would end at the NUL after
    // "bootdelay=3" and lose its nvshow record.
    partition.append(c.records, c.size);
    partition.resize(0x40000, '\0');
    root.write("/dev/mtd0", partition);
    // The whole value must parse as the number 1: "01" does, "1x" leaves the x unread, and an
    // empty value has no digits.
    EXPECT_EQ(web::logs_shown(), c.shown) << c.records;
  }
  fs::remove(root("/dev/mtd0"));
  // A lookup that fails counts as not shown, so the log pages stay hidden.
  EXPECT_FALSE(web::logs_shown()) << "without the partition";
}

}  // namespace
}  // namespace zt::qnv::testing
