// What each page area keeps: a page that changes an area, one of whose
// changes the unit then refuses, leaves the area's settings and lists as
// they were, and the next save of another page holds none of its changes.
#include "monitor/web/page-keepers.h"

#include <functional>
#include <string>
#include <vector>

#include "monitor/web/web-area-test-support.h"

namespace zt::qnv::testing {
namespace {

// Drives the real get and set handlers to check that an area can be put back. Each case reads the
// area, hands it to keep_area, sends its steps, ends the page with a refusal and reads the same
// keys again. The order matters: the area must be kept before the first step changes it, and the
// page must hear the refusal before end().
class page_keepers : public web_area_fixture {
 protected:
  page_keepers() { open_web(); }

  // Each call gets a request of its own, so the returned text is the answer to this call alone.
  std::string call(bool set, std::vector<const char*> words) {
    web::testing::answer_request r("rwx");
    zlb::web::request& req = r.request();
    const int n = static_cast<int>(words.size());
    EXPECT_TRUE(set ? web->qnv_set_handler(req, n, words.data()) : web->qnv_get_handler(req, n, words.data()));
    return r.result();
  }
  std::string get(std::vector<const char*> words) { return call(false, std::move(words)); }
  std::string set(std::vector<const char*> words) { return call(true, std::move(words)); }
  // A read that takes a new list entry.
  std::string take(std::vector<const char*> words) { return call(false, std::move(words)); }
};

// An area mapped to the keeper that keeps nothing passes too: this proves only that the table has
// an entry for each name.
TEST_F(page_keepers, every_area_of_qnvSet_says_what_it_keeps) {
  for (char const* name : web::qnv_set_areas()) EXPECT_TRUE(web::has_keeper(name)) << name;
}

TEST_F(page_keepers, a_refused_page_puts_back_each_area_it_changed) {
  // A step is a set (or a read that takes a new entry) and what it answers.
  struct step {
    std::vector<const char*> words;
    // Null where the answer doesn't matter, as for the firewall's "validate".
    const char* answer;
    // Sends the words through the get handler; the answer of such a step is not compared, even
    // when one is given.
    bool read = false;
  };
  // Every case needs at least one read whose answer its steps change, or the check before the
  // refusal fails.
  struct {
    const char* area;
    std::vector<std::vector<const char*>> reads;
    std::vector<step> steps;
  } cases[] = {
      {"sec",
       {{"sec", "enabled"}, {"sec", "server"}, {"sec", "def-group"}},
       {{{"sec", "enabled", "1"}, "0"}, {{"sec", "server", "192.0.2.9", "1812"}, "0"}, {{"sec", "def-group", "201"}, "0"}}},
      {"dnp3",
       {{"dnp3", "mode"}, {"dnp3", "listen-port"}, {"dnp3", "master", "ip-addr", "0"}},
       {{{"dnp3", "mode", "1"}, "0"}, {{"dnp3", "listen-port", "20001"}, "0"},
        {{"dnp3", "master", "ip-addr", "0", "192.0.2.7"}, "0"}}},
      {"internal",
       {{"internal", "hostname"}, {"internal", "domain"}},
       {{{"internal", "hostname", "elsewhere"}, "0"}, {{"internal", "domain", "plant.example"}, "0"}}},
      {"email",
       {{"email", "from"}, {"email", "dest", "size"}},
       {{{"email", "from", "ops@plant.example"}, "0"}, {{"email", "dest", "add", "Ops", "ops@plant.example", "1"}, "0"}}},
      {"snmp",
       {{"snmp", "sysLocation"}, {"snmp", "trap2sink", "count"}},
       {{{"snmp", "sysLocation", "Shed 4"}, "0"}, {{"snmp", "trap2sink", "add", "192.0.2.5", "public", "162"}, "0"}}},
      {"gre",
       {{"gre", "size"}},
       {{{"gre", "add", "Depot", "1", "10.4.0.2", "10.4.0.1", "172.18.0.1", "24", ""}, "0"}}},
      {"services",
       {{"services", "dhcpd", "enabled"}, {"services", "dhcpd", "static", "size"}},
       {{{"services", "dhcpd", "enabled", "1"}, "0"}, {{"services", "dhcpd", "static", "add"}, "0", true}}},
      {"firewall",
       {{"firewall", "port-fwd", "size"}},
       {{{"firewall", "port-fwd", "add"}, "0", true}, {{"firewall", "port-fwd", "dest-port", "0", "22"}, "0"},
        {{"firewall", "port-fwd", "validate", "0"}, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area);
    std::vector<std::string> before;
    // Read before keep_area, so a keeper that itself disturbed the settings would show up as well.
    for (const auto& r : c.reads) before.push_back(get(r));
    zlb::web::page_changes page;
    page.begin(1);
    web::keep_area(a(), page, c.area);
    for (const auto& s : c.steps) {
      const std::string answer = s.read ? take(s.words) : set(s.words);
      if (s.answer != nullptr && !s.read) {
        EXPECT_EQ(answer, s.answer) << joined(s.words);
      }
      page.answered(answer.c_str());
    }
    std::vector<std::string> changed;
    for (const auto& r : c.reads) changed.push_back(get(r));
    // Whole lists are compared, so one changed answer is enough; a read that no step touches goes
    // unnoticed here.
    EXPECT_NE(changed, before) << "the steps changed nothing to put back";
    // Reported by hand, so each area goes through a refusal whatever its own steps answered.
    page.answered("-11");
    page.end();
    for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(get(c.reads[i]), before[i]) << joined(c.reads[i]);
  }
}

TEST_F(page_keepers, what_a_refused_page_put_back_is_not_in_the_next_save) {
  zlb::web::page_changes page;
  page.begin(1);
  web::keep_area(a(), page, "sec");
  EXPECT_EQ(set({"sec", "enabled", "1"}), "0");
  // 99999 is above the highest port, 65535, so the set is refused after "enabled" was already
  // accepted.
  EXPECT_EQ(set({"sec", "server", "192.0.2.9", "99999"}), "-11");
  page.answered("-11");
  page.end();
  // Another page's save, then the next start.
  EXPECT_TRUE(units->write_config());
  open_web();
  // A "1" here would mean that the accepted half of the refused page had reached the saved
  // configuration.
  EXPECT_EQ(get({"sec", "enabled"}), "0");
}

}  // namespace
}  // namespace zt::qnv::testing
