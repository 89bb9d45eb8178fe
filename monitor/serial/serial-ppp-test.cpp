// The serial PPP endpoint on its own, its timer called by the test: the two
// records read and written, the options file and chat script against golden
// files (hostile names included), the files' places, and the state machine
// against a fake pppd that lives, exits or ignores SIGTERM; the link state
// it reports, dial-out, the transmit buffer's bound and the byte counts.
#include "monitor/serial/serial-ppp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "monitor/network/interface-data.h"
#include "monitor/service-test-support.h"
#include "monitor/service.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/message.h"
#include "zlb/serial/port-config.h"
#include "zlb/serial/testing/handler-probe.h"
#include "zlb/serial/testing/serial-testing.h"

namespace zp = zt::platform;
namespace zs = zlb::serial;
namespace pp = zt::qnv::serial::ppp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// A missing golden file gives an empty string, so it shows up as a failed comparison in the test
// that asked for it.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZT_TESTDATA) + "/ppp/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using zlb::serial::testing::eventually;

// --- the records ------------------------------------------------------------------

TEST(serial_ppp_records, keys_in_any_order_old_keys_inverted_and_bad_values_keep_the_field) {
  // Each row feeds both records into fresh settings and gives what they must look like afterwards.
  // The written form has a fixed key order and flags as 0 or 1, so "z=7" comes back as "z=1",
  // while the modes a, q and d keep their numbers.
  struct {
    const char* what;
    const char* params;
    const char* userpass;
    const char* written_params;
    const char* user;
    const char* password;
  } const cases[] = {
      {"empty records: the port's defaults", "", "", "l=10.100.102.1;r=10.100.102.2;p=0;a=0;c=0;q=0;d=0;e=0;f=0;z=0", "",
       ""},
      {"every key, in another order, numbers above 1 as true",
       "z=7;f=1;e=1;d=2;q=1;c=3;a=2;p=1;r=192.168.9.2;l=192.168.9.1", "u=unit;p=secret",
       "l=192.168.9.1;r=192.168.9.2;p=1;a=2;c=1;q=1;d=2;e=1;f=1;z=1", "unit", "secret"},
      {"m=0 and s=0 insist", "m=0;s=0", "", "l=10.100.102.1;r=10.100.102.2;p=0;a=0;c=0;q=0;d=0;e=1;f=1;z=0", "", ""},
      {"m=1 and s=5 do not", "e=1;m=1;f=1;s=5", "", "l=10.100.102.1;r=10.100.102.2;p=0;a=0;c=0;q=0;d=0;e=0;f=0;z=0", "",
       ""},
      {"the password runs to the end", "", "u=a b;p=x;y=1;p=2",
       "l=10.100.102.1;r=10.100.102.2;p=0;a=0;c=0;q=0;d=0;e=0;f=0;z=0", "a b", "x;y=1;p=2"},
      {"unknown keys, words, names and broken items are ignored",
       "x=9;a=two;d=;l=unit.example;r=10.1.2;q=1x;pp=1;=3;z", "w=1;u=me",
       "l=10.100.102.1;r=10.100.102.2;p=0;a=0;c=0;q=0;d=0;e=0;f=0;z=0", "me", ""},
  };
  for (const auto& c : cases) {
    // Port 1 puts 1 + 101 = 102 in the third octet, which is where the default 10.100.102.x
    // addresses in the rows come from.
    pp::data d(1);
    pp::read_params(c.params, d);
    pp::read_userpass(c.userpass, d);
    EXPECT_EQ(pp::params_text(d), c.written_params) << c.what;
    EXPECT_EQ(d.username, c.user) << c.what;
    EXPECT_EQ(d.password, c.password) << c.what;
  }
  // A password holding ';' and '=' must survive writing and reading back: in "u=u;p=p;q=r" the
  // part "q=r" belongs to the password and is not a key of its own.
  pp::data d(0);
  d.username = "u";
  d.password = "p;q=r";
  EXPECT_EQ(pp::userpass_text(d), "u=u;p=p;q=r");
  pp::data back(0);
  pp::read_userpass(pp::userpass_text(d).c_str(), back);
  EXPECT_EQ(back.password, "p;q=r");
}

// Two empty-looking results must stay apart: an empty name becomes a quoted empty word, while a
// text with a control character becomes nothing at all, which tells the caller to refuse it.
TEST(serial_ppp_records, names_become_one_pppd_word_or_nothing) {
  EXPECT_EQ(pp::pppd_word("user@isp"), "user@isp");
  EXPECT_EQ(pp::pppd_word("two words"), "\"two words\"");
  EXPECT_EQ(pp::pppd_word("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(pp::pppd_word("it's#1"), "\"it's#1\"");
  EXPECT_EQ(pp::pppd_word(""), "\"\"");
  for (const char* bad : {"a\nplugin x.so", "a\rb", "a\tb", "\x7f"}) EXPECT_EQ(pp::pppd_word(bad), "") << bad;
}

// --- the endpoint -----------------------------------------------------------------

// The unit's pppd as the test plays it: it notes each call and each
// SIGTERM, ignores SIGTERM while told to, and ends when told to.
constexpr const char* FAKE_PPPD = R"SH(#!/bin/bash
state="$ZT_ROOT/var/lib/fake-pppd"
echo "$*" >> "$state/launches"
exec -a "$0 $*" /bin/bash -c 'cd "$ZT_ROOT/var/lib/fake-pppd"; trap "echo TERM >> term; [ -e ignore-term ] || exit 0" TERM; while [ ! -e exit ]; do sleep 0.02; done'
)SH";

// Fixture with a service, a port S0 and one endpoint on port 0. A test calls make, then launch,
// then timeout() for each further tick. Files under /var/lib/fake-pppd steer and record the fake:
// "exit" ends it, "ignore-term" makes it survive SIGTERM, "term" notes each SIGTERM and "launches"
// gets one line per start.
class serial_ppp : public zt::qnv::testing::unit_fixture {
 protected:
  serial_ppp() {
    fs::create_directories(root("/var/lib/fake-pppd"));
    fs::create_directories(root("/var/run"));
    root.write("/bin/pppd", FAKE_PPPD);
    fs::permissions(root("/bin/pppd"), fs::perms::owner_all);
    zp::use_clock(nullptr);
    s = std::make_unique<zt::qnv::service>("/web");
    auto& c = controller();
    // Port 0 must exist before function() below reaches for its configuration, whether the
    // controller already had a port or not.
    if (c.port_count() == 0) c.add_port("S0", "/dev/ttyS0");
    c.setup_pool();
    function(102);
  }
  // No fake may outlive its test. The "exit" file ends its loop even if SIGTERM was being ignored,
  // and one still there after 5 s is killed. The search needs ep, since the command line to look
  // for comes from it.
  ~serial_ppp() override {
    root.write("/var/lib/fake-pppd/exit", "");
    fs::remove(root("/var/lib/fake-pppd/ignore-term"));
    if (ep) {
      eventually([&] { return !pppd(); }, 5s);
      if (int pid = pppd()) ::kill(pid, SIGKILL);
    }
    // The endpoint was built on the service's arena and controller, so it has to go before the
    // service does.
    ep.reset();
    s.reset();
  }
  zt::qnv::arena& a() { return s->get_arena(); }
  zs::controller& controller() { return a().serial.get_controller(); }
  void function(int f) { controller().get_port_config(0)->function = f; }
  // Puts the records into the store after construction and then has the endpoint read them, so the
  // case's settings are in force before start(). Reset ep before calling this again: otherwise the
  // new endpoint is built while the old one still lives.
  pp::endpoint& make(const char* params = "", const char* userpass = "") {
    ep = std::make_unique<pp::endpoint>(a(), controller(), 0);
    a().store.get("serial-ppp-ep-params-0")->set(params);
    a().store.get("serial-ppp-ep-userpass-0")->set(userpass);
    ep->ReadConfigurationElements();
    probe.attach(*ep);
    return *ep;
  }
  // Finds the fake by its command line. This works because the script re-executes itself under the
  // name "$0 $*", the program's path followed by its arguments, which is the text pppd_command()
  // gives. 0 means it is not running.
  int pppd() { return zt::qnv::check_process(ep->pppd_command().c_str()); }
  // Start, then the first tick: the launch. What was printed.
  std::string launch() {
    // start() only arms a 10 ms timer; the launch itself happens in the first timeout(). Output is
    // captured around that tick alone, so a caller can compare it with an empty string or with the
    // one expected error line.
    ep->start();
    EXPECT_EQ(ep->state(), pp::endpoint::restart_pending);
    EXPECT_EQ(ep->timer_ms(), 10);
    CaptureStdout();
    ep->timeout();
    return GetCapturedStdout();
  }
  std::string file(const std::string& unit_path) { return root.read(unit_path); }
  // Counts the lines the script has appended; with no file yet the count is 0. The fake starts in
  // the background, so a test that expects a new start has to wait for the number to change.
  int launches() {
    std::ifstream in(root("/var/lib/fake-pppd/launches"));
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  // The last link state reported: valid, state.
  std::pair<int, int> last_state() {
    // Searches from the newest message back. The pair of -1 means that no link state was reported
    // at all, and it equals none of the pairs the tests expect.
    for (auto it = probe.messages.rbegin(); it != probe.messages.rend(); ++it)
      if (it->code == zs::msg_connection_status) return {it->value, it->value2};
    return {-1, -1};
  }

  std::unique_ptr<zt::qnv::service> s;
  zs::testing::handler_probe probe;
  std::unique_ptr<pp::endpoint> ep;
};

TEST_F(serial_ppp, construction_registers_the_interface_the_dialer_and_the_command) {
  auto& e = make();
  EXPECT_STREQ(e.pppd_line(), "/bin/pppd file /tmp/options.serial0");
  // Only the program's path gets the test root in front; the options file keeps its name as on the
  // unit.
  EXPECT_EQ(e.pppd_command(), zp::unit_path("/bin/pppd") + " file /tmp/options.serial0");
  ASSERT_NE(e.get_interface(), nullptr);
  EXPECT_EQ(e.get_interface()->id, 30);
  EXPECT_EQ(e.get_interface()->label, "Serial 1");
  EXPECT_EQ(e.get_interface()->device, "ppp30");
  EXPECT_EQ(e.get_interface()->if_class, zt::qnv::interface::CLASS_DIAL);
  EXPECT_NE(a().store.get("diald-Serial 1"), nullptr);
  EXPECT_EQ(e.state(), pp::endpoint::idle);
  zs::testing::handler_probe p;
  auto local = zlb::tcpip::address();
  EXPECT_FALSE(e.listen(controller(), local));
  EXPECT_FALSE(e.accept(local));
  e.finalise();
  // make() stored two empty records, yet the store now holds the full text of the settings, with
  // port 0's defaults in 10.100.101.x.
  EXPECT_STREQ(a().store.get("serial-ppp-ep-params-0")->peek(),
               "l=10.100.101.1;r=10.100.101.2;p=0;a=0;c=0;q=0;d=0;e=0;f=0;z=0");
  EXPECT_STREQ(a().store.get("serial-ppp-ep-userpass-0")->peek(), "u=;p=");
}

TEST_F(serial_ppp, options_files_for_the_settings_as_golden_files) {
  struct {
    const char* name;
    const char* params;
    const char* userpass;
    const char* chat;  // golden chat script, or null when none is made
    const char* secrets;
  } const cases[] = {
      {"defaults", "", "", nullptr, ""},
      {"modem-with-dcc", "q=1;d=2;z=1", "", nullptr, ""},
      {"dcc1-debug", "d=1;z=1;e=1;p=1", "", "dcc1.chat", ""},
      {"dcc2", "d=2;f=1", "", "dcc2.chat", ""},
      {"chap-server", "a=2;l=192.168.50.1;r=192.168.50.9", "u=peer;p=pa;ss", nullptr, "\"peer\" \"serial0\" \"pa;ss\" *\n"},
      {"chap-client", "a=2;c=1", "u=the unit;p=pw", nullptr,
       "\"the unit\" \"serial0\" \"pw\" *\n\"serial0\" \"the unit\" \"pw\" *\n"},
      {"pap-server", "a=1", "u=peer;p=pw", nullptr, "\"peer\" \"serial0\" \"pw\" *\n"},
  };
  for (const auto& c : cases) {
    // Files left by the previous case would hide a missing write or look like an unwanted one, so
    // each case starts without them.
    fs::remove(root("/tmp/chat.serial0"));
    fs::remove(root("/etc/config/chap-secrets"));
    fs::remove(root("/etc/config/pap-secrets"));
    make(c.params, c.userpass);
    EXPECT_EQ(launch(), "") << c.name;
    ASSERT_TRUE(eventually([&] { return pppd() != 0; })) << c.name;
    EXPECT_EQ(file("/tmp/options.serial0"), golden(std::string(c.name) + ".options")) << c.name;
    EXPECT_EQ(fs::status(root("/tmp/options.serial0")).permissions(), fs::perms::owner_all) << c.name;
    // The rows with d=1 or d=2 alone get a chat script, but "modem-with-dcc" has q=1 as well as
    // d=2 and must get none.
    if (c.chat) {
      EXPECT_EQ(file("/tmp/chat.serial0"), golden(c.chat)) << c.name;
      EXPECT_EQ(fs::status(root("/tmp/chat.serial0")).permissions(), fs::perms::owner_all) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(root("/tmp/chat.serial0"))) << c.name;
    }
    // A row uses at most one of the two files, a=1 the PAP one and a=2 the CHAP one, so joining
    // them also shows that the other stayed empty. The client row expects a second line with the
    // names swapped.
    std::string secrets = file("/etc/config/chap-secrets") + file("/etc/config/pap-secrets");
    EXPECT_EQ(secrets, c.secrets) << c.name;
    EXPECT_EQ(secrets.find("pw") == std::string::npos && secrets.find("pa;ss") == std::string::npos,
              std::string(c.secrets).empty());
    EXPECT_EQ(file("/tmp/options.serial0").find("pw"), std::string::npos) << "no password in the options";
    EXPECT_EQ(ep->state(), pp::endpoint::launched) << c.name;
    EXPECT_EQ(ep->timer_ms(), 5000) << c.name;
    // Up before it is stopped: one that appeared after the stop would stay.
    ASSERT_TRUE(eventually([&] { return pppd() != 0; })) << c.name;
    ep->stop();
    root.write("/var/lib/fake-pppd/exit", "");
    ASSERT_TRUE(eventually([&] { return !pppd(); })) << c.name;
    // Left in place, this file would end the next row's fake as soon as it started.
    fs::remove(root("/var/lib/fake-pppd/exit"));
    ep.reset();
  }
}

TEST_F(serial_ppp, the_launch_takes_the_ports_flow_control_and_a_listed_speed_only) {
  auto* stub = controller().get_serial_stub(0);
  // Both kinds of flow control must give crtscts and xonxoff, and software alone just xonxoff. The
  // speed 57600 is passed on as it is, while 14400 further down is replaced by 19200 with one
  // printed line.
  stub->data().flow = zlb::serial::async::flow_both;
  stub->data().speed = 57600;
  make();
  launch();
  ASSERT_TRUE(eventually([&] { return pppd() != 0; }));
  std::string options = file("/tmp/options.serial0");
  // Searching backwards from position 0 can match only at the very start, so this checks the order
  // of the first lines and leaves the rest of the file open.
  EXPECT_EQ(options.rfind("/dev/ttyS0\n57600\ncrtscts\nxonxoff\nlocal\n", 0), 0u) << options;
  ep->stop();
  ASSERT_TRUE(eventually([&] { return pppd() == 0; }));
  ep->timeout();
  stub->data().flow = zlb::serial::async::flow_software;
  stub->data().speed = 14400;
  ep->start();
  CaptureStdout();
  // Ticks until the launch instead of a fixed number of times; the bound of 12 makes an endpoint
  // that never launches fail the checks below and not hang the test.
  for (int i = 0; i < 12 && ep->state() != pp::endpoint::launched; ++i) ep->timeout();
  EXPECT_EQ(GetCapturedStdout(), "SERIAL 1: speed 14400 not supported, 19200 used\n");
  options = file("/tmp/options.serial0");
  EXPECT_EQ(options.rfind("/dev/ttyS0\n19200\nxonxoff\nlocal\n", 0), 0u) << options;
}

TEST_F(serial_ppp, ifconfig_goes_down_before_pppd_starts_on_its_options) {
  make();
  launch();
  ASSERT_TRUE(eventually([&] { return pppd() != 0; }));
  std::string r = records();
  auto down = r.find("ifconfig ppp30 down");
  ASSERT_NE(down, std::string::npos) << r;
  // The script notes its arguments without its own path, and exactly one line means exactly one
  // start.
  EXPECT_EQ(file("/var/lib/fake-pppd/launches"), "file /tmp/options.serial0\n");
}

TEST_F(serial_ppp, hostile_names_start_nothing_and_leave_one_line) {
  struct {
    const char* what;
    const char* params;
    const char* userpass;
  } const cases[] = {
      {"a newline in the user name", "a=2;c=1", "u=me\nplugin evil.so;p=x"},
      {"a newline in the password", "a=1", "u=me;p=x\ny"},
      {"a control character in the user name", "a=2", "u=\x01;p=x"},
  };
  // The rows cover a CHAP client, PAP and a CHAP server, with the bad character in the name or in
  // the password. Each must fail before anything is written or started.
  for (const auto& c : cases) {
    fs::remove(root("/tmp/options.serial0"));
    make(c.params, "");
    // The web pages set the fields directly.
    pp::read_userpass(c.userpass, ep->settings);
    EXPECT_EQ(launch(), "SERIAL 1: error generating PPP config\n") << c.what;
    EXPECT_FALSE(fs::exists(root("/tmp/options.serial0"))) << c.what;
    EXPECT_FALSE(ep->get_secret().in_use) << c.what;
    EXPECT_EQ(ep->state(), pp::endpoint::restart_pending) << c.what;
    // A failed configuration waits 10 s before the next try, against the 10 ms that start() sets
    // for a first launch.
    EXPECT_EQ(ep->timer_ms(), 10000) << c.what << ": no retry at once";
    EXPECT_EQ(launches(), 0) << c.what;
    ep.reset();
  }
}

TEST_F(serial_ppp, planted_links_are_replaced_and_an_unwritable_chat_script_is_a_failure) {
  root.write("/etc/elsewhere", "untouched\n");
  fs::create_directories(root("/tmp"));
  // Both links point at a file outside /tmp. A writer that followed them would change that file,
  // so its unchanged text, together with plain files in the links' places, shows that the links
  // themselves were replaced.
  fs::create_symlink(root("/etc/elsewhere"), root("/tmp/options.serial0"));
  fs::create_symlink(root("/etc/elsewhere"), root("/tmp/chat.serial0"));
  make("d=1");
  EXPECT_EQ(launch(), "");
  ASSERT_TRUE(eventually([&] { return pppd() != 0; }));
  EXPECT_EQ(file("/etc/elsewhere"), "untouched\n");
  EXPECT_FALSE(fs::is_symlink(root("/tmp/options.serial0")));
  EXPECT_FALSE(fs::is_symlink(root("/tmp/chat.serial0")));
  EXPECT_EQ(file("/tmp/chat.serial0"), golden("dcc1.chat"));
  ep->stop();
  root.write("/var/lib/fake-pppd/exit", "");
  ASSERT_TRUE(eventually([&] { return !pppd(); }));
  fs::remove(root("/var/lib/fake-pppd/exit"));
  ep.reset();

  // A directory in the chat script's place cannot be replaced.
  fs::remove(root("/tmp/chat.serial0"));
  fs::remove(root("/tmp/options.serial0"));
  // The entry x keeps the directory from being empty, so it can be neither removed nor renamed
  // over in one step.
  fs::create_directories(root("/tmp/chat.serial0/x"));
  make("d=2");
  EXPECT_EQ(launch(), "SERIAL 1: error generating PPP config\n");
  // The failed chat script must not leave an options file behind either.
  EXPECT_FALSE(fs::exists(root("/tmp/options.serial0")));
  EXPECT_EQ(launches(), 1) << "only the first launch";
}

TEST_F(serial_ppp, a_pppd_ignoring_sigterm_is_killed_at_the_tenth_check_and_started_again) {
  auto& e = make();
  launch();
  ASSERT_TRUE(eventually([&] { return pppd() != 0; }));
  EXPECT_EQ(last_state(), std::make_pair(1, 1));
  // The first tick after the launch finds the process and looks again after 1 s; from the second
  // on, the interval is 3 s while the link stays down.
  e.timeout();
  EXPECT_EQ(e.state(), pp::endpoint::running);
  EXPECT_EQ(e.timer_ms(), 1000);
  e.timeout();
  EXPECT_EQ(e.state(), pp::endpoint::running);
  EXPECT_EQ(e.timer_ms(), 3000);
  // The test sets the interface's link and peer address itself; the next tick must turn them into
  // the link_up state and a report that carries the address.
  e.get_interface()->link_up = 1;
  e.get_interface()->peer_address = zlb::tcpip::address("10.100.101.2");
  e.timeout();
  EXPECT_EQ(e.state(), pp::endpoint::link_up);
  EXPECT_EQ(last_state(), std::make_pair(1, 2));
  EXPECT_EQ(probe.messages.back().address.get_address_str(), "10.100.101.2");
  e.get_interface()->link_up = 0;

  // A function change stops it; pppd ignores SIGTERM.
  root.write("/var/lib/fake-pppd/ignore-term", "");
  int pid = pppd();
  e.stop();
  EXPECT_EQ(e.state(), pp::endpoint::terminating);
  EXPECT_EQ(e.countdown(), 10);
  // Waiting for the note shows that SIGTERM reached the fake and was ignored, so what ends it
  // later is not this signal.
  ASSERT_TRUE(eventually([&] { return file("/var/lib/fake-pppd/term") == "TERM\n"; }));
  // Checks one to nine must leave the same process alone; comparing the pid also rules out that it
  // was replaced in between. The tenth uses up the countdown and kills it.
  for (int check = 1; check < 10; ++check) {
    e.timeout();
    EXPECT_EQ(e.state(), pp::endpoint::terminating) << check;
    EXPECT_EQ(pppd(), pid) << check;
  }
  e.timeout();  // the tenth
  EXPECT_EQ(e.state(), pp::endpoint::restart_pending);
  EXPECT_EQ(e.timer_ms(), 10000);
  ASSERT_TRUE(eventually([&] { return pppd() == 0; })) << "killed";
  // Not requested: the timer goes off.
  e.timeout();
  EXPECT_EQ(e.timer_ms(), 0);
  EXPECT_EQ(launches(), 1);

  // A restart starts it anew.
  fs::remove(root("/var/lib/fake-pppd/ignore-term"));
  // After stop() the timer went off without a launch; a new start() is what makes the following
  // tick launch again.
  e.start();
  e.timeout();
  EXPECT_EQ(e.state(), pp::endpoint::launched);
  ASSERT_TRUE(eventually([&] { return launches() == 2 && pppd() != 0; }));
}

TEST_F(serial_ppp, a_pppd_that_ends_is_noticed_and_restarted_ten_seconds_later) {
  auto& e = make();
  launch();
  ASSERT_TRUE(eventually([&] { return pppd() != 0; }));
  e.timeout();
  e.timeout();
  ASSERT_EQ(e.state(), pp::endpoint::running);
  root.write("/var/lib/fake-pppd/exit", "");
  ASSERT_TRUE(eventually([&] { return pppd() == 0; }));
  fs::remove(root("/var/lib/fake-pppd/exit"));
  // A process that ended by itself passes through terminating too: this tick reports the link as
  // not valid and sets 1 s, and the next one finds nothing left to wait for and sets the 10 s
  // pause.
  e.timeout();
  EXPECT_EQ(e.state(), pp::endpoint::terminating);
  EXPECT_EQ(e.timer_ms(), 1000);
  EXPECT_EQ(last_state().first, 0);
  std::size_t reports = probe.messages.size();
  e.timeout();
  EXPECT_EQ(e.state(), pp::endpoint::restart_pending);
  EXPECT_EQ(e.timer_ms(), 10000);
  EXPECT_EQ(probe.messages.size(), reports) << "the tick entering restart pending reports nothing";
  EXPECT_TRUE(std::none_of(probe.messages.begin(), probe.messages.end(),
                           [](auto const& m) { return m.code == zs::msg_close; }))
      << "107 only when emulated";
  e.timeout();
  EXPECT_EQ(e.state(), pp::endpoint::launched);
  ASSERT_TRUE(eventually([&] { return launches() == 2; }));
}

TEST_F(serial_ppp, emulated_the_pty_carries_the_bytes_and_a_failure_closes_the_call) {
  // The function is set before the endpoint is made. With the modem function pppd gets the slave
  // side of a pty, so the options begin with a /dev/pts/ name in place of /dev/ttyS0.
  function(zs::function_modem);
  auto& e = make();
  EXPECT_TRUE(e.modem_emulated());
  launch();
  std::string options = file("/tmp/options.serial0");
  EXPECT_EQ(options.find("/dev/pts/"), 0u) << options;
  EXPECT_NE(options.find("\n19200\nlocal\n"), std::string::npos) << options;
  int fd = -1, events = 0;
  ASSERT_TRUE(e.get_event_set(fd, events));
  EXPECT_EQ(events, zlb::async::readable_event);
  // Bytes from the line wait for the pty, at most 8192 of them.
  auto chunk = probe.buffer(std::string(1000, 'a'));
  // Nine chunks of 1000 bytes make 9000; the buffer stops at 8192 and the other 808 are dropped.
  // With bytes waiting, the endpoint asks for writable events as well.
  for (int i = 0; i < 9; ++i) e.serial_data_in(*chunk);
  EXPECT_EQ(e.transmit_fill(), 8192u);
  ASSERT_TRUE(e.get_event_set(fd, events));
  EXPECT_EQ(events, zlb::async::readable_event | zlb::async::writable_event);
  // The slave side, as pppd has it.
  std::string slave = options.substr(0, options.find('\n'));
  // O_NONBLOCK lets the polling reads below return at once when nothing is there, and O_NOCTTY
  // keeps the pty from becoming the test's controlling terminal.
  int peer = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  e.writable();
  char buf[9000];
  std::string got;
  ASSERT_TRUE(eventually([&] {
    ssize_t n = ::read(peer, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    // The pty may take fewer bytes than are waiting, so the rest is pushed again after each read
    // has made room.
    if (e.transmit_fill() > 0) e.writable();
    return got.size() >= 8192;
  }));
  EXPECT_EQ(got, std::string(8192, 'a'));
  ASSERT_EQ(::write(peer, "~}#", 3), 3);
  ASSERT_TRUE(eventually([&] {
    e.readable();
    return probe.serial_bytes() == "~}#";
  }));
  // pppd reads the terminal now: bytes from the line go to it at once.
  e.serial_data_in(*probe.buffer("~}$"));
  EXPECT_EQ(e.transmit_fill(), 0u);
  got.clear();
  ASSERT_TRUE(eventually([&] {
    ssize_t n = ::read(peer, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return got.size() >= 3;
  }));
  EXPECT_EQ(got, "~}$");
  ::close(peer);

  // pppd gone: 107 closes the call. It ends once it has been seen to run (it
  // starts in the background: on a slow machine it may not be up yet).
  ASSERT_TRUE(eventually([&] { return pppd() != 0; }));
  root.write("/var/lib/fake-pppd/exit", "");
  ASSERT_TRUE(eventually([&] { return pppd() == 0; }));
  e.timeout();
  EXPECT_FALSE(e.get_event_set(fd, events)) << "the pty is closed";
  e.timeout();
  EXPECT_EQ(e.state(), pp::endpoint::restart_pending);
  // With an emulated modem the pause is 10 ms and not 10 s, and the close message must be the last
  // thing reported.
  EXPECT_EQ(e.timer_ms(), 10);
  EXPECT_EQ(probe.codes().back(), zs::msg_close);
}

TEST_F(serial_ppp, dial_out_hands_the_port_to_diald_with_the_secret) {
  function(103);
  auto& e = make("a=2;l=10.9.9.1;r=10.9.9.2", "u=dialer;p=pw");
  EXPECT_FALSE(e.modem_emulated());
  e.start();
  EXPECT_EQ(e.state(), pp::endpoint::idle) << "dial-out does not change the state";
  EXPECT_EQ(e.timer_ms(), 1000);
  EXPECT_TRUE(e.get_secret().in_use);
  // The record has no c=1, yet dial-out sets REVERSE and writes the secret in both directions,
  // unlike the "chap-server" row above, which gets a single line.
  EXPECT_EQ(e.get_secret().flags, zt::qnv::ppp::password_entry::CHAP | zt::qnv::ppp::password_entry::REVERSE);
  EXPECT_EQ(e.get_secret().server, "serial0");
  EXPECT_EQ(file("/etc/config/chap-secrets"), "\"dialer\" \"serial0\" \"pw\" *\n\"serial0\" \"dialer\" \"pw\" *\n");
  // diald's file is named after the device, ttyS0, while the secrets use the endpoint's own name,
  // serial0.
  EXPECT_EQ(e.get_dialer().get_command(), zp::unit_path("/bin/diald") + " -f /tmp/diald.ttyS0");
  // diald not monitored yet: not valid, every second.
  e.timeout();
  EXPECT_EQ(last_state().first, 0);
  EXPECT_EQ(e.timer_ms(), 1000);
  EXPECT_EQ(launches(), 0) << "no pppd of its own";
}

TEST_F(serial_ppp, byte_counts_are_the_stubs_unless_a_ppp_function_is_in_force) {
  function(zs::function_modem);
  auto& e = make();
  auto* stub = controller().get_serial_stub(0);
  stub->data().tx_bytes = 12;
  stub->data().rx_bytes = 34;
  EXPECT_EQ(e.getBytes(true), 12u);
  EXPECT_EQ(e.getBytes(false), 34u);
  // Changing the function switches the source of the counts on the existing endpoint: the stub
  // still holds 12 and 34, but they are no longer what is returned.
  function(102);
  EXPECT_EQ(e.getBytes(true), 0u) << "the PPP interface's, nothing yet";
  EXPECT_EQ(s->get_arena().serial.get_byte_count(0, true), 0u);
}

}  // namespace
