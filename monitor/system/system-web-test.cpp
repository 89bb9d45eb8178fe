// The page areas of the e-mail settings, the clock and the RADIUS client,
// driven as the pages drive them, on a unit's own managers; what they set
// survives a save and the next start.
#include <string>
#include <vector>

#include "monitor/service-test-support.h"
#include "monitor/system/email-web.h"
#include "monitor/system/security-radius-web.h"
#include "monitor/system/time-service-web.h"
#include "zlb/web/request-test-support.h"

namespace zt::qnv::testing {
namespace {

using words = std::vector<const char*>;

// Drives the page handlers of three areas through one helper and compares the text each leaves in
// its request. Each test makes its changes on a first service inside an inner scope and ends that
// scope with write_config(). The first service is destroyed there, so what the second one answers
// comes from the saved store and not from memory. Expected values such as "-122" are answers in
// text form, not return values of the handlers.
class system_web_test : public unit_fixture {
 protected:
  // Reads the configuration before handing the service out; the second start in a test relies on
  // this to see what the first one saved.
  std::unique_ptr<service> start() {
    auto s = std::make_unique<service>("/web");
    s->read_config();
    return s;
  }

  // The manager's type is deduced, so the same helper serves the e-mail settings, the RADIUS
  // database and the whole arena the clock handlers take. An empty word list gives an argc of 0
  // and perhaps a null argv, which the handler must not read.
  template <typename Handler, typename Manager>
  static std::string call(Handler h, Manager& m, words w) {
    web::testing::answer_request r;
    // Refused and unknown requests must return 1 as well; only the result differs.
    EXPECT_EQ(h(r.request(), static_cast<int>(w.size()), w.data(), m), 1);
    return r.result();
  }
};

TEST_F(system_web_test, email_keys_answer_and_set_and_survive_a_restart) {
  {
    auto s = start();
    auto& mail = s->get_arena().email;
    using email::web::GetHandler;
    using email::web::SetHandler;
    // The steps run in order on one manager, and the reads depend on the writes above them. Two
    // destinations are added, so indexes 0 and 1 exist and index 2 answers "-10". An unknown field
    // of a destination answers "-12" when set but "-11" when read. The label "Shift <lead>;" comes
    // back without its semicolon and with the angle brackets escaped.
    struct {
      bool set;
      words w;
      const char* answer;
    } steps[] = {
        {true, {"from", "  ops@plant.example trailing"}, "0"},
        {true, {"set-smtp-server", "mail.plant.example", "587"}, "0"},
        {true, {"set-auth", "1", "alarms", "s3cret"}, "0"},
        {true, {"set-auth", "2", "alarms", "x"}, "-15"},
        {true, {"set-auth", "1", "alarms", "a\nb"}, "-15"},
        {true, {"set-auth", "1", "alarms", ""}, "0"},
        {true, {"tls", "0"}, "0"},
        {true, {"dest", "add", "Shift <lead>;", "lead@plant.example", "1"}, "0"},
        {true, {"dest", "add", "Spare", "spare@plant.example", "0"}, "0"},
        {true, {"dest", "label", "1", "Night"}, "0"},
        {true, {"dest", "label", "2", "x"}, "-10"},
        {true, {"dest", "colour", "0", "x"}, "-12"},
        {true, {"dest", "label", "0"}, "-122"},
        {true, {"set-auth", "1"}, "-122"},
        {true, {"nosuch"}, "-13"},
        {true, {}, "-122"},
        {false, {"from"}, "ops@plant.example"},
        {false, {"smtp-host"}, "mail.plant.example"},
        {false, {"smtp-port"}, "587"},
        {false, {"auth"}, "1"},
        {false, {"user"}, "alarms"},
        {false, {"pass-set"}, "1"},
        {false, {"tls"}, "0"},
        {false, {"auth-enum"}, "0:None,1:Plain,\n"},
        {false, {"dest", "size"}, "2"},
        {false, {"dest", "label", "0"}, "Shift &lt;lead&gt;"},
        {false, {"dest", "label", "1"}, "Night"},
        {false, {"dest", "enabled", "1"}, "0"},
        {false, {"dest", "label", "2"}, "-10"},
        {false, {"dest", "colour", "0"}, "-11"},
        {false, {"dest"}, "-122"},
        {false, {"nosuch"}, "-13"},
    };
    for (const auto& st : steps) {
      std::string text;
      // The words of the step are joined so that a failure names the row of the table.
      for (auto* w : st.w) text += std::string(w) + " ";
      EXPECT_EQ(st.set ? call(SetHandler, mail, st.w) : call(GetHandler, mail, st.w), st.answer) << text;
    }
    // Asked of the manager itself, since "pass-set" tells only that there is a password. Four more
    // set-auth steps follow the one that stored it: three are refused and one has an empty
    // password, and none may replace it.
    EXPECT_EQ(mail.Password(), "s3cret") << "an empty password keeps the stored one";
    EXPECT_TRUE(s->write_config());
  }
  auto s = start();
  auto& mail = s->get_arena().email;
  EXPECT_EQ(call(email::web::GetHandler, mail, {"from"}), "ops@plant.example");
  EXPECT_EQ(call(email::web::GetHandler, mail, {"dest", "address", "0"}), "lead@plant.example");
  EXPECT_EQ(call(email::web::GetHandler, mail, {"smtp-port"}), "587");
}

TEST_F(system_web_test, radius_keys_keep_the_secret_and_refuse_what_the_client_cannot_use) {
  {
    auto s = start();
    auto& radius = s->get_arena().radius;
    using security::web::GetHandler;
    using security::web::SetHandler;
    EXPECT_EQ(call(SetHandler, radius, {"enabled", "1"}), "0");
    EXPECT_EQ(call(SetHandler, radius, {"server", " 192.0.2.7 x", "1645"}), "0");
    // The new address is good but its port is not; the pair is refused as a whole, and the later
    // reads still expect the first server and port.
    EXPECT_EQ(call(SetHandler, radius, {"server", "192.0.2.8", "70000"}), "-11");
    EXPECT_EQ(call(SetHandler, radius, {"shared-sec", "k3y;with=odd"}), "0");
    EXPECT_EQ(call(SetHandler, radius, {"shared-sec", ""}), "0");
    EXPECT_EQ(call(SetHandler, radius, {"def-group", "0"}), "-11");
    EXPECT_EQ(call(SetHandler, radius, {"def-group", "201"}), "0");
    // Two words where the key needs three: the count check answers, before the address is looked
    // at.
    EXPECT_EQ(call(SetHandler, radius, {"server", "192.0.2.8"}), "-122");
    EXPECT_EQ(call(SetHandler, radius, {"nosuch", "1"}), "-10");
    // Read from the database, because the page's own answer for this key is empty whether or not a
    // secret is stored.
    EXPECT_EQ(radius.SharedSecret(), "k3y;with=odd");
    EXPECT_EQ(call(GetHandler, radius, {"shared-sec"}), "");
    EXPECT_EQ(call(GetHandler, radius, {"server"}), "192.0.2.7");
    EXPECT_EQ(call(GetHandler, radius, {"server-port"}), "1645");
    EXPECT_EQ(call(GetHandler, radius, {"nosuch"}), "-10");
    EXPECT_TRUE(s->write_config());
  }
  auto s = start();
  auto& radius = s->get_arena().radius;
  EXPECT_EQ(call(security::web::GetHandler, radius, {"enabled"}), "1");
  EXPECT_EQ(call(security::web::GetHandler, radius, {"def-group"}), "201");
  EXPECT_EQ(call(security::web::GetHandler, radius, {"server"}), "192.0.2.7");
  EXPECT_EQ(radius.SharedSecret(), "k3y;with=odd");
}

TEST_F(system_web_test, clock_keys_configure_the_source_and_zone) {
  {
    auto s = start();
    auto& a = s->get_arena();
    using time::WebGetHandler;
    using time::WebSetHandler;
    // Sources run from 0 to 2, so 3 is refused.
    EXPECT_EQ(call(WebSetHandler, a, {"configure", "3", "1", "60", "ntp.example"}), "-10");
    // The zone is in minutes: -330 is five and a half hours behind. The server's name is cut at
    // the semicolon, as the read below shows.
    EXPECT_EQ(call(WebSetHandler, a, {"configure", "0", "1", "-330", "ntp.example; reboot"}), "0");
    EXPECT_EQ(call(WebSetHandler, a, {"configure", "0", "1"}), "-122");
    EXPECT_EQ(call(WebSetHandler, a, {"nosuch"}), "-10");
    EXPECT_EQ(call(WebGetHandler, a, {"source"}), "0");
    EXPECT_EQ(call(WebGetHandler, a, {"timezone"}), "-330");
    EXPECT_EQ(call(WebGetHandler, a, {"is-timezone-set"}), "1");
    EXPECT_EQ(call(WebGetHandler, a, {"ntp-server"}), "ntp.example");
    EXPECT_EQ(call(WebGetHandler, a, {"nosuch"}), "-5");
    const std::string zones = call(WebGetHandler, a, {"tz-select"});
    // The list runs from -690 to 690 minutes. In half-hour steps that is 1380 / 30 + 1 = 47
    // entries, hence 46 commas with none after the last entry. Ten characters cut the first entry
    // just before its final 0.
    EXPECT_EQ(zones.substr(0, 10), "-690:-11:3");
    EXPECT_EQ(zones.substr(zones.size() - 10), "690:+11:30");
    EXPECT_EQ(std::count(zones.begin(), zones.end(), ','), 46);
    // The commas on both sides make this match a whole entry and not the tail of one such as
    // "-30:".
    EXPECT_NE(zones.find(",0:+ 0:00,"), std::string::npos);
    EXPECT_EQ(call(WebGetHandler, a, {"prepare-time-read"}), "00");
    // The month depends on the day the test runs, so only its width is checked.
    EXPECT_EQ(call(WebGetHandler, a, {"month"}).size(), 2u);
    EXPECT_TRUE(s->write_config());
  }
  auto s = start();
  EXPECT_EQ(call(time::WebGetHandler, s->get_arena(), {"timezone"}), "-330");
  EXPECT_EQ(call(time::WebGetHandler, s->get_arena(), {"source"}), "0");
}

}  // namespace
}  // namespace zt::qnv::testing
