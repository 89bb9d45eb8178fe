// The dispatcher of "serCtlGet" and "serCtlSet" on a two-port controller:
// channels, sides and pages with their codes, the port's own keys, every
// form of the summary, the connection data on the simulated clock, a
// restart that moves a listener, and the write permission.
#include "zlb/web/serial/controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "zlb/serial/dnp3-outstation.h"
#include "zlb/serial/modbus-framer.h"
#include "zlb/serial/modem-net-pipe.h"
#include "zlb/serial/testing/serial-testing.h"
#include "zlb/tcpip/testing/peers.h"
#include "zlb/web/page-changes.h"
#include "zlb/web/request-test-support.h"

using namespace std::chrono_literals;
namespace zs = zlb::serial;
namespace zst = zlb::serial::testing;
namespace zws = zlb::web::serial;
namespace peers = zlb::tcpip::testing;

namespace {

using words = std::vector<char const*>;

// Labels a failed table row with its words, each followed by a space; the row without words gets
// an empty label.
std::string joined(words const& w) {
  std::string s;
  for (auto* x : w) s += std::string(x) + " ";
  return s;
}

// googletest builds a new fixture for each test, so changes to ports and records do not carry
// over. get and set call the dispatcher's functions directly with a list of words and hand back
// the answer text.
struct serial_pages : ::testing::Test {
  // Runs once, ahead of the first test. Tests below connect to fixed ports such as 5211, so the
  // loopback has to be ready before any of them starts.
  static void SetUpTestSuite() { ASSERT_TRUE(peers::private_loopback()); }

  serial_pages() {
    // Port 0 has every built-in handler; port 1 only the test's mocks.
    for (int f : {zs::function_raw, zs::function_modem, zs::function_dnp3, zs::function_telnet, zs::function_modbus})
      rig.c->initialise_function("S0", f);
    // This function number is what the first table reads back as "20" for port 1.
    rig.set_function(1, zst::MOCK_FUNCTION);
  }

  // Kept out of the constructor so that a test can still choose a port's function before the
  // controller runs, as the restart test does.
  void start() {
    rig.start();
    rig.advance(1ms);
  }
  // The words come by value because the handler wants a pointer to non-const elements. It returns
  // true for error codes too, so the checks look at the result text.
  std::string get(words w) {
    zt::qnv::web::testing::answer_request r;
    EXPECT_TRUE(pages.control_get_handler(r.request(), static_cast<int>(w.size()), w.data()));
    return r.result();
  }
  // As a writer: the permission is the server's, shown below.
  std::string set(words w) {
    zt::qnv::web::testing::answer_request r;
    EXPECT_TRUE(pages.set_keys(r.request(), static_cast<int>(w.size()), w.data()));
    return r.result();
  }
  void report_connection(int state, char const* peer) {
    // The lambda uses its surroundings by reference and the tests read the state right afterwards,
    // so this relies on in_loop coming back only when the lambda has run.
    zst::in_loop(*rig.c, [&] {
      zs::message m(zs::msg_connection_status);
      m.value = 1;
      m.value2 = state;
      m.address = zlb::tcpip::address(peer);
      rig.network[1]->send_status(m);
    });
  }

  // Must stay above pages: members are built in the order of declaration, and pages takes the
  // controller out of the rig. On the way down pages goes first.
  zst::serial_rig rig{2, true};
  zws::controller pages{*rig.c};
};

}  // namespace

// The codes tell at which step a call failed: -122 for too few words, -10 for a channel out of
// range, -50 for an unknown word at the top or after the channel, -20 for an unknown page, -16 for
// a handler the port lacks. A handler page has its own code for an unknown key, which may again be
// -10.
TEST_F(serial_pages, channels_sides_and_pages_answer_their_codes) {
  start();
  // The channel of twenty nines is larger than 64 bits can hold. It must be answered like any
  // other channel out of range and not wrap round to a valid one.
  struct {
    words w;
    std::string answer;
  } cases[] = {
      {{"count"}, "2"},
      {{"chan", "0", "name"}, "S0"},
      {{"chan", "1", "name"}, "S1"},
      {{"chan", "2", "name"}, "-10"},
      {{"chan", "-1", "name"}, "-10"},
      {{"chan", "99999999999999999999", "func"}, "-10"},
      {{"chan", "1", "func"}, "20"},
      {{"chan", "1", "curr-func"}, "20"},
      {{"chan", "0", "curr-func"}, "0"},
      {{"nosuch"}, "-50"},
      {{"chan", "0", "nosuch"}, "-50"},
      {{"chan", "0", "serial", "raw", "x"}, "-25"},
      {{"chan", "0", "serial", "nosuch", "x"}, "-20"},
      {{"chan", "0", "filter", "nosuch", "x"}, "-20"},
      {{"chan", "0", "net", "nosuch", "x"}, "-20"},
      // Port 1 lacks the built-in handlers.
      {{"chan", "1", "serial", "raw", "x"}, "-16"},
      {{"chan", "1", "serial", "modem", "x"}, "-16"},
      {{"chan", "1", "filter", "basic-framer", "x"}, "-16"},
      {{"chan", "1", "net", "raw", "net-type"}, "-16"},
      {{"chan", "1", "net", "telnet", "listen-port"}, "-16"},
      {{"chan", "1", "net", "dnp3", "x"}, "-16"},
      // The handler pages' unknown keys.
      {{"chan", "0", "serial", "modem", "x"}, "-100"},
      {{"chan", "0", "filter", "basic-framer", "x"}, "-10"},
      {{"chan", "0", "filter", "modbus", "x"}, "-10"},
      {{"chan", "0", "net", "modem", "x"}, "-10"},
      {{"chan", "0", "net", "dnp3", "x"}, "-10"},
      // The pages' own keys, handed the words after the page.
      {{"chan", "0", "serial", "port", "summary"}, "19200 8N1"},
      {{"chan", "0", "serial", "port", "nosuch"}, "-1"},
      {{"chan", "0", "net", "raw", "conn-retry"}, "30"},
      {{"chan", "0", "net", "telnet", "conn-retry"}, "-10"},
      {{"chan", "0", "net", "modbus", "listen-port"}, "502"},
      {{"chan", "0", "net", "data", "nosuch"}, "-14"},
      {{"chan", "0", "net", "data", "state"}, "0"},
      {{"chan", "0", "net", "data", "remote-addr"}, ""},
      {{"chan", "0", "net", "data", "uptime"}, ""},
      // Short calls read nothing past their words.
      {{}, "-122"},
      {{"chan"}, "-122"},
      {{"chan", "0"}, "-122"},
      {{"chan", "0", "serial"}, "-122"},
      {{"chan", "0", "net"}, "-122"},
      {{"chan", "0", "net", "data"}, "-122"},
      {{"chan", "0", "serial", "port"}, "-122"},
      {{"chan", "0", "net", "raw"}, "-122"},
  };
  // EXPECT lets the loop go on after a failure, so one run shows every wrong row.
  for (auto const& c : cases) EXPECT_EQ(get(c.w), c.answer) << joined(c.w);
}

TEST_F(serial_pages, set_keys_change_the_records_and_short_or_unknown_ones_nothing) {
  start();
  // The rows run in order on the same port. "plc\n" is refused before "plc" is taken, and port
  // 70000 is beyond the largest port number, 65535.
  struct {
    words w;
    std::string answer;
  } cases[] = {
      {{"chan", "0", "func", "42"}, "0"},
      {{"chan", "0", "serial", "port", "baud", "9600"}, "0"},
      {{"chan", "0", "serial", "port", "baud", "1800"}, "0"},
      {{"chan", "0", "serial", "port", "nosuch", "1"}, "-10"},
      {{"chan", "0", "serial", "port-state"}, "0"},
      {{"chan", "0", "serial", "raw", "x", "1"}, "-25"},
      {{"chan", "0", "net", "raw", "connect-port", "70000"}, "-1"},
      {{"chan", "0", "net", "raw", "connect-addr", "plc\n"}, "-1"},
      {{"chan", "0", "net", "raw", "connect-addr", "plc"}, "0"},
      {{"chan", "0", "net", "telnet", "listen-port", "2323"}, "0"},
      {{"chan", "0", "net", "modbus", "listen-port", "1502"}, "0"},
      {{"chan", "0", "net", "telnet", "conn-retry", "1"}, "-10"},
      {{"chan", "0", "net", "nosuch", "x", "1"}, "-20"},
      {{"chan", "0", "filter", "modbus", "x", "1"}, "-10"},
      {{"chan", "5", "func", "1"}, "-10"},
      {{"count"}, "-50"},
      {{"chan", "0", "nosuch"}, "-50"},
      {{}, "-122"},
      {{"chan", "0"}, "-122"},
      {{"chan", "0", "func"}, "-122"},
      {{"chan", "0", "net"}, "-122"},
      {{"chan", "0", "net", "raw", "connect-port"}, "-122"},
      {{"chan", "0", "serial", "port", "baud"}, "-122"},
  };
  for (auto const& c : cases) EXPECT_EQ(set(c.w), c.answer) << joined(c.w);
  EXPECT_EQ(get({"chan", "0", "func"}), "42");
  // The answer "0" alone does not prove a change: baud 1800 is answered "0" as well, yet 9600, set
  // before it, is still what reads back.
  EXPECT_EQ(get({"chan", "0", "serial", "port", "baud"}), "9600");
  EXPECT_EQ(get({"chan", "0", "net", "raw", "connect-addr"}), "plc");
  EXPECT_EQ(get({"chan", "0", "net", "raw", "connect-port"}), "5001") << "the refused port changed nothing";
  EXPECT_EQ(get({"chan", "0", "net", "telnet", "listen-port"}), "2323");
  EXPECT_EQ(get({"chan", "0", "net", "modbus", "listen-port"}), "1502");
}

TEST_F(serial_pages, the_summary_reads_the_configured_function_and_its_record) {
  start();
  auto* stub = rig.c->get_network_stub(0);
  // The casts are to references, so a handler of another type throws and fails the test here. Both
  // names refer to the handlers' live records, which is why the rows below change them inside the
  // loop.
  auto& modem = dynamic_cast<zs::modem::net_pipe&>(*stub->get_handler(zs::network_modem)).get_data();
  auto& dnp3 = dynamic_cast<zs::dnp3::outstation&>(*stub->get_handler(zs::network_dnp3)).settings();
  // Selects function 1 on port 0, then sets each key through the raw page, so a row lists only
  // what differs from the row before.
  auto raw = [&](std::vector<words> keys) {
    set({"chan", "0", "func", "1"});
    for (auto& k : keys) {
      words w = {"chan", "0", "net", "raw"};
      w.insert(w.end(), k.begin(), k.end());
      EXPECT_EQ(set(w), "0") << joined(w);
    }
  };
  // The order of the rows matters, since each builds on the record the earlier ones left. The
  // second row sets only net-dir, and its "Accept: 4001" comes from the listen port of the first.
  struct {
    std::function<void()> setup;
    std::string summary;
  } cases[] = {
      {[&] { raw({{"net-type", "1"}, {"net-dir", "2"}, {"listen-port", "4001"}, {"connect-addr", "10.0.0.5"},
                  {"connect-port", "502"}}); },
       "Accept: 4001, Connect: 10.0.0.5:502"},
      {[&] { raw({{"net-dir", "1"}}); }, "Accept: 4001"},
      {[&] { raw({{"net-dir", "0"}}); }, "Connect: 10.0.0.5:502"},
      {[&] { raw({{"net-type", "2"}, {"connect-port", "4002"}, {"reply-to-last-source", "0"}}); },
       "Receive: 4001, Send: 10.0.0.5:4002"},
      {[&] { raw({{"reply-to-last-source", "1"}}); }, "Receive: 4001, Reply to last source, Default: 10.0.0.5:4002"},
      {[&] {
         set({"chan", "0", "func", "2"});
         // With listen off the "Accept" part is missing. dial_mode 2 stands for the phone book, 1
         // for a string and 0 for the connect address; the later row with 5 shows that an unknown
         // mode leaves the text after "Dial: " empty.
         zst::in_loop(*rig.c, [&] {
           modem.listen = false;
           modem.dial_mode = 2;
         });
       },
       "Dial: From phone book"},
      {[&] { zst::in_loop(*rig.c, [&] { modem.dial_mode = 1; }); }, "Dial: From string"},
      {[&] {
         zst::in_loop(*rig.c, [&] {
           modem.listen = true;
           modem.listen_address.set_port(6001);
           modem.dial_mode = 0;
           modem.connect_address = zlb::tcpip::FQDNAddress("host.lan", 7000);
         });
       },
       "Accept: 6001, Dial: host.lan:7000"},
      {[&] { zst::in_loop(*rig.c, [&] { modem.dial_mode = 5; }); }, "Accept: 6001, Dial: "},
      {[&] {
         set({"chan", "0", "func", "3"});
         // The primary host is emptied so that mode 0 is seen with a listening port alone.
         zst::in_loop(*rig.c, [&] {
           dnp3.mode = 0;
           dnp3.listen.set_port(20000);
           dnp3.primary.host.clear();
         });
       },
       "TCP Listen: Accept: 20000"},
      {[&] {
         // The master set here stays for the next row, where only the mode changes and the same
         // address appears after "UDP".
         zst::in_loop(*rig.c, [&] {
           dnp3.mode = 1;
           dnp3.primary = zlb::tcpip::FQDNAddress("master", 20001);
         });
       },
       "TCP Outstation: Accept: 20000, Master: master:20001"},
      {[&] { zst::in_loop(*rig.c, [&] { dnp3.mode = 2; }); }, "UDP: Accept: 20000, Master: master:20001"},
      {[&] {
         set({"chan", "0", "func", "4"});
         set({"chan", "0", "net", "telnet", "listen-port", "2323"});
       },
       "Accept: 2323"},
      {[&] {
         set({"chan", "0", "func", "5"});
         set({"chan", "0", "net", "modbus", "listen-port", "1502"});
       },
       "Accept: 1502"},
      {[&] { set({"chan", "0", "func", "0"}); }, ""},
      {[&] { set({"chan", "0", "func", "101"}); }, ""},
  };
  for (auto const& c : cases) {
    c.setup();
    EXPECT_EQ(get({"chan", "0", "net", "summary"}), c.summary);
  }
  // Port 1 has no raw handler to describe.
  set({"chan", "1", "func", "1"});
  // The summary is empty here, while the raw page itself answers -16 on this port.
  EXPECT_EQ(get({"chan", "1", "net", "summary"}), "");
}

// 90061 is 86400 + 3661, so one day and 01:01:01. 86399 is the last second shown without a day
// part, and 172805 is two days and five seconds. The singular "day" is for exactly one.
TEST(connection_uptime, hours_then_one_day_then_days) {
  struct {
    unsigned long seconds;
    char const* text;
  } cases[] = {{0, "00:00:00"},          {3661, "01:01:01"},        {86399, "23:59:59"},
               {90061, "1 day 01:01:01"}, {172805, "2 days 00:00:05"}, {86400UL * 400, "400 days 00:00:00"}};
  for (auto const& c : cases) EXPECT_EQ(zws::connection_uptime(c.seconds), c.text) << c.seconds;
}

TEST_F(serial_pages, connection_data_prefers_the_handlers_report_and_counts_on_the_clock) {
  start();
  // The report goes out through port 1's mock handler, so the test first waits until that has
  // started, and stops here if it does not.
  ASSERT_TRUE(zst::eventually([&] { return rig.network[1]->starts() == 1; }));
  report_connection(1, "10.0.0.9:4000");
  EXPECT_EQ(get({"chan", "1", "net", "data", "state"}), "1");
  EXPECT_EQ(get({"chan", "1", "net", "data", "remote-addr"}), "10.0.0.9:4000");
  EXPECT_EQ(get({"chan", "1", "net", "data", "uptime"}), "") << "not connected yet";
  report_connection(2, "10.0.0.9");
  EXPECT_EQ(get({"chan", "1", "net", "data", "state"}), "2");
  EXPECT_EQ(get({"chan", "1", "net", "data", "remote-addr"}), "10.0.0.9") << "no port: the address alone";
  // The count begins at the report of state 2. The simulated clock has not moved since, so the
  // text can be compared exactly.
  EXPECT_EQ(get({"chan", "1", "net", "data", "uptime"}), "00:00:00");
  rig.clock.advance(90061s);
  EXPECT_EQ(get({"chan", "1", "net", "data", "uptime"}), "1 day 01:01:01");
  // Brings the total to a round case: 90061 + (86400 - 3656) = 172805 seconds, which is two days
  // and five seconds.
  rig.clock.advance(86400s - 3656s);
  EXPECT_EQ(get({"chan", "1", "net", "data", "uptime"}), "2 days 00:00:05");
}

TEST_F(serial_pages, a_restart_moves_the_listener_and_the_connection_shows_its_peer) {
  // Chosen before the start, so port 0 comes up with its raw handler running.
  rig.set_function(0, zs::function_raw);
  start();
  for (words w : {words{"net-type", "1"}, words{"net-dir", "1"}, words{"listen-addr", "127.0.0.1"},
                  words{"listen-port", "5211"}}) {
    words full = {"chan", "0", "net", "raw"};
    full.insert(full.end(), w.begin(), w.end());
    ASSERT_EQ(set(full), "0") << joined(full);
  }
  // The keys have changed only the record so far; the port itself takes them up at the restart.
  EXPECT_LT(peers::plain_connect(5211), 0) << "not before the restart";
  EXPECT_EQ(set({"chan", "0", "restart"}), "0");
  rig.advance(1ms);
  // The answer to "restart" does not mean that the new listener is up. Without this wait the
  // connect below could come too early.
  ASSERT_TRUE(zst::eventually([&] { return rig.c->get_network_stub(0)->listening(); }));
  const int fd = peers::plain_connect(5211);
  ASSERT_GE(fd, 0);
  // The client's connect can succeed before the controller has taken the connection, so the state
  // is polled until it reads "2", connected.
  ASSERT_TRUE(zst::eventually([&] { return get({"chan", "0", "net", "data", "state"}) == "2"; }));
  // The controller sees the client's end of the connection, whose port the system picked, so the
  // expected text is built from the socket itself.
  EXPECT_EQ(get({"chan", "0", "net", "data", "remote-addr"}), "127.0.0.1:" + std::to_string(peers::local_port(fd)));
  EXPECT_EQ(get({"chan", "0", "net", "data", "uptime"}), "00:00:00");
  rig.clock.advance(61s);
  EXPECT_EQ(get({"chan", "0", "net", "data", "uptime"}), "00:01:01");
  ::close(fd);
}

TEST_F(serial_pages, without_write_permission_nothing_changes) {
  start();
  // Waits for the first start, so that the count of 1 at the end can only mean that no second
  // start followed.
  ASSERT_TRUE(zst::eventually([&] { return rig.network[1]->starts() == 1; }));
  // The calls with no words and with an unknown word belong here too: they get "access denied" and
  // not -122 or -50, which shows that the permission is tested before the words.
  for (words w : {words{"chan", "1", "restart"}, words{"chan", "0", "func", "3"},
                  words{"chan", "0", "serial", "port", "baud", "9600"}, words{"chan", "0", "serial", "port-state"},
                  words{"chan", "0", "net", "raw", "connect-port", "1"}, words{}, words{"x"}}) {
    // This request holds no write permission. The test calls control_set_handler, where that is
    // checked, and not set_keys, which the fixture's set uses.
    zt::qnv::web::testing::answer_request r;
    EXPECT_TRUE(pages.control_set_handler(r.request(), static_cast<int>(w.size()), w.data()));
    EXPECT_EQ(r.result(), "access denied") << joined(w);
  }
  EXPECT_EQ(get({"chan", "0", "func"}), "0");
  EXPECT_EQ(get({"chan", "0", "serial", "port", "baud"}), "19200");
  EXPECT_EQ(get({"chan", "0", "net", "raw", "connect-port"}), "5001");
  // Gives a restart that was wrongly queued time to show in the count.
  rig.advance(200ms);
  EXPECT_EQ(rig.network[1]->starts(), 1) << "no restart";
}

TEST_F(serial_pages, the_handler_pages_reach_their_records) {
  start();
  // " 7e" has a leading space and reads back below as "7e". The last row shows that writing to a
  // handler the port lacks gives -16, just as reading does.
  struct {
    words w;
    std::string answer;
  } const sets[] = {
      {{"chan", "0", "serial", "modem", "rings", "5"}, "0"},
      {{"chan", "0", "filter", "basic-framer", "match-char", "0", " 7e"}, "0"},
      {{"chan", "0", "filter", "modbus", "resp-timeout", "50"}, "0"},
      {{"chan", "0", "net", "modem", "connect-port", "7001"}, "0"},
      {{"chan", "0", "net", "dnp3", "master-port", "20001"}, "0"},
      {{"chan", "0", "net", "dnp3", "backup-hold", "1", "30"}, "0"},
      {{"chan", "1", "net", "modem", "connect-port", "7001"}, "-16"},
  };
  for (auto const& c : sets) EXPECT_EQ(set(c.w), c.answer) << joined(c.w);
  EXPECT_EQ(get({"chan", "0", "serial", "modem", "rings"}), "5");
  EXPECT_EQ(get({"chan", "0", "filter", "basic-framer", "match-char", "0"}), "7e");
  EXPECT_EQ(get({"chan", "0", "filter", "modbus", "resp-timeout"}), "50");
  EXPECT_EQ(get({"chan", "0", "net", "modem", "connect-port"}), "7001");
  EXPECT_EQ(get({"chan", "0", "net", "dnp3", "master-port"}), "20001");
  // Written as "backup-hold" with two values, 1 and 30, but read under a key of its own, which
  // returns the second.
  EXPECT_EQ(get({"chan", "0", "net", "dnp3", "backup-hold-seconds"}), "30");

  // The response time-out's floor is the record's, when it is saved.
  auto* framer = dynamic_cast<zs::filter::modbus::framer*>(rig.c->get_serial_stub(0)->get_filter(zs::filter_modbus_framer));
  // A pointer cast gives null for a filter of another type, so the test has to stop here before
  // framer is used.
  ASSERT_NE(framer, nullptr);
  // Until now the page returned the 50 it was given. Saving raises it to 100, and both the page
  // and the saved record then show the new value.
  zst::in_loop(*rig.c, [&] { framer->finalise(); });
  EXPECT_EQ(get({"chan", "0", "filter", "modbus", "resp-timeout"}), "100");
  EXPECT_NE(std::string(framer->settings().record.peek()).find("r=100"), std::string::npos);
}

// A ';' or '=' in a text would end its item of the handler's record and add
// items of the sender's: a connect address "evil.example;m=2323;d=1" saved
// as it stood made the port listen on 2323 in dial mode 1 after a restart.
TEST_F(serial_pages, texts_that_would_add_items_to_a_record_are_refused_and_the_saved_record_reads_back) {
  start();
  // Both are read before any change, so the comparison at the end does not depend on what the
  // defaults are.
  const std::string transport = get({"chan", "0", "net", "raw", "net-type"});
  const std::string station = get({"chan", "0", "net", "dnp3", "station-type"});
  // The host name alone is taken where the same name with added items is refused, so it is the ';'
  // and '=' that matter. "a=b" comes after it and must leave "evil.example" in place.
  struct {
    words w;
    std::string answer;
  } const sets[] = {
      {{"chan", "0", "net", "modem", "listen-port", "6001"}, "0"},
      {{"chan", "0", "net", "modem", "dial-mode", "0"}, "0"},
      {{"chan", "0", "net", "modem", "connect-addr", "plc.lan"}, "0"},
      {{"chan", "0", "net", "modem", "connect-addr", "evil.example;m=2323;d=1"}, "-1"},
      {{"chan", "0", "net", "modem", "connect-addr", "evil.example"}, "0"},
      {{"chan", "0", "net", "modem", "connect-addr", "a=b"}, "-1"},
      {{"chan", "0", "net", "raw", "connect-addr", "plc;s=7"}, "-1"},
      {{"chan", "0", "net", "dnp3", "master-addr", "master.lan"}, "0"},
      {{"chan", "0", "net", "dnp3", "master-addr", "m.lan;o=7"}, "-1"},
      {{"chan", "0", "net", "dnp3", "backup-master-addr", "b.lan;F=1"}, "-1"},
      {{"chan", "0", "net", "dnp3", "listen-addr", "10.0.0.1;m=1"}, "-1"},
  };
  for (auto const& c : sets) EXPECT_EQ(set(c.w), c.answer) << joined(c.w);
  // Saved and read back, as a restart does.
  for (int number : {zs::network_modem, zs::network_raw, zs::network_dnp3}) {
    zs::network_handler* h = rig.c->get_network_handler(0, number);
    ASSERT_NE(h, nullptr) << number;
    // finalise writes the record and ReadConfigurationElements fills the settings from it again,
    // so the reads below show what survived the saved text and not merely what the page had set.
    zst::in_loop(*rig.c, [&] {
      h->finalise();
      h->ReadConfigurationElements();
    });
  }
  EXPECT_EQ(get({"chan", "0", "net", "modem", "connect-addr"}), "evil.example");
  // 6001 and, below, dial mode 0 are the values set by their own keys. 2323 and 1 would mean that
  // the refused address had got into the record.
  EXPECT_EQ(get({"chan", "0", "net", "modem", "listen-port"}), "6001");
  EXPECT_EQ(get({"chan", "0", "net", "modem", "dial-mode"}), "0");
  EXPECT_EQ(get({"chan", "0", "net", "raw", "net-type"}), transport);
  EXPECT_EQ(get({"chan", "0", "net", "dnp3", "master-addr"}), "master.lan");
  EXPECT_EQ(get({"chan", "0", "net", "dnp3", "station-type"}), station);
}

TEST_F(serial_pages, only_a_writer_exports_the_phone_book) {
  start();
  // The request here holds no permission at all.
  EXPECT_EQ(get({"chan", "0", "net", "modem", "pb", "upload"}), "access denied");
  // The size is not held back from a reader: the answer is the page's own code and not "access
  // denied".
  EXPECT_EQ(get({"chan", "0", "net", "modem", "pb", "size"}), "-5") << "this port has no book of its own";
}

TEST_F(serial_pages, a_refused_page_puts_the_ports_back_as_they_were) {
  start();
  // An empty before means that the test does not fix the starting value; it is still read and
  // compared after the page ends.
  struct {
    words set, get;
    std::string before;
  } const changes[] = {
      {{"chan", "0", "serial", "port", "baud", "9600"}, {"chan", "0", "serial", "port", "summary"}, "19200 8N1"},
      {{"chan", "0", "net", "raw", "conn-retry", "45"}, {"chan", "0", "net", "raw", "conn-retry"}, "30"},
      {{"chan", "0", "net", "modbus", "listen-port", "1502"}, {"chan", "0", "net", "modbus", "listen-port"}, "502"},
      {{"chan", "0", "serial", "modem", "rings", "5"}, {"chan", "0", "serial", "modem", "rings"}, ""},
  };
  std::vector<std::string> before;
  for (auto const& c : changes) before.push_back(get(c.get));
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    if (!changes[i].before.empty()) {
      EXPECT_EQ(before[i], changes[i].before) << joined(changes[i].get);
    }
  }

  // Order matters: begin opens the page, keep_ports ties the ports to it before the first change,
  // each answer is reported through answered, and end decides whether the changes stay.
  zlb::web::page_changes page;
  page.begin(1);
  words none;
  pages.keep_ports(page, 0, none.data());
  for (auto const& c : changes) {
    EXPECT_EQ(set(c.set), "0") << joined(c.set);
    page.answered("0");
  }
  // Shows that a change really took hold. Without this, the comparison after the end would also
  // pass if the keys had done nothing.
  EXPECT_NE(get(changes[1].get), before[1]);
  EXPECT_EQ(set({"chan", "0", "net", "raw", "connect-port", "70000"}), "-1");
  // A single refused answer is enough: end then puts back all four changes, although each of them
  // was answered "0".
  page.answered("-1");
  page.end();
  for (std::size_t i = 0; i < std::size(changes); ++i) EXPECT_EQ(get(changes[i].get), before[i]) << joined(changes[i].get);

  // A page whose changes were all taken keeps them.
  page.begin(2);
  // The same object serves a second page, and the ports are handed to it again after begin. With
  // only "0" reported, the 45 is kept.
  pages.keep_ports(page, 0, none.data());
  EXPECT_EQ(set(changes[1].set), "0");
  page.answered("0");
  page.end();
  EXPECT_EQ(get(changes[1].get), "45");
}
