// The SSL VPN: its records in and out, the settings check, openvpn's files
// against golden files (hostile texts included), and the supervision's
// passes over a scripted management connection on the simulated clock.
#include "monitor/vpn/ssl-vpn-test-support.h"

using namespace ssl_vpn_testing;

namespace {

// Drives the manager from a single test thread: settings go in through the store or the data
// object, and results are read from the store, the written files, the record of commands or the
// client state. Passes are called by hand against a scripted link, whose empty queue reads as a
// time-out, so a query ends at once and time moves where a test advances the clock. The last test
// is the exception and lets the manager run its own thread. Steps within a test build on each
// other, since they share one manager, so their order matters.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZT_TESTDATA_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}


// ---------------------------------------------------------------- records

TEST_F(SslVpn, NewRecordSavesEveryFieldInItsOrder) {
  // Nothing was loaded or set before this save, so the strings below are the defaults. They also
  // fix the letters and their order, which records already stored rely on.
  m->finalise();
  EXPECT_EQ(value("vpn-conf"),
            "e=0;n=0;m=1;p=0;x=0;l=1;v=0;i=30;o=120;c=0;a=2;b=1500;g=0;h=3600;y=0;z=0;q=0.0.0.0;r=0.0.0.0;f=0");
  EXPECT_EQ(value("vpn-rem-port-conf"), "a=1194;b=1194;");
  EXPECT_EQ(value("vpn-conf-user-auth"), "e=0;u=;p=");
  EXPECT_EQ(value("vpn-rem-addr-conf-0"), "");
  EXPECT_EQ(value("vpn-rem-addr-conf-1"), "");
  EXPECT_EQ(value("vpn-conf-comm-name"), "");
}

// The letter z has two meanings. Alone it is the key direction, with both q and r it is the static
// address flag, and a later f has the last word on the direction: z=1 followed by f=2 gives 2.
TEST_F(SslVpn, RecordsRoundTripWithTheirSpecialKeys) {
  struct Case {
    const char* what;
    const char* conf;
    const char* remote0;
    bool ns_cert;
    int key_direction;
    bool static_address;
  } cases[] = {
      {"no y, never used: a server certificate is asked for", "e=0;m=1", "", true, 0, false},
      {"no y, enabled: none asked", "e=1;m=1", "", false, 0, false},
      {"no y, a remote set: none asked", "e=0;m=1", "192.0.2.1", false, 0, false},
      {"y kept as stored", "e=0;y=0", "", false, 0, false},
      {"z without q and r is the key direction", "e=1;y=1;z=1", "", true, 1, false},
      {"a later f overrides z's key direction", "e=1;y=1;z=1;f=2", "", true, 2, false},
      {"z with both addresses is the static flag", "e=1;y=1;z=1;q=10.8.0.2;r=255.255.255.0;f=0", "", true, 0, true},
  };
  for (const Case& c : cases) {
    set("vpn-conf", c.conf);
    set("vpn-rem-addr-conf-0", c.remote0);
    // A letter absent from a record leaves its field as it was, so without this reset a case could
    // pass on the values of the one before.
    d().keyDirection = 0;
    d().useStaticAddress = false;
    m->update();
    EXPECT_EQ(d().remoteCertIsNSCertTypeServer, c.ns_cert) << c.what;
    EXPECT_EQ(d().keyDirection, c.key_direction) << c.what;
    EXPECT_EQ(d().useStaticAddress, c.static_address) << c.what;
  }
}

TEST_F(SslVpn, PasswordWithSemicolonsAndRaisedTimeoutSurviveASave) {
  d().userAuth = true;
  d().user = "operator";
  d().password = "p;w=1;x";
  // A time-out below twice the interval comes back as twice the interval: 120 against an interval
  // of 100 becomes 200.
  d().pingInterval = 100;
  d().pingTimeout = 120;
  d().useLoopback = true;
  m->finalise();
  // The password is the last item and runs to the end of the record, so the semicolons and the w=1
  // inside it need no escaping.
  EXPECT_EQ(value("vpn-conf-user-auth"), "e=1;u=operator;p=p;w=1;x");
  // The fields are changed first, so the values checked after update can have come from the store
  // alone.
  d().userAuth = false;
  d().user.clear();
  d().password.clear();
  d().pingTimeout = 0;
  m->update();
  EXPECT_TRUE(d().userAuth);
  EXPECT_EQ(d().user, "operator");
  EXPECT_EQ(d().password, "p;w=1;x");
  EXPECT_EQ(d().pingTimeout, 200);
  EXPECT_TRUE(d().useLoopback);
}

// Each record read and written back: every letter, and the texts the reader
// takes its own way (signs, blanks, numbers past an int, empty values,
// letters it does not know, addresses that are none).
TEST_F(SslVpn, EachRecordReadsAndWritesBackItsExactText) {
  // Each value differs from its default, so a letter lost on reading or writing would show.
  const std::string full =
      "e=1;n=1;m=2;p=1;x=1;l=2;v=1;i=10;o=40;c=1;a=3;b=1400;g=1300;h=600;y=1;z=1;q=10.8.0.2;r=255.255.255.0;f=1";
  // Numbers past 32 bits wrap: 4294967296 becomes 0, and 4294967297 becomes 1, which is then
  // raised to 14 as twice the interval of 7. Reading stops at the first character that is no
  // digit, so 1e3 is 1. Flags take any number other than zero as set and are written back as 1,
  // while an empty value or a bad address becomes zero.
  struct Case {
    const char* key;
    std::string stored;
    std::string written;
  } cases[] = {
      {"vpn-conf", full, full},
      {"vpn-conf",
       "e=-1;n=2;m=-1;p= 1;x=4294967296;l=99999999999999999999;v=0;i= 7;o=4294967297;c=;a=x;b=-1500;g=1e3;h=+60;"
       "y=-0;z=1;q=bad;r=;f=-2;w=9",
       "e=1;n=1;m=-1;p=1;x=0;l=-1;v=0;i=7;o=14;c=0;a=0;b=-1500;g=1;h=60;y=0;z=1;q=0.0.0.0;r=0.0.0.0;f=-2"},
      {"vpn-conf", "e=0;m=1;z=3;f=1",
       "e=0;n=0;m=1;p=1;x=1;l=2;v=1;i=10;o=40;c=1;a=3;b=1400;g=1300;h=600;y=1;z=1;q=10.8.0.2;r=255.255.255.0;f=1"},
      {"vpn-rem-port-conf", "a=443;b=1195;", "a=443;b=1195;"},
      {"vpn-rem-port-conf", "a=-1;b= 8;c=5", "a=-1;b=8;"},
      {"vpn-rem-port-conf", "a=4294967296;b=", "a=0;b=0;"},
      {"vpn-conf-user-auth", "e=1;u=bob;p=a;b=c", "e=1;u=bob;p=a;b=c"},
      {"vpn-conf-user-auth", "e=4294967296;u=;p=", "e=0;u=;p="},
      {"vpn-conf-user-auth", "x=1;e= 2;u= me", "e=1;u= me;p=p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + (": " + c.stored));
    set("vpn-conf", full);
    set("vpn-rem-port-conf", "a=1;b=2;");
    set("vpn-conf-user-auth", "e=0;u=u;p=p");
    // Known values are loaded before the case, so letters the case leaves out show as kept. The
    // short record e=0;m=1;z=3;f=1 still writes p=1 and b=1400 from the full one.
    m->update();
    set(c.key, c.stored);
    m->update();
    m->finalise();
    EXPECT_EQ(value(c.key), c.written);
  }
}

// ---------------------------------------------------------------- the check

TEST_F(SslVpn, CheckNamesWhatIsMissing) {
  // No store at all.
  d().set_remote_host(0, "192.0.2.1");
  // Mode 0 is not a usable role. The check turns it into 1, the client, even though it goes on to
  // fail for want of a certificate.
  d().mode = 0;
  EXPECT_FALSE(d().validate_config(a().certificates));
  EXPECT_EQ(d().configError.load(), zv::ERROR_NO_CERTIFICATE);
  EXPECT_EQ(d().mode, 1);
  make_store();
  // The default store's name is written back.
  d().set_common_name("nobody");
  // No store is called nobody, so the check falls back to the one make_store imported, whose
  // certificate carries the name unit-client.
  EXPECT_TRUE(d().validate_config(a().certificates));
  EXPECT_TRUE(d().configValid.load());
  EXPECT_EQ(d().common_name(), "unit-client");
  d().userAuth = true;
  d().user = "u";
  // A user without a password is incomplete, and the earlier success must not leave configValid
  // set.
  EXPECT_FALSE(d().validate_config(a().certificates));
  EXPECT_EQ(d().configError.load(), zv::ERROR_NO_CREDENTIALS);
  EXPECT_FALSE(d().configValid.load());
  d().userAuth = false;
  d().set_remote_host(0, "");
  // A port alone does not make a remote: both hosts are empty here, so the check still fails.
  d().remotePort[1] = 443;
  EXPECT_FALSE(d().validate_config(a().certificates));
  EXPECT_EQ(d().configError.load(), zv::ERROR_NO_REMOTE);
  // A listening end needs no remote.
  d().mode = 2;
  EXPECT_TRUE(d().validate_config(a().certificates));
}

// ---------------------------------------------------------------- the files

TEST_F(SslVpn, ConfigurationFilesMatchTheirGoldenFiles) {
  // The store includes a TLS key, so the golden files cover the tls-auth line too.
  make_store(true);
  {
    // Only the second remote is set.
    d().set_remote_host(1, "192.0.2.10");
    d().remotePort[1] = 443;
    d().fragment = 1300;
    // A default address is not a usable one, so no local line is expected.
    ASSERT_TRUE(m->build_config_file(zlb::tcpip::address()));
    EXPECT_EQ(written(), golden("ssl-vpn-second-remote.conf"));
    EXPECT_EQ(mode_of(root(zv::manager::CONFIG_FILE)), 0600u);
  }
  {
    // A TCP client in tap mode with a static address, bound locally, with
    // credentials.
    d().set_remote_host(0, "vpn.example.net");
    // The blocks share one manager, so the second remote of the block above has to be emptied
    // here.
    d().set_remote_host(1, "");
    d().remotePort[0] = 1195;
    d().protocol = 1;
    d().layer = 0;
    d().useStaticAddress = true;
    d().staticAddress.set_address(0x0A080002UL);
    d().staticNetmask.set_address(0xFFFFFF00UL);
    d().persistTun = true;
    d().compression = 2;
    d().crypto = 5;
    // openvpn fragments only over UDP.
    d().fragment = 0;
    d().tunMtu = 0;
    d().renegSecs = 0;
    d().remoteCertIsNSCertTypeServer = true;
    // Direction 1 appears in the file as the word 0 after the key's path.
    d().keyDirection = 1;
    d().userAuth = true;
    d().user = "operator";
    // Blanks, semicolons and quotes are allowed in a password, since the whole line is its value.
    // A host is one word of a line and is refused with them.
    d().password = "p;w 'x\"";
    ASSERT_TRUE(m->build_config_file(zlb::tcpip::address(0xC0A80101UL, 0)));
    EXPECT_EQ(written(), golden("ssl-vpn-tcp-tap.conf"));
    EXPECT_EQ(root.read(zv::manager::PASSWORD_FILE), "operator\np;w 'x\"\n");
    EXPECT_EQ(mode_of(root(zv::manager::PASSWORD_FILE)), 0600u);
  }
  {
    // A TCP listening end: no client or remote lines; an unknown cipher
    // value is BF-CBC.
    zv::data& e = d();
    e.clear();
    e.useStaticAddress = false;
    e.mode = 2;
    e.protocol = 1;
    e.crypto = 7;
    // Direction 2 appears as the word 1. A listening end also gets tls-server and dh none after
    // its certificate lines.
    e.keyDirection = 2;
    ASSERT_TRUE(m->build_config_file(zlb::tcpip::address()));
    EXPECT_EQ(written(), golden("ssl-vpn-tcp-server.conf"));
  }
}

// Such texts are stopped twice, by the setters and again when the files are built, because values
// loaded from the store or assigned to a field do not pass through a setter.
TEST_F(SslVpn, TextsThatCouldAddADirectiveAreRefused) {
  make_store();
  for (const char* host : {"evil\nup /bin/sh", "two words", "quote'd", "dq\"", "tab\there", "back\\slash"})
    EXPECT_FALSE(d().set_remote_host(0, host)) << host;
  EXPECT_FALSE(d().set_credentials("user", "pass\nplugin x"));
  EXPECT_FALSE(d().set_common_name("cn\r"));
  // At write too: a record loaded from the store, a field set directly.
  set("vpn-rem-addr-conf-0", "192.0.2.1\nscript-security 2");
  // No update is called in between: the remote host takes effect straight from the store.
  EXPECT_FALSE(m->build_config_file(zlb::tcpip::address()));
  EXPECT_EQ(d().configError.load(), zv::ERROR_NO_REMOTE);
  EXPECT_FALSE(fs::exists(root(zv::manager::CONFIG_FILE)));
  set("vpn-rem-addr-conf-0", "192.0.2.1");
  d().userAuth = true;
  d().user = "u";
  d().password = "p\nup /bin/sh";
  EXPECT_FALSE(m->build_config_file(zlb::tcpip::address()));
  EXPECT_EQ(d().configError.load(), zv::ERROR_NO_CREDENTIALS);
  // The texts are checked before either file is opened, so a refusal leaves neither behind.
  EXPECT_FALSE(fs::exists(root(zv::manager::CONFIG_FILE)));
  EXPECT_FALSE(fs::exists(root(zv::manager::PASSWORD_FILE)));
}

TEST_F(SslVpn, Tap0IsMadeOnceBridgedAndKeptWithPersistTun) {
  d().enabled.store(true);
  d().layer = 0;
  d().bridgeToLan = true;
  m->start();
  m->finalise();
  // Keeps the openvpn commands from everything the unit recorded, so the bridge's own commands do
  // not disturb the comparison.
  auto calls = [&] {
    std::string out;
    std::istringstream in(records());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("openvpn ", 0) == 0) out += line + "\n";
    return out;
  };
  // start and finalise both asked for the device, yet one creation is recorded.
  EXPECT_EQ(calls(), "openvpn --mktun --dev tap0\n");
  // A result of 0 stands for no change, which is how the test learns the bridge's present
  // membership.
  EXPECT_EQ(s->bridge_to_lan("tap0", true), 0) << "tap0 is bridged already";
  // Switched off with persist-tun: kept, out of the bridge.
  d().enabled.store(false);
  d().persistTun = true;
  m->finalise();
  EXPECT_EQ(calls(), "openvpn --mktun --dev tap0\n");
  EXPECT_EQ(s->bridge_to_lan("tap0", false), 0) << "tap0 left the bridge";
  // Without it: removed.
  d().persistTun = false;
  // The device outlived the previous save, so it is still known as made and can now be removed.
  m->finalise();
  EXPECT_EQ(calls(), "openvpn --mktun --dev tap0\nopenvpn --rmtun --dev tap0\n");
}

// ---------------------------------------------------------------- supervision

TEST_F(SslVpn, StateLinesGiveTheClientState) {
  struct Case {
    const char* line;
    int state;
  } cases[] = {
      {"1700000000,CONNECTING,,,", zv::STATE_CONNECTING}, {"1700000000,WAIT,,,", zv::STATE_WAIT},
      {"1700000000,AUTH,,,", zv::STATE_AUTH},             {"1700000000,GET_CONFIG,,,", zv::STATE_GET_CONFIG},
      {"1700000000,ASSIGN_IP,,10.8.0.6,", zv::STATE_ASSIGN_IP},
      {"1700000000,ADD_ROUTES,,,", zv::STATE_ADD_ROUTES},
      {"1700000000,RECONNECTING,ping-restart,,", zv::STATE_RECONNECTING},
      {"1700000000,EXITING,SIGTERM,,", zv::STATE_EXITING},
      {"1700000000,TCP_CONNECT,,,", zv::STATE_CONNECTING},
      // Nothing changes for these.
      {"END", zv::STATE_CONNECTING},
      {">INFO:OpenVPN Management Interface", zv::STATE_CONNECTING},
      {"1700000000,CONNECTED", zv::STATE_CONNECTING},
  };
  for (const Case& c : cases) {
    // Each case starts from the same state, so a line that is ignored shows as CONNECTING rather
    // than as the result of the case before.
    d().clientState.store(zv::STATE_CONNECTING);
    m->state_line(c.line);
    EXPECT_EQ(d().clientState.load(), c.state) << c.line;
  }
  m->state_line("1700000000,CONNECTED,SUCCESS,10.8.0.6,192.0.2.1");
  EXPECT_EQ(d().clientState.load(), zv::STATE_CONNECTED);
  const unsigned long since = d().connectedSince.load();
  EXPECT_EQ(since, zlb::os::uptime());
  // With 30 s gone by, a start time taken again at the second line would differ from the first.
  owned_clock().advance(std::chrono::seconds(30));
  m->state_line("1700000030,CONNECTED,SUCCESS,10.8.0.6,192.0.2.1");
  EXPECT_EQ(d().connectedSince.load(), since) << "a second line keeps the count";
}

TEST_F(SslVpn, ManagementQueryAsksStateOnlyInClientMode) {
  // A reply split over reads, ended by the receive time-out.
  script->replies = {"1700000000,CONN", "ECTED,SUCCESS,10.8.0.6,\r\nEND\r\n"};
  // The first read ends in the middle of a word and gives no line. The second completes CONNECTED,
  // and the third finds the queue empty, which is the time-out that makes the result true.
  EXPECT_TRUE(m->management_query());
  EXPECT_EQ(d().clientState.load(), zv::STATE_CONNECTED);
  // Silence is no failure: the connection stays open, and in mode 1 the next question is "state"
  // again.
  EXPECT_TRUE(m->management_query());
  EXPECT_TRUE(m->management_query());
  EXPECT_EQ(script->sent, (std::vector<std::string>{"state\n", "state\n", "state\n"}));
  // A listening end alternates, and its client list changes nothing.
  d().mode = 2;
  script->sent.clear();
  // The time-out in the script parts the first reply from the second. The client list holds a row
  // that looks like a WAIT state, which would change the state if it were parsed in that phase.
  script->replies = {"1700000000,CONNECTED,SUCCESS,,\r\n", "<timeout>",
                     "TITLE,x\r\nHEADER,CLIENT_LIST,Common Name\r\n1700000000,WAIT,,,\r\nEND\r\n"};
  EXPECT_TRUE(m->management_query());
  EXPECT_TRUE(m->management_query());
  EXPECT_TRUE(m->management_query());
  EXPECT_EQ(script->sent, (std::vector<std::string>{"state\n", "status 2\n", "state\n"}));
  EXPECT_EQ(d().clientState.load(), zv::STATE_CONNECTED);
  // A closed connection is reopened on a later pass, the state kept.
  script->replies = {"<closed>"};
  // This query sends "status 2" and reads the close. That ends the exchange without a time-out, so
  // the result is false and the supervision would pause.
  EXPECT_FALSE(m->management_query());
  EXPECT_FALSE(script->is_open());
  const int opens = script->opens;
  EXPECT_TRUE(m->management_query());
  EXPECT_EQ(script->opens, opens + 1);
  // Reopening put the phase back to 0, and the finished "state" exchange then moved it on to 1.
  EXPECT_EQ(m->query_phase(), 1);
  EXPECT_EQ(d().clientState.load(), zv::STATE_CONNECTED);
}

TEST_F(SslVpn, ControlErroredAndStatusTexts) {
  struct Case {
    int command;
    const char* target;
    bool enabled;
    bool restart;
  } cases[] = {
      {2, "ALL", true, true}, {0, "GRE", true, false}, {0, "SSL", false, false},
      {1, "SSL", true, false}, {2, "IPSEC", false, false},
  };
  // The cases run in order on one manager: the GRE case expects enabled to be true because the
  // case before it switched it on.
  for (const Case& c : cases) {
    // The IPSEC case begins disabled, so a command wrongly accepted for that target would show as
    // enabled.
    d().enabled.store(c.command == 2 && std::string(c.target) == "IPSEC" ? false : d().enabled.load());
    d().restartRequested.store(false);
    m->control(c.command, c.target);
    EXPECT_EQ(d().enabled.load(), c.enabled) << c.command << " " << c.target;
    EXPECT_EQ(d().restartRequested.load(), c.restart) << c.command << " " << c.target;
  }
  d().enabled.store(true);
  EXPECT_EQ(m->errored(), 0u) << "not started";
  m->start();
  // Of the twelve values, 0 is disabled and 9 is connected. The others, among them invalid
  // settings, count as errors.
  for (int state = 0; state <= 11; ++state) {
    d().clientState.store(state);
    EXPECT_EQ(m->errored(), state == 0 ? 0u : state == 9 ? 1u : 2u) << state;
  }
  {
    // The address is 10.8.0.6. The lock is the one interface_address takes, and it must be
    // released before the status calls below.
    zlb::os::mutex_guard g(a().interfaces.get_lock());
    a().interfaces.find_interface(zif::IFACE_SSL_VPN)->current_address.set_address(0x0A080006UL);
  }
  d().clientState.store(zv::STATE_CONNECTED);
  // Text already present makes the compact form add its comma. The multi-line form below starts
  // from an empty string.
  std::string text = "LAN:Up";
  m->status_as_string(text, false);
  EXPECT_EQ(text, "LAN:Up, SSL VPN:Up (10.8.0.6)");
  text.clear();
  d().clientState.store(zv::STATE_CONNECTING);
  m->status_as_string(text, true);
  EXPECT_EQ(text, "SSL VPN: Down\n");
  std::ostringstream log;
  d().clientState.store(zv::STATE_CONNECTED);
  d().connectedSince.store(zlb::os::uptime());
  // The uptime is the clock's distance from connectedSince, so these 42 s are the number printed.
  owned_clock().advance(std::chrono::seconds(42));
  m->status_logging(log);
  EXPECT_EQ(log.str(), "STATUS: SSL VPN: state up, IP 10.8.0.6, uptime 42\n");
  d().enabled.store(false);
  text.clear();
  m->status_as_string(text, false);
  EXPECT_EQ(text, "");
}

TEST_F(SslVpn, PassesStartRestartAndTimeOutTheProgram) {
  make_store();
  d().set_remote_host(0, "192.0.2.1");
  d().enabled.store(true);
  m->start();
  // Started from a freshly written file.
  EXPECT_TRUE(m->inner_pass());
  EXPECT_EQ(d().clientState.load(), zv::STATE_STARTED);
  // The program is started in the background, so the test waits until it is visible. Otherwise the
  // next pass could find none and start another.
  ASSERT_TRUE(program_running(true));
  EXPECT_NE(records().find("openvpn " + root("/tmp/config/vpn-conf")), std::string::npos) << records();
  script->replies = {"1700000000,CONNECTED,SUCCESS,10.8.0.6,\r\nEND\r\n"};
  EXPECT_FALSE(m->inner_pass()) << "the time-out was the pause";
  EXPECT_EQ(d().clientState.load(), zv::STATE_CONNECTED);
  // A restart passes through 10 and 1 back to 9.
  m->control(2, "SSL");
  EXPECT_TRUE(m->inner_pass());
  // The pass sets RECONNECTING after the stop and goes on to the start, so STARTED is what remains
  // to be seen afterwards.
  EXPECT_EQ(d().clientState.load(), zv::STATE_STARTED);
  EXPECT_NE(records().find("openvpn"), std::string::npos);
  ASSERT_TRUE(program_running(true));
  script->replies = {"1700000000,RECONNECTING,,,\r\n"};
  m->inner_pass();
  EXPECT_EQ(d().clientState.load(), zv::STATE_RECONNECTING);
  script->replies = {"1700000000,CONNECTED,SUCCESS,10.8.0.6,\r\n"};
  m->inner_pass();
  EXPECT_EQ(d().clientState.load(), zv::STATE_CONNECTED);
  // No connection within 900 s: stopped, then started again.
  script->replies = {"1700000000,TCP_CONNECT,,,\r\n"};
  // The pass enters as connected and clears the timer, and only then does the reply take the state
  // back to CONNECTING.
  m->inner_pass();
  EXPECT_EQ(d().clientState.load(), zv::STATE_CONNECTING);
  // This pass starts the timer. Without it the timer would still be zero after the clock moves,
  // and the next pass would begin the wait instead of ending it.
  m->inner_pass();
  // The limit is exceeded at more than 900 s, so 901 is the first whole second that restarts.
  owned_clock().advance(std::chrono::seconds(901));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(m->inner_pass());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("SSL VPN: timeout waiting for VPN to connect, restarting."), std::string::npos) << out;
  ASSERT_TRUE(program_running(false));
  // The time-out pass ends after the stop, so the start takes a pass of its own.
  EXPECT_TRUE(m->inner_pass());
  EXPECT_EQ(d().clientState.load(), zv::STATE_STARTED);
  ASSERT_TRUE(program_running(true));
  // Disabled: stopped, state 0; an invalid configuration is state 2.
  m->control(0, "SSL");
  EXPECT_TRUE(m->inner_pass());
  EXPECT_EQ(d().clientState.load(), zv::STATE_DISABLED);
  ASSERT_TRUE(program_running(false));
  m->control(1, "SSL");
  // With no remote the client settings fail their check, and the pass returns before it starts
  // anything.
  d().set_remote_host(0, "");
  EXPECT_TRUE(m->inner_pass());
  EXPECT_EQ(d().clientState.load(), zv::STATE_CONFIG_INVALID);
  EXPECT_TRUE(program_running(false));
}

TEST_F(SslVpn, ThreadIdlesUntilStartedAndEndsWithItsManager) {
  make_store();
  d().set_remote_host(0, "192.0.2.1");
  // The fixture's manager goes first, so that two managers are not supervising the same program
  // and registering the same interface.
  m.reset();
  // The manager's own thread makes the passes here: its pauses move the clock.
  zt::platform::use_clock(&quick_clock());
  // Capturing begins before the thread exists and ends after the destructor, so the thread's
  // closing line falls within it.
  testing::internal::CaptureStdout();
  {
    zv::manager threaded(a(), true);
    // The watch is the thread's.
    EXPECT_TRUE(program_running(false));
    threaded.start();
    // The commands come from the test's thread while the supervision runs, so they may meet it in
    // a pause or in a pass. The checks therefore rest on how the thread ends, not on a state in
    // between.
    threaded.control(1, "ALL");
    threaded.control(2, "SSL");
    EXPECT_TRUE(threaded.started());
    // The destructor waits for the thread on the host's clock.
    zt::platform::use_clock(nullptr);
  }
  zt::platform::use_clock(&owned_clock());
  const std::string out = testing::internal::GetCapturedStdout();
  // manager_loop prints this as its last act, which shows that the thread left its loops by
  // itself. UHE would mean an exception had ended them.
  EXPECT_NE(out.find("zt::alvr::vpn::manager: finished"), std::string::npos) << out;
  EXPECT_EQ(out.find("UHE"), std::string::npos) << out;
}

}  // namespace
