// PPTP and L2TP client tunnels: the records in and out, the files written for
// pppd, pptp and l2tpd (byte for byte, and through Debian's pppd option
// parser and sh), the check cadence on the simulated clock with the
// simulated unit's stand-ins, and the states the service reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "monitor/service-test-support.h"
#include "monitor/vpn/pptp-l2tp-manager.h"

namespace zp = zt::qnv::pptp_l2tp;
namespace zif = zt::qnv::interface;
using namespace zt::qnv::testing;

namespace {

// Runs the command through popen and returns only its standard output, so callers add 2>&1 to see
// complaints and echo $? to see the exit status, which is dropped here. A failing popen gives an
// empty string.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// Keeps only the nine permission bits, so results compare directly with values such as 0600. A
// file that can't be read by stat gives 0, which fails those comparisons instead of stopping the
// test.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class PptpL2tp : public unit_fixture {
 protected:
  void SetUp() override {
    // The programs must be in the root before a check can start them; a test that wants no start
    // removes one again.
    for (const char* f : {"bin/pptp", "bin/l2tpd"})
      fs::copy_file(std::string(ZT_SIM_DIR) + "/" + f, root("/" + std::string(f)));
    fs::create_directories(root("/etc/config"));
    fs::create_directories(root("/var/run"));
    s = std::make_unique<zt::qnv::service>("/web");
    // Only this thread's waits move the clock, never the service's own.
    owned_clock().own();
    // The clock is installed for the whole platform, not just for this service, so TearDown has to
    // take it out again.
    zt::platform::use_clock(&owned_clock());
    ASSERT_NE(a().pptp_l2tp, nullptr);
  }
  void TearDown() override {
    // The programs run as processes of their own and would outlive the service, so a test that
    // left one running could disturb the next. pptp has one pid file per tunnel; l2tpd is shared
    // by the tunnels and is found by its program path.
    for (int n = 0; n < zp::manager::TUNNELS; ++n)
      zt::qnv::kill_process_by_pid_file(("/var/run/pptp." + std::to_string(n) + ".pid").c_str(), true);
    zt::qnv::kill_process(zp::manager::L2TPD_PROGRAM, true);
    // Taken out before the service goes, since the clock belongs to the fixture and must not stay
    // installed after it.
    zt::platform::use_clock(nullptr);
    s.reset();
  }

  zt::qnv::arena& a() { return s->get_arena(); }
  zp::manager& m() { return *a().pptp_l2tp; }
  // Changes only the store; the manager sees the text at its next update. An unknown key fails the
  // test, but the assertion returns from this helper only, so the test body goes on.
  void set(const std::string& key, const std::string& value) {
    zlb::configs::element* e = a().store.get(key);
    ASSERT_NE(e, nullptr) << key;
    e->set(value.c_str());
  }
  // A missing element and one without a text both read as "", so a comparison with "" can't tell
  // them apart.
  std::string value(const std::string& key) {
    zlb::configs::element* e = a().store.get(key);
    return e != nullptr && e->peek() != nullptr ? e->peek() : "";
  }
  // A complete tunnel N in the store, read by update.
  void stored_tunnel(int n, int type, const std::string& label, bool enabled = true, const std::string& domain = "") {
    const std::string i = std::to_string(n);
    set("pptp-conf-other-" + i, "v=1;e=" + std::string(enabled ? "1" : "0") + ";l=" + label + ";t=" +
                                    std::to_string(type) + ";m=1400;w=0");
    set("pptp-conf-host-dom-" + i, "h=192.0.2." + std::to_string(10 + n) + ";d=" + domain);
    set("pptp-conf-user-pass-" + i, "u=user" + i + ";p=secret;" + i);
  }
  // The calls of a stand-in, each as its recorded line.
  std::vector<std::string> calls(const std::string& program) {
    // The blank after the name makes this a match of the whole first word, not of any program
    // whose name starts the same way. The records are read afresh at each call and add up over a
    // test, so counts are totals since its start.
    std::vector<std::string> out;
    std::istringstream in(records());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(program + " ", 0) == 0) out.push_back(line);
    return out;
  }
  // The programs start in the background: their records come a little
  // later. True once there are n calls (generously waited for).
  bool started(const std::string& program, std::size_t n) {
    // Up to 3000 waits of 10 ms, about 30 seconds of real time. The wait ends at n or more calls,
    // but the result is true only for exactly n, so a program started once too often fails the
    // test.
    for (int i = 0; i < 3000; ++i) {
      if (calls(program).size() >= n) return calls(program).size() == n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits for either state: true for a process that is coming up, false for one that is going
  // away. A false result means the wanted state was not reached in about 30 seconds.
  bool running(const std::string& pid_file, bool want) {
    for (int i = 0; i < 3000; ++i) {
      if ((zt::qnv::check_process_by_pid_file(pid_file.c_str()) != 0) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool l2tpd_running(bool want) {
    for (int i = 0; i < 3000; ++i) {
      if ((zt::qnv::check_process(zp::manager::L2TPD_PROGRAM) != 0) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The references from a() and m(), and the interface records found through them, are valid only
  // while this lives.
  std::unique_ptr<zt::qnv::service> s;
};

TEST_F(PptpL2tp, RecordsReadAndWrittenWithInterfacesAndDefaults) {
  // Defaults: three tunnels not valid, MTU 1400, interfaces 20 to 22 "XXX".
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(m().tunnel(n).mtu, 1400);
    EXPECT_FALSE(m().tunnel(n).valid);
    // The interface number, the pppd unit and the device name go together: tunnel 1 is interface
    // 21 on ppp21.
    zif::data* r = a().interfaces.find_interface(static_cast<zif::interfaces>(20 + n));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->label, "XXX");
    EXPECT_EQ(r->device, "ppp" + std::to_string(20 + n));
    EXPECT_EQ(r->if_class, zif::CLASS_VPN);
    EXPECT_FALSE(r->configurable);
  }
  set("pptp-conf-common", "l=1");
  set("pptp-conf-other-1", "v=1;e=1;l=office;t=1;m=1300;w=1;x=9");
  set("pptp-conf-host-dom-1", "h=vpn.example.net;d=CORP");
  set("pptp-conf-user-pass-1", "u=alice;p=pa;ss=word");
  m().update();
  zp::tunnel_config& t = m().tunnel(1);
  EXPECT_TRUE(m().use_loopback());
  EXPECT_TRUE(t.valid);
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.label, "office");
  EXPECT_EQ(t.type, 1);
  EXPECT_EQ(t.mtu, 1300);
  EXPECT_TRUE(t.windows_server);
  EXPECT_EQ(t.host, "vpn.example.net");
  EXPECT_EQ(t.domain, "CORP");
  EXPECT_EQ(t.user, "alice");
  EXPECT_EQ(t.password, "pa;ss=word");  // the last key runs to the end
  zif::data* r = a().interfaces.find_interface(static_cast<zif::interfaces>(21));
  EXPECT_EQ(r->label, "office");
  EXPECT_TRUE(r->active);
  // Tunnel 0 has no valid record, so the update leaves its interface inactive while tunnel 1's
  // becomes active.
  EXPECT_FALSE(a().interfaces.find_interface(static_cast<zif::interfaces>(20))->active);

  // Changed in memory only; finalise is what carries these values to the store.
  t.enabled = false;
  m().set_use_loopback(false);
  m().finalise();
  EXPECT_EQ(value("pptp-conf-common"), "l=0");
  // The unknown x=9 is gone: the record is written from the known fields, not patched in its old
  // text.
  EXPECT_EQ(value("pptp-conf-other-1"), "v=1;e=0;l=office;t=1;m=1300;w=1");
  EXPECT_EQ(value("pptp-conf-host-dom-1"), "h=vpn.example.net;d=CORP");
  EXPECT_EQ(value("pptp-conf-user-pass-1"), "u=alice;p=pa;ss=word");
  // Tunnel 0 was never stored, yet finalise writes its record in full from the defaults.
  EXPECT_EQ(value("pptp-conf-other-0"), "v=0;e=0;l=;t=0;m=1400;w=0");
}

// Each record read and written back to its exact text, with the texts the
// reader takes its own way; a letter not given reads as the tunnel's default.
TEST_F(PptpL2tp, EachRecordReadsAndWritesBackItsExactText) {
  struct Case {
    const char* key;
    const char* stored;
    const char* written;
  } cases[] = {
      {"pptp-conf-common", "l=1", "l=1"},
      {"pptp-conf-common", "l=-1;x=0", "l=1"},
      {"pptp-conf-common", "l= 4294967296", "l=1"},
      {"pptp-conf-common", "l=", "l=0"},
      {"pptp-conf-other-2", "v=1;e=1;l=branch;t=1;m=1300;w=1", "v=1;e=1;l=branch;t=1;m=1300;w=1"},
      {"pptp-conf-other-2", "v=-1;e= 2;l= a b;t=4294967296;m=-1;w=99999999999999999999;z=1",
       "v=1;e=1;l= a b;t=2147483647;m=-1;w=1"},
      {"pptp-conf-other-2", "m= 576;t=+1;l=", "v=0;e=0;l=;t=1;m=576;w=0"},
      {"pptp-conf-other-2", "x=1", "v=0;e=0;l=;t=0;m=1400;w=0"},
      {"pptp-conf-host-dom-2", "h=vpn.example.net;d=CORP", "h=vpn.example.net;d=CORP"},
      {"pptp-conf-host-dom-2", "d= X;q=1;h=", "h=;d= X"},
      {"pptp-conf-user-pass-2", "u=alice;p=pa;ss=word", "u=alice;p=pa;ss=word"},
      {"pptp-conf-user-pass-2", "p=;u= b", "u=;p=;u= b"},
      {"pptp-conf-user-pass-2", "x=1;u=c", "u=c;p="},
  };
  // Numbers too large for an int are clamped, not cut: t=4294967296 becomes 2147483647. Any
  // nonzero flag reads as 1, including 4294967296, whose low 32 bits are zero. A leading blank is
  // skipped before a number but kept in a text, and an MTU of -1 is read and written as it stands.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.stored);
    set("pptp-conf-common", "l=0");
    // Gives the records a case does not touch a known text. The tunnel object itself carries over
    // between cases: "x=1" follows one that left type 1 and MTU 576, so its t=0 and m=1400 show
    // that update resets what a record omits.
    stored_tunnel(2, 0, "earlier");
    set(c.key, c.stored);
    m().update();
    m().finalise();
    // In "p=;u= b" the password takes everything after p=, so the u= inside it is not read as the
    // user: the user stays empty and the password is ";u= b".
    EXPECT_EQ(value(c.key), c.written);
  }
}

TEST_F(PptpL2tp, ValidateCodes) {
  struct row {
    const char* label;
    const char* host;
    const char* user;
    const char* domain;
    const char* password;
    int code;
  } rows[] = {
      {"", "h", "u", "", "p", 1},
      {"1abc", "h", "u", "", "p", 2},
      {"a b", "h", "u", "", "p", 2},
      {"vpn.a-b_c", "", "u", "", "p", 3},
      {"vpn.a-b_c", "h", "", "", "p", 4},
      {"vpn.a-b_c", "h", "u", "", "", 5},
      {"vpn.a-b_c", "h", "u", "", "p", 0},
      {"vpn.a-b_c", "h", "u", "CORP", "p;q w", 0},
      // Texts that would add words to pppd's lines or the command line.
      {"x", "h\nplugin x.so", "u", "", "p", 3},
      {"x", "h 'x'", "u", "", "p", 3},
      {"x", "h", "u\ndebug", "", "p", 4},
      {"x", "h", "u#c", "", "p", 4},
      {"x", "h", "u", "C\\D", "p", 4},
      {"x", "h", "u", "C\"D", "p", 4},
      {"x", "h", "u", "", "p\nq", 5},
  };
  // Works on the tunnel object directly, without the store, so a row can hold texts that no record
  // has to carry.
  zp::tunnel_config& t = m().tunnel(0);
  for (const row& r : rows) {
    // Set beforehand so that a failing row shows validate clearing the flag, not merely leaving it
    // false.
    t.valid = true;
    // An empty domain is accepted, but an unsafe one gives the user's code, 4. The password may
    // hold blanks and semicolons, because it is written between quotes in the secrets file; a line
    // break would still end its line there.
    t.label = r.label, t.host = r.host, t.user = r.user, t.domain = r.domain, t.password = r.password;
    EXPECT_EQ(t.validate(), r.code) << r.label << " " << r.host << " " << r.user;
    EXPECT_EQ(t.valid, r.code == 0);
  }
}

TEST_F(PptpL2tp, OptionFilesByteForByte) {
  zp::tunnel_settings t;
  t.host = "vpn.example.net", t.user = "alice", t.password = "x", t.mtu = 1400;
  zp::tunnel_settings windows = t;
  windows.windows_server = true, windows.domain = "CORP";
  zp::tunnel_settings l2tp = t;
  l2tp.type = zp::L2TP, l2tp.windows_server = true, l2tp.mtu = 1280;
  // Both PPTP rows share these lines. The Windows row puts its refusals and require-mppe before
  // them, which leaves MS-CHAP v2 as the method pppd may use to log in.
  const std::string mppe = "mppe-stateful\n+mppe-128\n+mppe-40\n";
  const std::string tail = "ip-up /tmp/pptp-up\nusepeerdns\n";
  struct row {
    int n;
    zp::tunnel_settings* t;
    std::string text;
  } rows[] = {
      {0, &t, "unit 20\nname alice\nremotename vpn.example.net\nmtu 1400\nnoauth\n" + mppe + tail},
      {1, &windows,
       "unit 21\nname CORP\\\\alice\nremotename vpn.example.net\nmtu 1400\nnoauth\n"
       "refuse-pap\nrefuse-eap\nrefuse-chap\nrefuse-mschap\nrequire-mppe\n" + mppe + tail},
      // No MPPE line at all for L2TP, whatever the Windows setting.
      {2, &l2tp, "unit 22\nname alice\nremotename vpn.example.net\nmtu 1280\nnoauth\n" + tail},
  };
  // The four backslashes in the expected name are two in the file; pppd's option parser takes a
  // backslash as an escape and so reads a single one between domain and user.
  for (const row& r : rows) EXPECT_EQ(zp::manager::option_file_text(r.n, *r.t), r.text) << r.n;
  EXPECT_EQ(zp::manager::option_file_name(1, zp::PPTP), "/tmp/config/pptp.1");
  EXPECT_EQ(zp::manager::option_file_name(2, zp::L2TP), "/tmp/config/l2tp.2");

  // Debian's pppd parses each (ip-up is its ip-up-script): no option it
  // does not know; it stops later, for want of a device.
  if (::access("/usr/sbin/pppd", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/pppd";
  // With multiline, ^ matches at the start of every line; ip-up stands near the end of the text
  // and would otherwise not be found. The exact texts were compared before this, so a machine
  // without pppd still checks them.
  for (const row& r : rows) {
    std::string text = std::regex_replace(r.text, std::regex("^ip-up ", std::regex::multiline), "ip-up-script ");
    root.write("/work/options", text);
    // Input comes from /dev/null because pppd would take a terminal there as its device. Its
    // complaint about the missing device comes after the options are parsed, so together the two
    // checks show that the file was read through.
    const std::string out = shell("/usr/sbin/pppd file '" + root("/work/options") + "' dryrun </dev/null 2>&1");
    EXPECT_EQ(out.find("unrecognized option"), std::string::npos) << out;
    EXPECT_NE(out.find("no device specified"), std::string::npos) << out;
  }
}

TEST_F(PptpL2tp, IpUpScriptWritesOnlyTheNameServersGiven) {
  const std::string script = zp::manager::ip_up_script_text();
  root.write("/tmp/pptp-up", script);
  // sh -n parses the script without running it. Any complaint would join the output, so exactly
  // "0\n" means no message and a zero status.
  EXPECT_EQ(shell("sh -n '" + root("/tmp/pptp-up") + "' 2>&1; echo $?"), "0\n");
  root.write("/etc/ip-up", "echo ran-ip-up >> " + root("/tmp/ip-up.log") + "\n");
  struct row {
    const char* env;
    const char* resolv;
  } rows[] = {
      {"DNS1=10.0.0.1 DNS2=10.0.0.2", "\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n"},
      {"DNS1=10.0.0.1", "\nnameserver 10.0.0.1\n"},
      {"", "\n"},
      {"DNS1= DNS2=", "\n"},
  };
  for (const row& r : rows) {
    // env -u drops name servers inherited from the environment of the test itself; the row's own
    // words come after and set only what it wants. A variable set but empty must act like one not
    // set. The first argument is the interface name, from which both files below take theirs.
    shell("env -u DNS1 -u DNS2 " + std::string(r.env) + " sh '" + root("/tmp/pptp-up") + "' ppp21 /dev/pts/0 0");
    // Compared whole after each run, so the file must be written anew each time: a line kept from
    // the row before would show here.
    EXPECT_EQ(root.read("/var/run/ppp21.resolv"), r.resolv) << r.env;
    EXPECT_EQ(root.read("/tmp/ifev.ppp21"), "1\n");
  }
  // And then the unit's own ip-up, every time.
  EXPECT_EQ(root.read("/tmp/ip-up.log"), "ran-ip-up\nran-ip-up\nran-ip-up\nran-ip-up\n");
}

TEST_F(PptpL2tp, L2tpdConfigurationSections) {
  zp::tunnel_settings t[3];
  for (int n = 0; n < 3; ++n) {
    t[n].valid = t[n].enabled = true;
    t[n].type = zp::L2TP;
    t[n].host = "lns" + std::to_string(n) + ".example";
  }
  // Leaves two L2TP tunnels; the PPTP one must get no section although it is valid and enabled.
  t[2].type = zp::PPTP;
  const std::string lac0 = "[lac l2tp.0]\nlns=lns0.example\npppoptfile=/tmp/config/l2tp.0\n"
                           "redial=yes\nredial timeout=30\nautodial=yes\n";
  const std::string lac1 = "[lac l2tp.1]\nlns=lns1.example\npppoptfile=/tmp/config/l2tp.1\n"
                           "redial=yes\nredial timeout=30\nautodial=yes\n";
  // An address never set means no address to listen on, and the listen-addr line is left out.
  zlb::tcpip::address none;
  zlb::tcpip::address bind;
  ASSERT_TRUE(zif::parse_dotted("10.1.2.3", bind));
  EXPECT_EQ(zp::manager::l2tpd_conf_text(none, t), "[global]\n" + lac0 + lac1);
  EXPECT_EQ(zp::manager::l2tpd_conf_text(bind, t), "[global]\nlisten-addr=10.1.2.3\n" + lac0 + lac1);
  // Tunnel 0 is now disabled, tunnel 1 has an unsafe host and tunnel 2 is PPTP, each a different
  // reason to be passed over, so only the global section remains.
  t[0].enabled = false;
  t[1].host = "lns\nplugin=x";  // never a line of its own
  EXPECT_EQ(zp::manager::l2tpd_conf_text(none, t), "[global]\n");
}

TEST_F(PptpL2tp, PptpStartsOnFullChecksOnlyAndRestartsWhenGone) {
  stored_tunnel(0, zp::PPTP, "office", true, "CORP");
  m().update();
  // The update asked for a full check: the first call starts pptp.
  m().check();
  ASSERT_TRUE(started("pptp", 1));
  EXPECT_EQ(calls("pptp")[0], "pptp 192.0.2.10 file " + root("/tmp/config/pptp.0"));
  ASSERT_TRUE(running("/var/run/pptp.0.pid", true));
  // The option file and the secrets are for the owner alone; the script also needs the execute
  // bit, since pppd runs it.
  EXPECT_EQ(mode_of(root("/tmp/config/pptp.0")), 0600u);
  EXPECT_EQ(mode_of(root("/tmp/pptp-up")), 0700u);
  EXPECT_EQ(mode_of(root("/etc/config/chap-secrets")), 0600u);
  // The fields are client, server, secret and addresses. The server is the tunnel's host, the same
  // text as remotename in the option file, which is how pppd finds this line.
  EXPECT_NE(root.read("/etc/config/chap-secrets").find("\"CORP\\\\user0\" \"192.0.2.10\" \"secret;0\" *"),
            std::string::npos)
      << root.read("/etc/config/chap-secrets");
  // The same secrets serve whether the server asks for PAP or CHAP.
  EXPECT_EQ(root.read("/etc/config/pap-secrets"), root.read("/etc/config/chap-secrets"));

  // Gone: three light checks leave it; the fourth starts it again.
  zt::qnv::kill_process_by_pid_file("/var/run/pptp.0.pid", true);
  // Waits until the process is really gone; otherwise a full check could still find it running and
  // start nothing.
  ASSERT_TRUE(running("/var/run/pptp.0.pid", false));
  for (int i = 0; i < 3; ++i) m().check();
  EXPECT_EQ(calls("pptp").size(), 1u);
  m().check();
  EXPECT_TRUE(started("pptp", 2));
  // A running pptp is left alone by the next full check.
  ASSERT_TRUE(running("/var/run/pptp.0.pid", true));
  // Four calls are three light checks and one full one, so the running process does meet a full
  // check here.
  for (int i = 0; i < 4; ++i) m().check();
  EXPECT_EQ(calls("pptp").size(), 2u);

  // A stop goes through the restart request: the process goes at once.
  m().control(0, "ALL");
  EXPECT_FALSE(m().tunnel(0).enabled);
  // The last call was a full check, so this one would have been light: the stop itself has to
  // bring the full check forward.
  m().check();
  EXPECT_TRUE(running("/var/run/pptp.0.pid", false));
  EXPECT_EQ(calls("pptp").size(), 2u);
  // A label that no tunnel has changes nothing.
  m().control(1, "nobody");
  EXPECT_FALSE(m().tunnel(0).enabled);
  m().control(1, "office");
  EXPECT_TRUE(m().tunnel(0).enabled);
  m().check();
  EXPECT_TRUE(started("pptp", 3));
}

// The pages' "delete" and a disable without "restart" used to leave pptp
// (and its pppd) running until the unit restarted.
TEST_F(PptpL2tp, ADeletedOrDisabledPptpTunnelStopsAtTheNextFullCheck) {
  struct {
    const char* what;
    void (*change)(zp::tunnel_config&);
  } const cases[] = {
      {"deleted", [](zp::tunnel_config& t) { t.valid = false; }},
      {"disabled", [](zp::tunnel_config& t) { t.enabled = false; }},
      {"made an L2TP tunnel", [](zp::tunnel_config& t) { t.type = zp::L2TP; }},
  };
  // The recorded calls are not cleared between the cases, so the expected total grows by two in
  // each.
  std::size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stored_tunnel(0, zp::PPTP, "office");
    stored_tunnel(1, zp::PPTP, "depot");
    // Also undoes the change made by the case before, since the tunnel is read again from its
    // fresh records.
    m().update();
    m().check();
    starts += 2;
    ASSERT_TRUE(started("pptp", starts));
    ASSERT_TRUE(running("/var/run/pptp.0.pid", true));
    ASSERT_TRUE(running("/var/run/pptp.1.pid", true));
    {
      // Changes the settings the way the pages do, under the lock. The scope ends before check,
      // which takes the lock itself to copy the settings.
      zlb::os::mutex_guard g(m().lock());
      c.change(m().tunnel(0));
    }
    // The check before was a full one; without this request the next three would only follow the
    // links.
    m().request_full_check();
    m().check();
    EXPECT_TRUE(running("/var/run/pptp.0.pid", false));
    EXPECT_TRUE(running("/var/run/pptp.1.pid", true)) << "the other tunnel runs on";
    EXPECT_EQ(calls("pptp").size(), starts) << "and is not started again";
    // The untouched tunnel is stopped by hand, or the next case would find it running and see one
    // start instead of two.
    zt::qnv::kill_process_by_pid_file("/var/run/pptp.1.pid", true);
    // The case that turns tunnel 0 into L2TP makes the full check start l2tpd, which must not run
    // on.
    zt::qnv::kill_process(zp::manager::L2TPD_PROGRAM, true);
    ASSERT_TRUE(running("/var/run/pptp.1.pid", false));
  }
}

// l2tpd reads its tunnels at its start: one of two L2TP tunnels deleted is
// dropped from its file and l2tpd starts again without it.
TEST_F(PptpL2tp, ADeletedL2tpTunnelLeavesTheDaemonsFile) {
  stored_tunnel(0, zp::L2TP, "one");
  stored_tunnel(2, zp::L2TP, "two");
  m().update();
  m().check();
  ASSERT_TRUE(started("l2tpd", 1));
  ASSERT_TRUE(l2tpd_running(true));
  {
    zlb::os::mutex_guard g(m().lock());
    m().tunnel(0).valid = false;
  }
  m().request_full_check();
  m().check();
  EXPECT_TRUE(started("l2tpd", 2));
  // Read only after the second start is recorded, so this is the file the new daemon was given.
  const std::string conf = root.read("/tmp/config/l2tpd.conf");
  EXPECT_EQ(conf.find("[lac l2tp.0]"), std::string::npos) << conf;
  EXPECT_NE(conf.find("[lac l2tp.2]"), std::string::npos) << conf;
  // Nothing changed since: left alone.
  m().request_full_check();
  m().check();
  EXPECT_EQ(calls("l2tpd").size(), 2u);
}

TEST_F(PptpL2tp, UnsafeSettingsWriteNothingAndStartNothing) {
  stored_tunnel(0, zp::PPTP, "office");
  set("pptp-conf-user-pass-0", "u=bob\nplugin evil.so;p=x");
  stored_tunnel(1, zp::L2TP, "lab");
  set("pptp-conf-host-dom-1", "h=lns 'x';d=");
  m().update();
  m().check();
  // Tunnel 0 fails on its user, which holds a line break, and tunnel 1 on its host, which holds a
  // blank and quotes.
  EXPECT_TRUE(calls("pptp").empty());
  EXPECT_FALSE(fs::exists(root("/tmp/config/pptp.0")));
  EXPECT_FALSE(fs::exists(root("/tmp/config/l2tp.1")));
  // The daemon's file is still written, but without a section for the rejected tunnel.
  EXPECT_EQ(root.read("/tmp/config/l2tpd.conf"), "[global]\n");
}

TEST_F(PptpL2tp, L2tpdCarriesEveryL2tpTunnelAndStopsWithTheLast) {
  stored_tunnel(0, zp::L2TP, "one");
  stored_tunnel(2, zp::L2TP, "two");
  m().update();
  m().check();
  ASSERT_TRUE(started("l2tpd", 1));
  EXPECT_EQ(calls("l2tpd")[0], "l2tpd -c " + root("/tmp/config/l2tpd.conf") + " -D");
  ASSERT_TRUE(l2tpd_running(true));
  const std::string conf = root.read("/tmp/config/l2tpd.conf");
  EXPECT_NE(conf.find("[lac l2tp.0]\nlns=192.0.2.10\n"), std::string::npos) << conf;
  EXPECT_LT(conf.find("[lac l2tp.0]"), conf.find("[lac l2tp.2]"));
  EXPECT_EQ(mode_of(root("/tmp/config/l2tpd.conf")), 0600u);
  // The option file on disk is the text option_file_text gives for the current settings, so the
  // byte-for-byte test covers it too.
  EXPECT_EQ(root.read("/tmp/config/l2tp.2"), zp::manager::option_file_text(2, m().tunnel(2).settings()));
  // Running and nothing changed: left alone.
  m().request_full_check();
  m().check();
  EXPECT_EQ(calls("l2tpd").size(), 1u);
  // Disabling the last one stops the daemon this manager started.
  {
    zlb::os::mutex_guard g(m().lock());
    m().tunnel(0).enabled = false;
    m().tunnel(2).enabled = false;
  }
  m().request_full_check();
  m().check();
  EXPECT_TRUE(l2tpd_running(false));
}

TEST_F(PptpL2tp, UpStatesErroredAndStatusTexts) {
  stored_tunnel(0, zp::PPTP, "a");
  stored_tunnel(1, zp::PPTP, "b");
  // Disabled, so it must appear in neither the status texts nor the result of errored.
  stored_tunnel(2, zp::PPTP, "c", false);
  // Settings only: nothing runs in this test.
  fs::remove(root("/bin/pptp"));
  m().update();
  // A state, not a count: 2 when an enabled tunnel is down, 1 when all enabled ones are up, 0 when
  // none is enabled. It is 2 here with two down and stays 2 below with one down.
  EXPECT_EQ(m().errored(), 2);
  zif::data* r0 = a().interfaces.find_interface(static_cast<zif::interfaces>(20));
  // The test plays pppd's part: address and name server file are put in place before the link is
  // marked up, so the check that sees the link finds them ready.
  ASSERT_TRUE(zif::parse_dotted("10.9.8.7", r0->current_address));
  root.write("/var/run/ppp20.resolv", "nameserver 10.0.0.53\n");
  r0->link_up.store(1);
  m().check();
  EXPECT_TRUE(m().tunnel(0).up);
  EXPECT_FALSE(m().tunnel(1).up);
  // The name server comes from the file the ip-up script writes for that device.
  EXPECT_EQ(r0->dns_servers[0].get_address_str(), "10.0.0.53");
  // Tunnel 0 up, tunnel 1 enabled but down.
  EXPECT_EQ(m().errored(), 2);

  struct row {
    std::string before;
    bool multiline;
    std::string after;
  } rows[] = {
      {"", false, "PPTP: a:Up,b:Down"},
      {"SSL:Up", false, "SSL:Up, PPTP: a:Up,b:Down"},
      {"", true, "a: Up\nb: Down\n"},
  };
  for (const row& r : rows) {
    // The text is appended to what other services wrote. On one line a comma joins it to earlier
    // text, if there is any; the multiline form has neither comma nor "PPTP:" prefix.
    std::string out = r.before;
    m().status_as_string(out, r.multiline);
    EXPECT_EQ(out, r.after);
  }
  std::ostringstream log;
  m().status_logging(log);
  // The match covers the whole log, so it also shows that the disabled tunnel has no line. A
  // tunnel that is down gives no address or uptime.
  EXPECT_TRUE(std::regex_match(log.str(), std::regex("STATUS: PPTP: a: state up, IP 10\\.9\\.8\\.7, uptime \\d+\n"
                                                     "STATUS: PPTP: b: state down\n")))
      << log.str();

  a().interfaces.find_interface(static_cast<zif::interfaces>(21))->link_up.store(1);
  // A light check, which is enough to follow a link up, as the next one is to follow it down.
  m().check();
  EXPECT_EQ(m().errored(), 1);
  r0->link_up.store(0);
  m().check();
  EXPECT_FALSE(m().tunnel(0).up);
  m().control(0, "ALL");
  EXPECT_EQ(m().errored(), 0);
}

}  // namespace
