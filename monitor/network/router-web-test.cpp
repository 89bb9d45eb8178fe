// The routing area's forms: tables of the get and set forms with their
// answers, over a router with a few routes of each list.
#include "monitor/network/router-web.h"

#include <vector>

#include "monitor/network/network-test-support.h"
#include "zlb/web/request-test-support.h"

namespace zt::qnv::network::testing {
namespace {

// Each test gets a fresh fixture, so edits made in one never reach another. The constructor loads
// the settings text into the router, and get() and set() call the web handlers directly with a
// word list and hand back the answer as text. Expected values in the tables therefore trace back
// to the settings lines in the constructor.
class router_web_test : public network_fixture {
 protected:
  router_web_test() {
    // The label "WLS" is what static route 1 (i=1) shows as its gateway, "Auto (WLS)". Interface
    // 20, used by static route 2, cannot be found, which is how the "UNK" answer is reached.
    registry().register_interface(interface::IFACE_WLS, "WLS", "ppp0", interface::CLASS_WAN, false);
    // Interface 50 stands for no interface here: static route 0 and policy route 0 carry it and so
    // show their own gateway address.
    apply_settings(
        "static-route-entries 3\n"
        "static-route-0 v=1;e=1;t=10.20.0.0;n=255.255.0.0;i=50;g=10.3.0.254;m=3\n"
        "static-route-1 v=1;e=1;t=10.30.0.0;n=255.255.255.0;i=1;g=0.0.0.0;m=0\n"
        "static-route-2 v=1;e=0;t=10.40.0.0;n=255.255.255.0;i=20;g=0.0.0.0;m=1\n"
        "policy-route-entries 2\n"
        "policy-route-0 o=1;z=1;p=50;r=0;q=10.3.0.254\n"
        "policy-route-1 o=1;z=0;p=5;r=2;q=0.0.0.0\n"
        "qos-route-entries 1\n"
        "qos-route-0 o=1;p=1;z=1\n"
        "qos-state a=1;\n"
        "qos-rate a=512;\n",
        [this](bool again) { units().router.update(again); });
  }

  std::string get(std::vector<const char*> words) {
    web::testing::answer_request r;
    // The handlers expect the area word in argv[0], the section in argv[1] and the form in
    // argv[2], so {"static", "size"} goes out as three words.
    words.insert(words.begin(), "route");
    // A refused request returns 1 as well; the error is only in the result text, so that text is
    // what the tables compare.
    EXPECT_EQ(router::WebGetHandler(r.request(), static_cast<int>(words.size()), words.data(), units()), 1);
    return r.result();
  }
  std::string set(std::vector<const char*> words) {
    web::testing::answer_request r;
    words.insert(words.begin(), "route");
    EXPECT_EQ(router::WebSetHandler(r.request(), static_cast<int>(words.size()), words.data(), units()), 1);
    return r.result();
  }
};

// One table row. The answer is text even for numbers, because a numeric result such as -100 is
// read back as "-100".
struct form {
  std::vector<const char*> words;  // after the area
  const char* answer;
};

TEST_F(router_web_test, get_forms_and_their_answers) {
  // An unknown field answers -11 in the static list but -100 for default, policy and qos. The
  // number after qos "enable" or "rate" is an interface, not a list position: 5 finds the settings
  // of interface 5, and 30 has none.
  const form cases[] = {
      {{"default", "0", "enable"}, "1"},
      {{"default", "1", "enable"}, "0"},
      {{"default", "0", "nexthop"}, ""},
      {{"default", "2", "enable"}, "-100"},
      {{"default", "0", "mtu"}, "-100"},
      {{"static", "size"}, "3"},
      {{"static", "valid-count"}, "3"},
      {{"static", "valid", "0"}, "1"},
      {{"static", "enabled", "2"}, "0"},
      {{"static", "metric", "0"}, "3"},
      {{"static", "target", "0"}, "10.20.0.0"},
      {{"static", "netmask", "0"}, "255.255.0.0"},
      {{"static", "iface", "0"}, "50"},
      {{"static", "gateway", "0"}, "10.3.0.254"},
      {{"static", "gateway-edit", "0"}, "10.3.0.254"},
      // A route on an interface shows the interface it takes.
      {{"static", "gateway", "1"}, "Auto (WLS)"},
      {{"static", "gateway-edit", "1"}, ""},
      {{"static", "gateway", "2"}, "UNK"},
      {{"static", "mtu", "0"}, "-11"},
      {{"static", "target", "3"}, "-10"},
      // An index that is no number reads as 0.
      {{"static", "target", "many"}, "10.20.0.0"},
      {{"policy", "size"}, "2"},
      {{"policy", "chain", "1"}, "2"},
      {{"policy", "iface", "1"}, "5"},
      {{"policy", "gateway", "1"}, "Auto (WAN)"},
      {{"policy", "gateway", "0"}, "10.3.0.254"},
      {{"policy", "enabled", "1"}, "0"},
      {{"policy", "mtu", "0"}, "-100"},
      {{"policy", "chain", "7"}, "-10"},
      {{"policy", "match", "0", "src-addr"}, "Any"},
      {{"qos", "size"}, "1"},
      {{"qos", "valid-count"}, "1"},
      {{"qos", "queue", "0"}, "1"},
      {{"qos", "enable", "5"}, "1"},
      {{"qos", "rate", "5"}, "512"},
      {{"qos", "rate", "30"}, "-100"},
      {{"qos", "mtu", "0"}, "-100"},
      {{"lan"}, "-100"},
      // Fewer words than the form reads.
      {{}, "-122"},
      {{"static"}, "-122"},
      {{"static", "target"}, "-122"},
      {{"default", "0"}, "-122"},
      {{"qos", "rate"}, "-122"},
  };
  for (const auto& c : cases) {
    std::string words;
    // The joined words serve only as the failure message, to tell which row broke.
    for (auto* w : c.words) words += std::string(w) + " ";
    EXPECT_EQ(get(c.words), c.answer) << words;
  }
}

TEST_F(router_web_test, set_forms_change_the_routes_and_answer) {
  // A reference to the router's own list, so that stored values can be checked without going
  // through the get form.
  auto& routes = units().router.get_data().static_routes;
  // A negative metric is accepted and stored as 0, not refused.
  EXPECT_EQ(set({"static", "metric", "0", "-5"}), "0");
  EXPECT_EQ(routes[0]->metric, 0);
  EXPECT_EQ(set({"static", "metric", "0", "7"}), "0");
  EXPECT_EQ(get({"static", "metric", "0"}), "7");
  EXPECT_EQ(set({"static", "target", "0", "10.21.0.0"}), "0");
  EXPECT_EQ(get({"static", "target", "0"}), "10.21.0.0");
  // No name is looked up: what is no address is refused, and the entry
  // keeps its gateway (never 0.0.0.0).
  EXPECT_EQ(set({"static", "gateway", "0", "router.example"}), "-12");
  // 300 is more than one part of a dotted address can hold, so it is refused like a name.
  EXPECT_EQ(set({"static", "gateway", "0", "10.3.0.300"}), "-12");
  EXPECT_EQ(get({"static", "gateway", "0"}), "10.3.0.254");
  // The next hop is parsed before the route is configured, so the refusal leaves default route 0
  // as it was.
  EXPECT_EQ(set({"default", "0", "1", "5", "next.hop"}), "-12");
  EXPECT_EQ(set({"static", "validate", "0"}), "0");
  EXPECT_EQ(get({"static", "valid", "0"}), "1");
  EXPECT_EQ(set({"static", "rollback", "0"}), "0");
  EXPECT_EQ(get({"static", "target", "0"}), "10.20.0.0");
  EXPECT_EQ(set({"static", "validate", "0"}), "0");
  EXPECT_EQ(set({"static", "iface", "0", "5"}), "0");
  // With an interface set, the gateway form shows that interface's label in place of the address.
  EXPECT_EQ(get({"static", "gateway", "0"}), "Auto (WAN)");
  EXPECT_EQ(set({"static", "enabled", "1", "0"}), "0");
  EXPECT_EQ(get({"static", "enabled", "1"}), "0");

  // Deleted: out of the count at once, in the list until it is compacted.
  EXPECT_EQ(set({"static", "delete", "2"}), "0");
  EXPECT_EQ(get({"static", "valid-count"}), "2");
  EXPECT_EQ(get({"static", "size"}), "3");
  // A move compacts; "-1" is the end.
  EXPECT_EQ(set({"static", "move", "0", "-1"}), "0");
  EXPECT_EQ(get({"static", "size"}), "2");
  // Entry 0 went to the end of the two that remain, so its target is now found at index 1.
  EXPECT_EQ(get({"static", "target", "1"}), "10.20.0.0");
  // Adding is a get form because it answers with the new entry's index, yet it does change the
  // list.
  EXPECT_EQ(get({"static", "add"}), "2");
  EXPECT_EQ(get({"static", "add"}), "2") << "a last entry not in use is taken again";

  // Policy and QoS fields, and their matches.
  EXPECT_EQ(set({"policy", "chain", "0", "2"}), "0");
  EXPECT_EQ(set({"policy", "gateway", "0", "10.3.0.253"}), "0");
  EXPECT_EQ(get({"policy", "gateway-edit", "0"}), "10.3.0.253");
  EXPECT_EQ(set({"policy", "match", "0", "src-addr", "192.168.1.77/24", "1"}), "0");
  EXPECT_EQ(get({"policy", "match", "0", "src-addr"}), "192.168.1.0/24");
  // The same match without its last word is refused with -25, a code that comes from the match
  // handler and not from this area's own answers.
  EXPECT_EQ(set({"policy", "match", "0", "src-addr", "192.168.1.77/24"}), "-25");
  EXPECT_EQ(set({"qos", "queue", "0", "2"}), "0");
  EXPECT_EQ(get({"qos", "queue", "0"}), "2");
  EXPECT_EQ(set({"qos", "match", "0", "dest-port", "1000:2000", "1"}), "0");
  // A port range is given with a colon and read back with a dash.
  EXPECT_EQ(get({"qos", "match", "0", "dest-port"}), "1000-2000");

  // QoS settings per interface; an interface without them changes nothing.
  EXPECT_EQ(set({"qos", "rate", "5", "2048"}), "0");
  EXPECT_EQ(get({"qos", "rate", "5"}), "2048");
  EXPECT_EQ(set({"qos", "enable", "5", "0"}), "0");
  EXPECT_EQ(get({"qos", "enable", "5"}), "0");
  EXPECT_EQ(set({"qos", "rate", "30", "4096"}), "0");
  // The set for interface 30 answered 0, yet the rate of interface 5 is still the 2048 set before.
  EXPECT_EQ(get({"qos", "rate", "5"}), "2048");

  // A default route from its enabled flag, interface and next hop.
  EXPECT_EQ(set({"default", "1", "1", "50", "10.3.0.254"}), "0");
  EXPECT_EQ(get({"default", "1", "enable"}), "1");
  EXPECT_EQ(get({"default", "1", "iface"}), "50");
  EXPECT_EQ(get({"default", "1", "nexthop"}), "10.3.0.254");
  // Only default routes 0 and 1 exist here.
  EXPECT_EQ(set({"default", "2", "1", "50", "10.3.0.254"}), "-100");
}

TEST_F(router_web_test, unknown_names_and_short_forms_change_nothing) {
  // Unknown names answer -11 in each section of the set side, where the get side mostly answers
  // -100. The entry is looked up before the value is asked for, so index 9 gives -10, while a
  // missing value on entry 0 gives -122.
  const form cases[] = {
      {{"static", "mtu", "0", "1400"}, "-11"},
      {{"policy", "mtu", "0", "1400"}, "-11"},
      {{"qos", "mtu", "0", "1400"}, "-11"},
      {{"lan", "size"}, "-11"},
      {{"static", "metric", "9", "1"}, "-10"},
      {{"static", "metric", "0"}, "-122"},
      {{"static", "enabled", "0"}, "-122"},
      {{"static", "move", "0"}, "-122"},
      {{"qos", "rate", "5"}, "-122"},
      {{"default", "0", "1", "50"}, "-122"},
      {{"policy"}, "-122"},
      {{}, "-122"},
  };
  auto& routes = units().router.get_data().static_routes;
  for (const auto& c : cases) {
    std::string words;
    for (auto* w : c.words) words += std::string(w) + " ";
    EXPECT_EQ(set(c.words), c.answer) << words;
  }
  // These values are the ones from the settings text (m=3, e=1, a=512), which shows that no
  // refused row wrote anything before it was turned down.
  EXPECT_EQ(routes[0]->metric, 3);
  EXPECT_TRUE(routes[0]->enabled);
  EXPECT_EQ(get({"static", "target", "0"}), "10.20.0.0");
  EXPECT_EQ(get({"qos", "rate", "5"}), "512");
  EXPECT_EQ(get({"default", "0", "enable"}), "1");
}

}  // namespace
}  // namespace zt::qnv::network::testing
