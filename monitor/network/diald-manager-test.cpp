// The dial-on-demand manager: its launch files against golden files (hostile
// settings refused, planted links replaced), the monitor text bytes in, and
// its whole sequence on the serial server's real loop and FIFOs with a fake
// daemon that the test plays, on a simulated clock the test moves step by
// step: launch, monitoring, the alias device, states and results, back-off
// timers, the staged stop and stop(true).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "monitor/network/diald-manager.h"
#include "monitor/network/diald-monitor.h"
#include "monitor/network/interface-data.h"
#include "monitor/service-test-support.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/os/time.h"
#include "zlb/serial/async-port.h"
#include "zlb/serial/controller.h"

namespace zd = zt::qnv::diald;
namespace zp = zt::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// A golden file that cannot be opened reads as an empty text, so a missing file shows up as a
// failed comparison with what the manager wrote, not as an error here.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZT_TESTDATA) + "/diald/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits in real time on the steady clock, which the simulated clock does not move, so it also
// works while that clock stands still. The condition is tried before the first sleep and then
// about every 2 ms. It runs on the test's thread while the loop works on its own, so what it reads
// must be atomic or locked.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// --- the monitor text ---------------------------------------------------------

TEST(diald_monitor, takes_the_state_after_STATE_and_the_chat_line_after_MESSAGE) {
  zd::monitor_reader r;
  std::vector<zd::monitor_event> got;
  auto feed = [&](const std::string& text) {
    for (auto& e : r.take(text.data(), text.size())) got.push_back(e);
  };
  // In pieces, with empty lines and the line after the state ignored.
  feed("STA");
  feed("TE\n\nCONN");
  // The state name reaches the reader as "CONN" and "ECT", so it has to keep an unfinished line
  // between calls. The line end "\r\n" loses both characters, and the message without "CHAT " in
  // front yields no event, which is why three events come out and not four.
  feed("ECT\n12\nUP\nMESSAGE\nCHAT connect: got OK\r\nMESSAGE\nno script here\nSTATE\nUP\nMESSAGE\n");
  // "UP" after "12" stands outside any block.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, zd::monitor_event::STATE);
  EXPECT_EQ(got[0].text, "CONNECT");
  EXPECT_EQ(got[1].kind, zd::monitor_event::RESULT);
  EXPECT_EQ(got[1].text, "connect: got OK");
  EXPECT_EQ(got[2].kind, zd::monitor_event::STATE);
  EXPECT_EQ(got[2].text, "UP");
  EXPECT_EQ(r.section(), 3);
  // A line that never ends is dropped rather than kept.
  std::string endless(zd::monitor_reader::MAX_PENDING + 10, 'x');
  // Cleared so that the count below covers these two feeds alone. The x's stand where a state name
  // is due and run 10 characters past MAX_PENDING; the newline that at last ends them yields no
  // event, and the reader still finds the STATE line after it.
  got.clear();
  feed("1\nSTATE\n" + endless);
  feed("\nSTATE\nDOWN\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "DOWN");
}

// Each row ties a name to its number and the number to its text, so renumbering a state breaks
// both checks at once. Names match by exact case: "up" and the empty name give 14, the number for
// a name that is not known.
TEST(diald_texts, name_states_and_modes) {
  struct {
    const char* name;
    int state;
    const char* text;
  } const states[] = {
      {"DOWN", 0, "Offline"},         {"CONNECT", 1, "Dialing"},
      {"STOP_DIAL", 2, "Ending dial"}, {"KILL_DIAL", 3, "Ending dial"},
      {"START_LINK", 4, "Starting connection"}, {"STOP_LINK", 5, "Closing connection"},
      {"KILL_LINK", 6, "Closing connection"},   {"UP", 7, "Online"},
      {"DISCONNECT", 8, "Closing connection"},  {"CLOSE", 9, "Waiting for retry"},
      {"RETRY", 10, "Error"},          {"ERROR", 11, "Error"},
      {"ZOMBIE", 12, "Internal Error"}, {"HALF_DEAD", 13, "Internal Error"},
      {"up", 14, "Internal Error"},    {"", 14, "Internal Error"},
  };
  for (const auto& s : states) {
    EXPECT_EQ(zd::diald_state_from_name(s.name), s.state) << s.name;
    EXPECT_STREQ(zd::diald_state_description(s.state), s.text) << s.name;
  }
  // Numbers outside the tables, below as well as above, must still give a text, since the result
  // is used as a C string.
  EXPECT_STREQ(zd::diald_state_description(-1), "Internal Error");
  EXPECT_STREQ(zd::diald_modes_description(0), "Disabled");
  EXPECT_STREQ(zd::diald_modes_description(1), "Manual");
  EXPECT_STREQ(zd::diald_modes_description(2), "Dial on Demand");
  EXPECT_STREQ(zd::diald_modes_description(3), "Always Connected");
  EXPECT_STREQ(zd::diald_modes_description(4), "Internal Error");
}

// The list ends up between double quotes in a file that shell scripts read, so the check admits a
// fixed set of characters instead of hunting for bad ones: digits, blank, + * # , and W, P, T in
// either case. An ordinary letter such as "a" is refused too. The empty list passes and is written
// as PHONELIST="".
TEST(diald_texts, only_dial_characters_make_a_phone_list_and_names_are_single_words) {
  EXPECT_TRUE(zd::valid_phone_list(""));
  EXPECT_TRUE(zd::valid_phone_list("+44 1234,567 *99# W1P2T3 w p t"));
  for (const char* bad : {"1;reboot", "1$(x)", "1`x`", "1\"", "1'", "12\n3", "1&", "1|2", "a"})
    EXPECT_FALSE(zd::valid_phone_list(bad)) << bad;
  // A name becomes one word of pppd's options file. Blanks and control characters would end the
  // word or the line, and quotes and backslashes would change how it is read; "@" and "." pass.
  EXPECT_TRUE(zd::valid_ppp_name("user@isp.example"));
  for (const char* bad : {"a b", "a\"b", "a'b", "a\\b", "a\tb", "a\nb"}) EXPECT_FALSE(zd::valid_ppp_name(bad)) << bad;
}

// --- the service around the manager ---------------------------------------------

class diald_fixture : public zt::qnv::testing::unit_fixture {
 protected:
  // The clock is reset before the service is built, so a simulated one left by an earlier test
  // cannot reach it. The ppp settings hold a pointer to the credentials member, not the names
  // themselves: a test may change the names after this and the next launch reads the new ones.
  diald_fixture() {
    fs::create_directories(root("/var/run"));
    fs::create_directories(root("/var/lib/fake-diald"));
    zp::use_clock(nullptr);
    s = std::make_unique<zt::qnv::service>("/web");
    credentials.client = "unit-a";
    credentials.server = "isp-b";
    ppp.credentials = &credentials;
    ppp.unit = 2;
    ppp.local = zlb::tcpip::address("10.1.0.1");
    ppp.remote = zlb::tcpip::address("10.1.0.2");
  }
  // The manager works on the service's arena, so it goes first; the service goes last, after the
  // simulated clock has been taken away.
  ~diald_fixture() override {
    m.reset();
    zp::use_clock(nullptr);
    s.reset();
  }
  zt::qnv::arena& a() { return s->get_arena(); }
  // Records set in the store change nothing until update() reads them, so it comes last. Fields
  // the record leaves out keep their defaults: "m=2" still has 15 idle minutes, 4 attempts and a
  // dial timeout of 60.
  void make(const char* record = "m=2") {
    m = std::make_unique<zd::manager>(a(), "Serial 1");
    a().store.get("diald-Serial 1")->set(record);
    a().store.get("diald-nums-Serial 1")->set(numbers.c_str());
    m->update();
  }
  std::string file(const std::string& unit_path) { return root.read(unit_path); }

  std::unique_ptr<zt::qnv::service> s;
  zt::qnv::ppp::password_entry credentials;
  zd::ppp_config ppp;
  std::string numbers = "0123 456,789";
  std::unique_ptr<zd::manager> m;
};

// The files of a launch, made by the timer called here directly (no loop).
class diald_files : public diald_fixture {
 protected:
  // One timer call on the test's own thread does the whole launch, because this manager is not on
  // the loop. Output is captured from just before that call, so the text returned is empty for a
  // good launch and holds the error line for a refused one.
  std::string launch(int port, const char* device) {
    m->start(port, device, ppp);
    CaptureStdout();
    m->timeout();
    return GetCapturedStdout();
  }
};

// Port -1 means no serial port, so the speed falls back to 115200 and no flow control line is
// written. From the defaults follow connect-timeout 70 (60 + 10) and, as mode 2 dials on demand,
// retry-count 4 and "set idle 900" (15 minutes times 60).
TEST_F(diald_files, dial_on_demand_off_a_serial_port) {
  make("m=2");
  EXPECT_EQ(launch(-1, "/dev/ttyS0"), "");
  EXPECT_EQ(file("/tmp/diald.ttyS0"), golden("demand.diald"));
  EXPECT_EQ(file("/var/run/diald.vars.ttyS0"), golden("demand.vars"));
  EXPECT_EQ(file("/tmp/pppd.dialout.ttyS0"), golden("demand.pppd"));
  for (const char* f : {"/tmp/diald.ttyS0", "/var/run/diald.vars.ttyS0", "/tmp/pppd.dialout.ttyS0"})
    EXPECT_EQ(fs::status(root(f)).permissions(), fs::perms::owner_all) << f;
  // The mode has to be exactly 0660 whatever umask the test runs under; mkfifo alone would lose
  // bits to it, so this holds because of the chmod that follows.
  for (const char* f : {"/var/run/diald.fifo.ttyS0", "/var/run/diald.monitor.ttyS0"}) {
    EXPECT_EQ(fs::status(root(f)).type(), fs::file_type::fifo) << f;
    EXPECT_EQ(static_cast<int>(fs::status(root(f)).permissions()), 0660) << f;
  }
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_LAUNCHED);
  // The program's path is mapped below the test's root but its argument stays a path as the unit
  // sees it. The process check looks for exactly this text.
  EXPECT_EQ(m->get_command(), zp::unit_path("/bin/diald") + " -f /tmp/diald.ttyS0");
}

// Port 0 is a real port, as just negative numbers mean none. Its stub gives "speed 57600", and
// flow_both gives both crtscts and xonxoff. The pppd file is the same golden file as for dial on
// demand, because of all the settings only debug reaches it.
TEST_F(diald_files, always_connected_on_port_0_takes_the_ports_speed_and_flow_control) {
  auto& controller = a().serial.get_controller();
  if (controller.port_count() == 0) controller.add_port("port1", "/dev/ttyS0");
  zlb::serial::serial_stub* stub = controller.get_serial_stub(0);
  ASSERT_NE(stub, nullptr);
  stub->set_parameter(zlb::serial::async::speed, 57600);
  stub->set_parameter(zlb::serial::async::flow_control, zlb::serial::async::flow_both);
  numbers = "*99#";
  make("m=3;t=45;r=120;b=1800");
  launch(0, "/dev/ttyS0");
  EXPECT_EQ(file("/tmp/diald.ttyS0"), golden("always-port0.diald"));
  EXPECT_EQ(file("/var/run/diald.vars.ttyS0"), golden("always-port0.vars"));
  EXPECT_EQ(file("/tmp/pppd.dialout.ttyS0"), golden("demand.pppd"));
}

// Port 7 is not negative, so the default speed does not apply, and it has no stub to ask, so
// neither branch writes a line.
TEST_F(diald_files, a_port_without_a_stub_has_no_speed_line) {
  make("m=3");
  launch(7, "/dev/ttyS0");
  EXPECT_EQ(file("/tmp/diald.ttyS0").find("speed"), std::string::npos);
}

// Clearing the whole ppp structure also drops the credentials pointer, which leaves both names
// empty; their option lines are then left out. The owner's scripts and options path are written as
// given, yet the manager's own pppd file is still made. Debug shows in all three files: "debug
// 16", "OPTS=-v" and "debug".
TEST_F(diald_files, debugging_with_the_owners_scripts_and_options_and_no_names) {
  ppp = zd::ppp_config{};
  ppp.local = zlb::tcpip::address("192.168.7.1");
  ppp.remote = zlb::tcpip::address("192.168.7.2");
  ppp.connect = "/bin/own-connect -v";
  ppp.disconnect = "/bin/own-disconnect";
  ppp.options_file = "/etc/ppp/options.own";
  numbers = "";
  make("m=3;d=1");
  launch(-1, "/dev/ttyAM0");
  EXPECT_EQ(file("/tmp/diald.ttyAM0"), golden("debug.diald"));
  EXPECT_EQ(file("/var/run/diald.vars.ttyAM0"), golden("debug.vars"));
  EXPECT_EQ(file("/tmp/pppd.dialout.ttyAM0"), golden("debug.pppd"));
}

TEST_F(diald_files, hostile_settings_stop_the_launch_with_one_line) {
  struct {
    const char* what;
    std::string numbers, client, server, device;
  } const cases[] = {
      {"shell syntax in the phone list", "123\"; reboot; \"", "unit-a", "isp-b", "/dev/ttyS0"},
      {"a line break in the phone list", "123\nX=1", "unit-a", "isp-b", "/dev/ttyS0"},
      {"a blank in the client name", "1", "unit a", "isp-b", "/dev/ttyS0"},
      {"a quote in the server name", "1", "unit-a", "isp\"b", "/dev/ttyS0"},
      {"a line break in the server name", "1", "unit-a", "isp\nplugin x.so", "/dev/ttyS0"},
      {"a device that names no file of its own", "1", "unit-a", "isp-b", "/dev/tty S0;x"},
      {"a device too long for the daemon's command line", "1", "unit-a", "isp-b",
       "/dev/" + std::string(39, 'u')},
  };
  // Each row spoils one value and leaves the rest good. The last row tests the limit of 63:
  // "/bin/diald -f /tmp/diald." has 25 characters, so 39 more make 64 and are refused, while the
  // 38 used after the loop make 63 and pass. The root is shared by all rows, so a file left by one
  // row would fail the later ones too.
  for (const auto& c : cases) {
    numbers = c.numbers;
    credentials.client = c.client;
    credentials.server = c.server;
    make("m=2");
    std::string out = launch(-1, c.device.c_str());
    // The values are checked before the first file is written, so a refused launch leaves neither
    // files nor FIFOs behind, and the single line printed is its whole output.
    EXPECT_EQ(out, "SERIAL " + c.device + ": error generating config\n") << c.what;
    for (const char* f : {"/tmp/diald.ttyS0", "/tmp/pppd.dialout.ttyS0", "/var/run/diald.vars.ttyS0",
                          "/var/run/diald.fifo.ttyS0"})
      EXPECT_FALSE(fs::exists(root(f))) << c.what << ": " << f;
    EXPECT_EQ(m->get_process_state(), zd::PROCESS_LAUNCHED) << "as if the daemon had died";
    // Needed here because make() builds the new manager before the assignment deletes the old one;
    // without it two managers of the same name would exist at once.
    m.reset();
  }
  // The longest device name whose command fits still launches.
  const std::string longest(38, 'u');
  make("m=2");
  EXPECT_EQ(launch(-1, ("/dev/" + longest).c_str()), "");
  EXPECT_TRUE(fs::exists(root("/tmp/diald." + longest)));
}

TEST_F(diald_files, planted_links_in_the_files_places_are_replaced_never_followed) {
  // The links point at a file with known text, so a write that went through any of them would
  // change that text.
  root.write("/etc/elsewhere", "untouched\n");
  for (const char* f : {"/tmp/diald.ttyS0", "/tmp/pppd.dialout.ttyS0", "/var/run/diald.vars.ttyS0",
                        "/var/run/diald.fifo.ttyS0"})
    fs::create_symlink(root("/etc/elsewhere"), root(f));
  make("m=2");
  launch(-1, "/dev/ttyS0");
  EXPECT_EQ(file("/etc/elsewhere"), "untouched\n");
  EXPECT_EQ(file("/tmp/diald.ttyS0"), golden("demand.diald"));
  // is_symlink looks at the name itself, whereas status in the next check follows links; a link
  // left in the FIFO's place would there report the regular file it points to.
  EXPECT_FALSE(fs::is_symlink(root("/tmp/pppd.dialout.ttyS0")));
  EXPECT_EQ(fs::status(root("/var/run/diald.fifo.ttyS0")).type(), fs::file_type::fifo);
}

// The unknown key "z" and the word without "=" are skipped and do not come back when the record is
// written. Writing uses a fixed order of keys, so the text can be compared whole.
TEST_F(diald_files, settings_are_read_and_written_in_their_record) {
  make("m=3;i=5;a=2;g=20;r=90;b=600;t=30;d=1;z=4;x");
  EXPECT_EQ(m->settings.mode, 3);
  EXPECT_EQ(m->settings.idle_minutes, 5);
  EXPECT_EQ(m->settings.max_attempts, 2);
  EXPECT_EQ(m->settings.min_good_minutes, 20);
  EXPECT_EQ(m->settings.redial_seconds, 90);
  EXPECT_EQ(m->settings.backoff_seconds, 600);
  EXPECT_EQ(m->settings.dial_timeout, 30);
  EXPECT_TRUE(m->settings.debug);
  // A second update works on top of the first: "two" leaves the mode at 3, t becomes 45, and keys
  // missing from the new text keep what they had and are not set back to defaults.
  a().store.get("diald-Serial 1")->set("m=two;t=45");
  m->update();
  EXPECT_EQ(m->settings.mode, 3) << "a value that is not a number keeps the field";
  EXPECT_EQ(m->settings.dial_timeout, 45);
  m->finalise();
  EXPECT_STREQ(a().store.get("diald-Serial 1")->peek(), "m=3;i=5;a=2;g=20;r=90;b=600;t=45;d=1");
  // This manager never calls update(), so what it writes are the built-in defaults that the other
  // tests rely on, mode 0 among them.
  zd::manager fresh(a(), "WLS-CSD");
  fresh.finalise();
  EXPECT_STREQ(a().store.get("diald-WLS-CSD")->peek(), "m=0;i=15;a=4;g=10;r=60;b=2700;t=60;d=0");
  EXPECT_NE(a().store.get("diald-nums-WLS-CSD"), nullptr);
}

// A value must be a whole decimal number (blanks and a sign before it are
// taken) within an int; anything else keeps its field.
TEST_F(diald_files, settings_texts_that_are_not_whole_numbers_keep_their_fields) {
  struct {
    const char* stored;
    const char* written;
  } cases[] = {
      {"m= 2;i=-1;a=;g=2147483648;r=+5;b=12x;t=99999999999999999999;d=-1", "m=2;i=-1;a=4;g=10;r=5;b=2700;t=60;d=1"},
      {"m=1;m=3;d= 0;i=0x10;a=-2147483648;z=9;q", "m=3;i=15;a=-2147483648;g=10;r=60;b=2700;t=60;d=0"},
      {"d=;t=2147483647;g= ", "m=0;i=15;a=4;g=10;r=60;b=2700;t=2147483647;d=0"},
  };
  // A fresh manager for each row starts again from the defaults, so a kept field shows its
  // default. In the first row 2147483648 is one too large for an int and g stays 10, "+5" counts
  // as 5, "12x" leaves b at 2700, and d=-1 is written back as 1 because any nonzero number means
  // true. In the second the later m wins, and the smallest int is still taken.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    zd::manager fresh(a(), "Odd");
    a().store.get("diald-Odd")->set(c.stored);
    fresh.update();
    fresh.finalise();
    EXPECT_STREQ(a().store.get("diald-Odd")->peek(), c.written);
  }
}

// --- on the loop ------------------------------------------------------------------

// Counts the loop's passes over its timer: each step of the clock is seen
// through by the loop before the next.
class ticker : public zlb::async::client {
 public:
  // The loop asks each client for its events once per pass, which makes this the place to count
  // passes; false says there is no descriptor to watch.
  bool get_event_set(int&, int&) override {
    ++passes;
    return false;
  }
  bool timeout() override {
    ++ticks;
    return true;
  }
  bool readable() override { return true; }
  bool writable() override { return true; }
  bool errored() override { return true; }
  // Both counters are raised on the loop's thread and read on the test's, hence atomic.
  std::atomic<int> ticks{0};
  std::atomic<int> passes{0};
};

// The unit's diald as the test plays it: it writes the pid file with the
// PPP device, notes each SIGTERM, and ignores it when told to; the test
// reads the control FIFO and writes the monitor FIFO.
constexpr const char* FAKE_DAEMON = R"SH(#!/bin/bash
dev=${2##*.}
state="$ZT_ROOT/var/lib/fake-diald"
echo "$dev" >> "$state/launches"
printf '%s\n%s\n' "$$" "$(cat "$state/device" 2>/dev/null || echo ppp5)" > "$ZT_ROOT/var/run/diald.pid.$dev"
exec -a "$0 $*" /bin/bash -c 'trap "echo TERM >> \"$ZT_ROOT/var/lib/fake-diald/term\"; [ -e \"$ZT_ROOT/var/lib/fake-diald/ignore-term\" ] || exit 0" TERM; while :; do sleep 0.05; done'
)SH";

// Runs the manager on the serial server's loop thread with a fake daemon as a real process. The
// test steps the simulated clock with advance(), reads the control FIFO with control() and plays
// the daemon's reports with monitor() and state(). Checks that depend on the loop or the process
// wait with eventually(); those on the clock follow an advance().
class diald_loop : public diald_fixture {
 protected:
  // The daemon script must be in place and executable before anything can launch it. The simulated
  // clock is set last, once the service and its loop are up.
  diald_loop() {
    root.write("/bin/diald", FAKE_DAEMON);
    fs::permissions(root("/bin/diald"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    a().serial.start();
    iface = a().interfaces.register_interface(zt::qnv::interface::IFACE_SERIAL_PPP, "Serial 1", "none",
                                               zt::qnv::interface::CLASS_DIAL, false);
    zp::use_clock(&zt::qnv::testing::manual_clock());
  }
  // The manager leaves the loop first: the loop could otherwise relaunch the daemon while it is
  // being killed, or call a manager that the base destructor has deleted. The daemons are
  // processes of their own and would outlive the test. The ticker is a member, so it too must be
  // off the loop before the members go.
  ~diald_loop() override {
    zp::use_clock(nullptr);
    if (m) {
      loop().remove_client(*m);
      kill_daemon(SIGKILL);
    }
    // A daemon launched just then may not bear its command line yet: each
    // one of this root still named in a pid file goes too.
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(root("/var/run"), ec)) {
      if (f.path().filename().string().rfind("diald.pid.", 0) != 0) continue;
      int pid = 0;
      std::ifstream(f.path()) >> pid;
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      // A pid file that holds no number leaves pid at 0, and kill(0) would signal the test's whole
      // process group, hence the first check. The second guards against a number that by now
      // belongs to another process: the command line must name the program under this test's own
      // root.
      if (pid > 0 && words.find(root("/bin/diald")) != std::string::npos) ::kill(pid, SIGKILL);
    }
    loop().remove_client(tick);
    if (monitor_fd >= 0) ::close(monitor_fd);
    if (control_fd >= 0) ::close(control_fd);
  }
  zlb::async::core& loop() { return a().serial.get_controller().get_core(); }
  // The interface is registered before the manager joins the loop, since from then on the loop's
  // thread calls it. The ticker's 100 ms equals the default step of advance(), so each step makes
  // it due.
  void make(const char* record = "m=3") {
    diald_fixture::make(record);
    m->register_interface(*iface);
    loop().insert_client(*m);
    tick.set_timeout(100);
    loop().insert_client(tick);
  }
  // Moves the clock in steps, each served by the loop. A call from this
  // thread that paused the loop may still be resuming it, and the loop does
  // not count time it was parked: a whole pass goes by first.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
    // The count may be read in the middle of a pass, so the first new pass proves little; the
    // second is a whole one begun afterwards.
    int pass = tick.passes.load();
    ASSERT_TRUE(eventually([&] { return tick.passes.load() >= pass + 2; }));
    for (auto done = 0ms; done < total; done += step) {
      // Read before the clock moves, or a quick tick could be missed and the wait would run out. A
      // step must be at least the ticker's 100 ms, as a shorter one may bring no tick. Larger
      // steps save time: 10000 ms in steps of 1000 ms is 10 waits instead of 100.
      int before = tick.ticks.load();
      zt::qnv::testing::manual_clock().advance(step);
      ASSERT_TRUE(eventually([&] { return tick.ticks.load() > before; })) << "the loop did not serve a step";
    }
  }
  int daemon_pid() { return zt::qnv::check_process(m->get_command().c_str()); }
  // Returns once the process check no longer finds the daemon, so the manager's next step already
  // sees it gone. Without a daemon nothing is signalled.
  void kill_daemon(int sig) {
    if (int pid = daemon_pid()) ::kill(pid, sig);
    eventually([&] { return daemon_pid() == 0; }, 5s);
  }
  // Everything the manager wrote to the control FIFO since the last call.
  std::string control() {
    // Opening late loses nothing, because the manager holds the FIFO open and the bytes wait in
    // it. As it also holds the writing end, an empty FIFO gives an error instead of end of file,
    // and that ends the loop below. Bytes read are gone, so tests call this once just to discard
    // earlier commands.
    if (control_fd < 0)
      control_fd = ::open(root("/var/run/diald.fifo." + port).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string out;
    char b[512];
    ssize_t n;
    while ((n = ::read(control_fd, b, sizeof b)) > 0) out.append(b, static_cast<std::size_t>(n));
    return out;
  }
  // A non-blocking open for writing fails while nobody has the FIFO open for reading. The manager
  // opens it during the launch, so this can be used only after one.
  void monitor(const std::string& text) {
    if (monitor_fd < 0)
      monitor_fd = ::open(root("/var/run/diald.monitor." + port).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(::write(monitor_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Sends the three lines of a state report; the reader skips the third, the time. The wait is
  // needed because the loop reads the text on its own thread.
  void state(const std::string& name) {
    int expected = zd::diald_state_from_name(name);
    monitor("STATE\n" + name + "\n" + std::to_string(zlb::os::uptime()) + "\n");
    ASSERT_TRUE(eventually([&] { return m->get_dial_state() == expected; })) << name;
  }
  // A relaunch makes both FIFOs anew.
  void forget_fifos() {
    // The old descriptors would still refer to the removed FIFOs. At -1 the next control() or
    // monitor() opens the new ones by path, so call this between the old daemon's stop and the
    // first use after the relaunch.
    if (monitor_fd >= 0) ::close(monitor_fd);
    if (control_fd >= 0) ::close(control_fd);
    monitor_fd = control_fd = -1;
  }
  // From idle with running set, through the launch, to monitoring; what
  // the manager wrote to the control FIFO on the way.
  std::string to_monitoring() {
    std::string commands;
    // ASSERT macros return from a void function, which the enclosing one is not; the lambda gives
    // them one. After a failure the caller still gets the text gathered so far.
    [&] {
    advance(100ms);
    ASSERT_EQ(m->get_process_state(), zd::PROCESS_LAUNCHED);
    ASSERT_TRUE(eventually([&] { return daemon_pid() != 0; })) << "the daemon did not start";
    // The manager's pace: launched on the first step, waiting for the PPP device 2 s later, ready
    // to connect the monitor after 1 s more, and the monitor command sent 1 s after that. The
    // first state report then moves it to monitoring.
    advance(2000ms);
    ASSERT_EQ(m->get_process_state(), zd::PROCESS_WAIT_DEVICE);
    advance(1000ms);
    ASSERT_EQ(m->get_process_state(), zd::PROCESS_CONNECT_MONITOR);
    advance(1000ms);
    commands = control();
    EXPECT_EQ(commands.rfind("block\ndown\nunforce\n", 0), 0u) << commands;
    EXPECT_NE(commands.find("monitor 23 /var/run/diald.monitor." + port + "\n"), std::string::npos) << commands;
    monitor("STATE\nDOWN\n0\n");
    ASSERT_TRUE(eventually([&] { return m->get_process_state() == zd::PROCESS_MONITORING; }));
    }();
    return commands;
  }
  // The loop's thread sets and clears the alias, so it is copied under the interface's lock.
  std::string alias() {
    zlb::os::mutex_guard g(iface->lock);
    return iface->alias_device;
  }
  int launches() {
    std::ifstream in(root("/var/lib/fake-diald/launches"));
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

  zt::qnv::interface::data* iface = nullptr;
  // The serial port the manager is started on.
  std::string port = "ttyS0";
  ticker tick;
  int monitor_fd = -1;
  int control_fd = -1;
};

TEST_F(diald_loop, launch_monitor_up_hands_the_ppp_device_to_the_registry) {
  make("m=3");
  m->start(-1, "/dev/ttyS0", ppp);
  EXPECT_TRUE(m->is_running());
  EXPECT_FALSE(m->can_start());
  std::string commands = to_monitoring();
  EXPECT_EQ(alias(), "ppp5");
  // The last 14 characters are "unblock\n" (8) and "force\n" (6).
  EXPECT_EQ(commands.substr(commands.size() - 14), "unblock\nforce\n") << "always connected forces: " << commands;
  CaptureStdout();
  state("CONNECT");
  EXPECT_TRUE(m->is_diald_connected_to_modem());
  monitor("MESSAGE\nCHAT connect: CONNECT 9600\n");
  ASSERT_TRUE(eventually([&] { return m->get_last_result() == "connect: CONNECT 9600"; }));
  state("UP");
  EXPECT_STREQ(zd::diald_state_description(m->get_dial_state()), "Online");
  state("RUNNING_SOMEHOW");
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out,
            "DIAL: result - connect: CONNECT 9600\n"
            "DIAL: unable to map state RUNNING_SOMEHOW\n")
      << "debug clear: state changes print nothing";
  EXPECT_EQ(m->get_dial_state(), zd::STATE_UNKNOWN);
  EXPECT_FALSE(m->is_diald_connected_to_modem());
  // The daemon gone while monitored: the stop sequence, then a relaunch.
  kill_daemon(SIGKILL);
  advance(5000ms);
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_STOPPING);
  EXPECT_EQ(alias(), "") << "the PPP device is no longer the link's";
  advance(1000ms);
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_IDLE);
  EXPECT_EQ(launches(), 1);
  forget_fifos();
  advance(10000ms, 1000ms);
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_LAUNCHED);
  EXPECT_TRUE(eventually([&] { return launches() == 2; })) << "relaunched 10 s after the stop";
}

TEST_F(diald_loop, debug_prints_each_new_state_and_connect_clears_the_last_result) {
  make("m=2;d=1");
  m->start(-1, "/dev/ttyS0", ppp);
  std::string commands = to_monitoring();
  EXPECT_EQ(commands.substr(commands.size() - 16), "unblock\nunforce\n") << "dial on demand waits for traffic";
  monitor("MESSAGE\nCHAT done\n");
  ASSERT_TRUE(eventually([&] { return m->get_last_result() == "done"; }));
  // Captured only from here, so the line printed for the result "done" is not part of the
  // comparison.
  CaptureStdout();
  state("CONNECT");
  EXPECT_EQ(m->get_last_result(), "");
  EXPECT_EQ(GetCapturedStdout(), "DIAL: new dial state CONNECT\n");
}

// RETRY comes first to show the modem free, so the hold seen afterwards is due to CLOSE alone.
// One-second steps place its end between 15 and 16 s.
TEST_F(diald_loop, retry_shows_error_and_close_holds_the_modem_for_16_seconds) {
  make("m=3");
  m->start(-1, "/dev/ttyS0", ppp);
  to_monitoring();
  state("RETRY");
  EXPECT_STREQ(zd::diald_state_description(m->get_dial_state()), "Error");
  EXPECT_FALSE(m->is_diald_connected_to_modem());
  state("CLOSE");
  EXPECT_STREQ(zd::diald_state_description(m->get_dial_state()), "Waiting for retry");
  advance(15000ms, 1000ms);
  EXPECT_TRUE(m->is_diald_connected_to_modem());
  advance(1000ms);
  EXPECT_FALSE(m->is_diald_connected_to_modem());
}

TEST_F(diald_loop, a_daemon_that_ignores_the_quit_gets_sigterm_after_27_s_and_sigkill_after_35_s) {
  root.write("/var/lib/fake-diald/ignore-term", "");
  make("m=3");
  m->start(-1, "/dev/ttyS0", ppp);
  to_monitoring();
  state("UP");
  // Empties the FIFO of the launch commands, so the later read shows just what the stop wrote.
  control();
  CaptureStdout();
  EXPECT_FALSE(m->stop(false)) << "the link still holds the modem";
  advance(100ms);
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_STOPPING);
  EXPECT_EQ(control(), "delayed-quit\nunforce\nblock\ndown\n");
  EXPECT_FALSE(m->is_running());
  // Seconds since the stop began: nothing at 26, SIGTERM at 27, still alive at 34, SIGKILL at 35,
  // that is 8 after SIGTERM. The further 20 s at the end are twice the relaunch pause.
  advance(26000ms, 1000ms);
  EXPECT_FALSE(fs::exists(root("/var/lib/fake-diald/term"))) << "27 s to quit by itself";
  advance(1000ms);
  EXPECT_TRUE(eventually([&] { return fs::exists(root("/var/lib/fake-diald/term")); }));
  EXPECT_NE(daemon_pid(), 0);
  advance(7000ms, 1000ms);
  EXPECT_NE(daemon_pid(), 0) << "8 s after SIGTERM";
  advance(1000ms);
  EXPECT_TRUE(eventually([&] { return daemon_pid() == 0; }));
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_IDLE);
  EXPECT_EQ(GetCapturedStdout(),
            "SERIAL /dev/ttyS0: sending SIGTERM to the diald process\n"
            "SERIAL /dev/ttyS0: sending SIGKILL to the  diald process\n");
  advance(20000ms, 1000ms);
  EXPECT_EQ(launches(), 1) << "not running: no relaunch";
  EXPECT_TRUE(m->can_start());
}

TEST_F(diald_loop, stop_and_wait_returns_within_40_s_when_the_daemon_never_lets_go) {
  root.write("/var/lib/fake-diald/ignore-term", "");
  make("m=3");
  m->start(-1, "/dev/ttyS0", ppp);
  to_monitoring();
  state("UP");
  std::atomic<bool> returned{false};
  std::atomic<unsigned long> returned_at{0};
  unsigned long began = zlb::os::uptime();
  // stop(true) blocks its caller until the modem is free, and time passes only when this thread
  // moves the clock, so the wait needs a thread of its own. The loop below allows up to 60
  // simulated seconds.
  std::thread owner([&] {
    m->stop(true);
    returned_at = zlb::os::uptime();
    returned = true;
  });
  for (int i = 0; i < 60 && !returned.load(); ++i) advance(1000ms, 1000ms);
  owner.join();
  EXPECT_TRUE(returned.load());
  EXPECT_LE(returned_at.load() - began, 40u);
  EXPECT_GE(returned_at.load() - began, 35u) << "the modem was held until the SIGKILL";
}

TEST_F(diald_loop, repeated_short_connections_switch_to_the_backoff_timers_and_a_long_one_back) {
  make("m=3;a=4;g=1");
  m->start(-1, "/dev/ttyS0", ppp);
  to_monitoring();
  CaptureStdout();
  // Here a=4 sets the attempts and g=1 the minutes a good connection must last. Each round lasts 2
  // s, well short of that, and the fourth one triggers the switch.
  for (int i = 0; i < 4; ++i) {
    state("CONNECT");
    state("UP");
    advance(2000ms);
    state("DISCONNECT");
  }
  ASSERT_TRUE(eventually([&] { return m->get_process_state() == zd::PROCESS_STOPPING; }));
  EXPECT_TRUE(m->in_backoff());
  EXPECT_TRUE(m->is_running()) << "relaunched with the back-off timers";
  kill_daemon(SIGTERM);  // it obeys the quit
  advance(1000ms);
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_IDLE);
  forget_fifos();
  advance(10000ms, 1000ms);
  EXPECT_NE(file("/tmp/diald.ttyS0").find("redial-timeout 2700\n"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return daemon_pid() != 0; }));
  // to_monitoring() cannot be used, as the relaunch already happened during the 10 s above; these
  // steps repeat the rest of its pace.
  advance(2000ms);
  advance(1000ms);
  advance(1000ms);
  monitor("STATE\nDOWN\n0\n");
  state("CONNECT");
  // The 61 s pass between CONNECT and UP and none after UP, so the time compared with the one
  // minute must start before UP.
  advance(61000ms, 1000ms);
  state("UP");
  state("DISCONNECT");
  ASSERT_TRUE(eventually([&] { return m->get_process_state() == zd::PROCESS_STOPPING; }));
  EXPECT_FALSE(m->in_backoff());
  kill_daemon(SIGTERM);
  advance(1000ms);
  forget_fifos();
  advance(10000ms, 1000ms);
  EXPECT_NE(file("/tmp/diald.ttyS0").find("redial-timeout 60\n"), std::string::npos);
  EXPECT_EQ(GetCapturedStdout(), "DIAL: switching to backoff timers\nDIAL: switching to primary timers\n");
}

// Giving the port and settings does not run a manual connection; start() without arguments does.
// The disconnect clears running again, so 20 s, twice the relaunch pause, bring no second launch.
TEST_F(diald_loop, a_manual_connection_is_not_redialled) {
  make("m=1");
  // Manual mode: only start() runs it.
  m->start(-1, "/dev/ttyS0", ppp);
  EXPECT_FALSE(m->is_running());
  m->start();
  to_monitoring();
  state("CONNECT");
  state("UP");
  state("DISCONNECT");
  ASSERT_TRUE(eventually([&] { return m->get_process_state() == zd::PROCESS_STOPPING; }));
  EXPECT_FALSE(m->is_running());
  kill_daemon(SIGTERM);
  advance(1000ms);
  advance(20000ms, 1000ms);
  EXPECT_EQ(launches(), 1);
}

// The fake daemon puts this text in its pid file where the PPP device name belongs. The name is
// not accepted, so the manager goes on waiting as if there were none and gives up 30 s after the
// wait began.
TEST_F(diald_loop, a_daemon_that_never_shows_its_device_is_stopped_after_30_s) {
  root.write("/var/lib/fake-diald/device", "../../etc/x\n");
  make("m=3");
  m->start(-1, "/dev/ttyS0", ppp);
  advance(100ms);
  ASSERT_TRUE(eventually([&] { return daemon_pid() != 0; }));
  advance(2000ms);
  advance(29000ms, 1000ms);
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_WAIT_DEVICE);
  advance(1000ms);
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_STOPPING);
  EXPECT_EQ(alias(), "") << "a device name the registry would refuse is never taken";
}

TEST_F(diald_loop, a_restart_while_running_stops_and_launches_again) {
  make("m=3");
  m->start(-1, "/dev/ttyS0", ppp);
  to_monitoring();
  control();
  // A start while running uses the normal stop sequence but leaves running set, so the launch
  // follows by itself after the usual 10 s.
  m->start();
  advance(100ms);
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_STOPPING);
  EXPECT_EQ(control(), "delayed-quit\nunforce\nblock\ndown\n");
  kill_daemon(SIGTERM);
  advance(1000ms);
  forget_fifos();
  advance(10000ms, 1000ms);
  EXPECT_TRUE(eventually([&] { return launches() == 2; }));
  EXPECT_TRUE(m->is_running());
}

TEST_F(diald_loop, another_ports_daemon_whose_name_runs_on_is_never_taken_for_its_own) {
  // The daemon of ttyS10, started first under this unit's root: its command
  // line begins with the text of ttyS1's.
  const std::string program = root("/bin/diald");
  // The program's path is built before the fork because the process has several threads: between
  // fork and exec the child should do nothing that could need a lock held by one of them.
  pid_t other = ::fork();
  if (other == 0) {
    ::execl(program.c_str(), program.c_str(), "-f", "/tmp/diald.ttyS10", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(other, 0);
  ASSERT_TRUE(eventually([&] { return zt::qnv::check_process((program + " -f /tmp/diald.ttyS10").c_str()) == other; }));
  // The FIFO helpers build their paths from this, so it must be set before the first of them is
  // called.
  port = "ttyS1";
  make("m=3");
  m->start(-1, "/dev/ttyS1", ppp);
  to_monitoring();
  EXPECT_NE(daemon_pid(), other);
  // Its own daemon gone: the stop sequence, which never touches the other.
  kill_daemon(SIGKILL);
  advance(5000ms);
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_STOPPING);
  advance(1000ms);
  EXPECT_EQ(m->get_process_state(), zd::PROCESS_IDLE);
  // With WNOHANG, waitpid returns 0 while the child still runs. It works here because this daemon
  // is the test's own child, and the script's exec keeps the same pid. The empty term file shows
  // that no SIGTERM reached it either.
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other port's daemon ended";
  EXPECT_EQ(file("/var/lib/fake-diald/term"), "");
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
