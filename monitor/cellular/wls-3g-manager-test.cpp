// The cellular manager inside a service on a BL-2W with module 10: its
// record, the band groups, module requests and restarts, the detach
// exchanges against a module double, the LED, the events, SIM choice and
// operating modes, all on a simulated clock that moves with every sleep.
#include "monitor/cellular/wls-3g-manager.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "hardware/hardware-test-support.h"
#include "hardware/product-codes.h"
#include "monitor/cellular/wls-3g-test-support.h"
#include "monitor/service-test-support.h"
#include "zlb/configs/lookup.h"
#include "zlb/os/time.h"
#include "zlb/serial/testing/modem-line.h"

namespace zt::qnv::wls_3g {

// The status thread's steps, driven by the tests in its place.
class manager_test_access {
 public:
  static void use_board(manager& m, zthw::Modems::QNV* board) {
    m.board_ = board;
    m.settings.sim_count = manager::GetSimCount(board);
    m.settings.sims.clear();
    for (unsigned i = 0; i < m.settings.sim_count; ++i) {
      m.settings.sims.push_back(std::make_unique<SimManager>());
      m.settings.sims.back()->Init(m.settings.debug, m.arena_.store, i);
    }
  }
  static data& settings(manager& m) { return m.settings; }
  // The settings as a fresh manager has them.
  static void reset(manager& m) {
    data& d = m.settings;
    d.debug = false;
    d.operating_mode = WlsCommon::packet_data;
    d.band_mask = 0xf0f;
    d.band_group = 0;
    d.diagnostic_bridge = false;
    d.primary_sim = d.current_sim = 0;
    d.sim_redundancy = false;
    d.primary_hold_minutes = 0;
    m.sms.set_default_policy(false);
  }
  static void read(manager& m) { m.read_params(); }
  static void write(manager& m) { m.write_params(); }
  static bool handle_restart(manager& m, bool on) { return m.handle_restart(on); }
  static void perform_start(manager& m, bool fresh) { m.perform_start(fresh); }
  static void prepare_shutdown(manager& m) { m.wireless_module_prepare_shutdown(); }
  static void set_application_port(manager& m, std::string const& p) { m.application_port = p; }
  static void set_started(manager& m, bool on) { m.started.store(on); }
  // Ends the manager's own status thread, so that the test alone drives it.
  static void end_status_thread(manager& m) {
    m.stopping_.store(true);
    m.stop_wake_.signal();
    for (int i = 0; i < 1000 && !zlb::os::thread_erased(m.status_thread, 0, 1); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m.stopping_.store(false);
  }
  static void set_module_off(manager& m, bool off) {
    zlb::os::mutex_guard g(m.status_mutex);
    m.module_off = off;
  }
  static void request(manager& m, int r) { m.module_request_.store(r); }
  static void disabled_mode(manager& m) {
    zlb::os::mutex_guard g(m.status_mutex);
    m.disabled_mode();
  }
  static int ppp_state(manager& m) { return m.ppp.state(); }
  // The CSD pipe on the serial controller's loop, without ports.
  static void csd_initialise(manager& m) { m.csd.initialise(0); }
  static int csd_phase(manager& m) { return m.csd.phase(); }
  static std::string const& modem_port(manager& m) { return m.modem_port; }
};

namespace {

namespace fs = std::filesystem;
namespace fc = zt::qnv::FactoryConfig;
using namespace std::chrono_literals;
using access = manager_test_access;
using testing::fake_board;
using testing::module_double;

// A launcher socket that takes the daemon's connection and never answers:
// the command runners' client then waits on it instead of sleeping on the
// test's clock between reconnects, so only the code under test moves time.
class quiet_launcher {
 public:
  explicit quiet_launcher(zt::platform::testing::temp_root& root) {
    fs::create_directories(root("/tmp"));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = root("/tmp/proc-skt");
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The client's pending reconnect wait ends on the clock: let it pass.
    zlb::os::delay(3000000);
    std::this_thread::sleep_for(50ms);
  }
  ~quiet_launcher() { ::close(fd_); }

 private:
  int fd_ = -1;
};

class Cellular : public zt::qnv::testing::unit_fixture {
 protected:
  Cellular() {
    zt::platform::factory_image image;
    image.set(fc::ITEM_PLATFORM, 2).set(fc::ITEM_PRODUCT_CODE, BELVIN_REV3_CODE_A);
    image.set(fc::ITEM_VARIANT, 3).set(fc::ITEM_MODULE_TYPE, 10).set(fc::ITEM_FEATURE_FLAGS, 0);
    image.write(root(zt::platform::FACTORY_DEVICE));
    // The reset switch (line 2) released.
    regs_ = std::make_unique<zthw::testing::register_file>(root, zthw::testing::bits({2}));
    s = std::make_unique<zt::qnv::service>("/web");
    m = s->get_arena().wls;
    // Only this thread's waits move the clock: the service's own threads
    // (the command runners' client retrying its connection) never do.
    zt::qnv::testing::owned_clock().own();
    zt::platform::use_clock(&zt::qnv::testing::owned_clock());
  }
  ~Cellular() override {
    // The service waits for its threads to end on the host's clock.
    zt::platform::use_clock(nullptr);
    s.reset();
  }

  // The manager on a product of the test's, with that many SIMs.
  fake_board& board(unsigned sims) {
    board_ = std::make_unique<fake_board>(sims);
    access::use_board(*m, board_.get());
    return *board_;
  }

  data& d() { return access::settings(*m); }

  // What the manager prints in between.
  void capture_begin() {
    captured_.str("");
    saved_ = std::cout.rdbuf(captured_.rdbuf());
  }
  std::string capture_take() {
    std::cout.rdbuf(saved_);
    return captured_.str();
  }

  void set_params(std::string const& value) {
    zlb::configs::GetElement(s->get_arena().store, "wls-3g-params")->set(value.c_str());
  }
  std::string params() { return zlb::configs::GetElement(s->get_arena().store, "wls-3g-params")->peek(); }
  // The settings record read into a fresh manager, its bands settled, and
  // written back.
  std::string read_back(const char* record) {
    access::reset(*m);
    board(2);
    set_params(record);
    capture_begin();
    access::read(*m);
    m->process_bands();
    access::write(*m);
    capture_take();
    return params();
  }

  std::unique_ptr<zthw::testing::register_file> regs_;
  std::unique_ptr<zt::qnv::service> s;
  manager* m = nullptr;
  std::unique_ptr<fake_board> board_;
  std::stringstream captured_;
  std::streambuf* saved_ = nullptr;
};

TEST_F(Cellular, IsBuiltForTheSupportedModulesOnly) {
  ASSERT_NE(m, nullptr);
  for (unsigned type : {0u, 1u, 3u, 4u, 6u, 8u, 9u}) EXPECT_FALSE(SupportsModule(fc::ModuleType(type))) << type;
  for (unsigned type : {5u, 7u, 10u}) EXPECT_TRUE(SupportsModule(fc::ModuleType(type))) << type;
  EXPECT_EQ(d().capabilities, 0x41u);
  EXPECT_EQ(d().band_groups_supported, 53u);
  EXPECT_EQ(d().module_bands, 0xf0fu);
  EXPECT_EQ(m->get_module_request(), shutdown_request);
  EXPECT_EQ(m->get_active_mode(), WlsCommon::disabled);
  EXPECT_EQ(d().rssi, 99);
  EXPECT_EQ(d().rssi_max, 30);
  EXPECT_STREQ(find_band_group(3)->name, "UMTS 850Mhz / GSM");
  EXPECT_EQ(find_band_group(6), nullptr);
}

TEST_F(Cellular, BandsFollowTheGroupAndTheModule) {
  struct row {
    unsigned type, item_42, group, mask;
    unsigned want_group, want_mask;
  };
  const row rows[] = {
      {7, 0, 1, 0xf0f, 0, 0xf0a},    // 850 not selectable, and type 7 lacks it
      {5, 0, 1, 0xf0f, 5, 0x001},    // 850 not selectable: the Custom group with it
      {10, 0, 1, 0xf0f, 5, 0x001},   // the done-when case: U850 only
      {10, 0, 5, 0x0f0, 0, 0xf0f},   // a custom mask sharing no band with the module
      {10, 0, 5, 0x103, 5, 0x103},   // a custom mask the module has
      {10, 0, 2, 0xf0f, 2, 0x00f},   // UMTS only
      {7, 0, 2, 0xf0f, 2, 0x00a},    // UMTS only, as far as type 7 has it
      {7, 0, 3, 0xf0f, 0, 0xf0a},    // not selectable, and type 7 lacks 850
      {10, 2, 0, 0xf0f, 0, 0x60a},   // restricted bands
      {10, 0, 9, 0xf0f, 0, 0xf0f},   // no such group
      {7, 2, 4, 0xf0f, 4, 0x600},    // GSM only on restricted type 7
  };
  for (row const& r : rows) {
    SCOPED_TRACE(::testing::Message() << "type " << r.type << " group " << r.group);
    s->get_arena().factory_config.item_42 = r.item_42;
    m->set_module_type(fc::ModuleType(r.type));
    d().band_group = r.group;
    d().band_mask = r.mask;
    m->process_bands();
    EXPECT_EQ(d().band_group, r.want_group);
    EXPECT_EQ(d().band_mask, r.want_mask);
    EXPECT_EQ(d().gsm_band_lock, r.item_42 == 2);
  }
}

TEST_F(Cellular, TheRecordIsReadInItsOrderAndWrittenInItsForm) {
  board(2);
  struct row {
    const char* record;
    const char* written;
  };
  const row rows[] = {
      // Everything read back as it was, but the PIN: that is the SIM's own.
      {"d=1;o=1;p=1;s=1234;a=1;x=3840;y=4;z=1;c=1;r=1;h=10", "d=1;o=1;p=1;s=;a=1;x=3840;y=4;z=1;c=1;r=1;h=10"},
      // The older band key wins over "y"; above 4 it means group 0.
      {"y=2;b=4", "d=0;o=0;p=0;s=;a=0;x=3840;y=4;z=0;c=0;r=0;h=0"},
      {"b=7;y=2", "d=0;o=0;p=0;s=;a=0;x=3855;y=0;z=0;c=0;r=0;h=0"},
      // An empty PIN clears the first SIM's, whatever "p" says.
      {"p=1;s=", "d=0;o=0;p=0;s=;a=0;x=3855;y=0;z=0;c=0;r=0;h=0"},
      // Ignored letters, an unknown key and a mode above 2 change nothing else.
      {"e=5;f=1;q=2;w=9;o=7;Z=1", "d=0;o=0;p=0;s=;a=0;x=3855;y=0;z=0;c=0;r=0;h=0"},
      // A primary SIM beyond the holders is the last one.
      {"c=5", "d=0;o=0;p=0;s=;a=0;x=3855;y=0;z=0;c=1;r=0;h=0"},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.record);
    access::reset(*m);
    board(2);
    set_params(r.record);
    capture_begin();
    access::read(*m);
    m->process_bands();
    access::write(*m);
    const std::string said = capture_take();
    EXPECT_EQ(params(), r.written);
    EXPECT_EQ(d().current_sim, d().primary_sim);
    EXPECT_EQ(said.find("1234"), std::string::npos) << "the PIN is never shown";
  }
}

TEST_F(Cellular, APinARecordCannotHoldIsRefusedAndNeverShown) {
  set_params("d=1;o=0;p=1;s=4321;a=0;x=3855;y=0;z=0;c=0;r=0;h=0");
  access::read(*m);
  d().sims[0]->Pin("12;o=2");
  capture_begin();
  m->finalise();
  const std::string said = capture_take();
  EXPECT_EQ(params(), "d=1;o=0;p=1;s=;a=0;x=3855;y=0;z=0;c=0;r=0;h=0");
  EXPECT_EQ(std::string(zlb::configs::GetElement(s->get_arena().store, "wls-3g-sim-0")->peek()).find("12;o=2"),
            std::string::npos);
  EXPECT_NE(said.find("not written"), std::string::npos) << said;
  EXPECT_EQ(said.find("12;o=2"), std::string::npos);
  EXPECT_EQ(said.find("4321"), std::string::npos);
}

// The PIN is a secret: kept once, in its SIM's record, never in the
// general settings; an older store that kept it there still reads, and is
// written in the new form; a refusal is kept beside the PIN.
TEST_F(Cellular, ThePinIsKeptInItsSimsRecordOnlyAndOlderRecordsStillRead) {
  board(2);
  auto sim_record = [&](unsigned n) {
    auto* e = zlb::configs::GetElement(s->get_arena().store, ("wls-3g-sim-" + std::to_string(n)).c_str());
    return std::string(e != nullptr && e->peek() != nullptr ? e->peek() : "");
  };
  auto set_sim_record = [&](unsigned n, char const* value) {
    zlb::configs::GetElement(s->get_arena().store, ("wls-3g-sim-" + std::to_string(n)).c_str())->set(value);
  };
  // An older store: the first SIM's PIN in "s" and no SIM record.
  set_params("d=0;o=0;p=1;s=4739;a=0;x=3855;y=0;z=0;c=0;r=0;h=0");
  set_sim_record(0, "");
  set_sim_record(1, "e=1;p=2468");
  m->update(false);
  EXPECT_EQ(d().sims[0]->pin(), "4739");
  EXPECT_TRUE(d().sims[0]->pin_enabled());
  EXPECT_FALSE(d().sims[0]->pin_refused());
  EXPECT_EQ(d().sims[1]->pin(), "2468");
  m->finalise();
  EXPECT_EQ(params(), "d=0;o=0;p=1;s=;a=0;x=3855;y=0;z=0;c=0;r=0;h=0");
  EXPECT_EQ(sim_record(0), "e=1;p=4739;r=0");
  EXPECT_EQ(sim_record(1), "e=1;p=2468;r=0");

  // Read back in the new form: the same PIN; a refusal survives the store.
  ASSERT_TRUE(d().sims[0]->MarkPinRefused());
  EXPECT_FALSE(d().sims[0]->MarkPinRefused());
  m->finalise();
  EXPECT_EQ(sim_record(0), "e=1;p=4739;r=1");
  d().sims[0]->ClearPin();
  m->update(false);
  EXPECT_EQ(d().sims[0]->pin(), "4739");
  EXPECT_TRUE(d().sims[0]->pin_refused());
  EXPECT_FALSE(d().sims[0]->PinValidAndEnterOnRequest());
  // A new PIN setting forgets the refusal.
  d().sims[0]->Pin("4739");
  EXPECT_FALSE(d().sims[0]->pin_refused());
  EXPECT_TRUE(d().sims[0]->PinValidAndEnterOnRequest());
}

// Numbers as the settings record has always taken them: read as a long and
// kept as an int, so that an over-long one wraps; a negative SIM, group or
// hold time is 0.
TEST_F(Cellular, TheRecordsOddValuesReadAsTheyAlwaysHave) {
  board(2);
  struct row {
    const char* record;
    const char* written;
  };
  const row rows[] = {
      {"a=4294967296;d=-1;r=4294967297;z= 1;c=-1;h=-5", "d=1;o=0;p=0;s=;a=0;x=3855;y=0;z=1;c=0;r=1;h=0"},
      {"a=-1;d=99999999999999999999;r=-99999999999999999999;z=;h=4294967306", "d=1;o=0;p=0;s=;a=1;x=3855;y=0;z=0;c=0;r=0;h=10"},
      {"o=4294967297;h= 7x;c=4294967297", "d=0;o=1;p=0;s=;a=0;x=3855;y=0;z=0;c=1;r=0;h=7"},
      {"o=-1;y=-2;b=-1", "d=0;o=0;p=0;s=;a=0;x=3855;y=0;z=0;c=0;r=0;h=0"},
      {"d=1;d=0;a=;x=", "d=0;o=0;p=0;s=;a=0;x=3855;y=0;z=0;c=0;r=0;h=0"},
  };
  for (row const& r : rows) EXPECT_EQ(read_back(r.record), r.written) << r.record;
  // A key of no form, unlike one of an older form, is a fault and said.
  for (const char* record : {"Z=1", "e=1;w=2", "a=1"}) {
    SCOPED_TRACE(record);
    set_params(record);
    capture_begin();
    access::read(*m);
    EXPECT_EQ(capture_take().find("ASSERT FAILED") != std::string::npos, record[0] == 'Z');
  }
}

// A SIM's record: the PIN as it stands, flags that are any number but 0;
// a record without "r" clears a refusal, one without "e" or "p" keeps them.
TEST_F(Cellular, ASimsRecordReadsBackInItsForm) {
  board(2);
  struct row {
    const char* record;
    const char* written;
  };
  const row rows[] = {
      {"e=1;p=1234;r=1", "e=1;p=1234;r=1"},
      {"e=-1;p= 12 ;r=4294967296", "e=1;p= 12 ;r=1"},
      {"e=;p=;r=", "e=0;p=;r=0"},
      {"e=99999999999999999999;p=9=9;r=-99999999999999999999;x=1", "e=1;p=9=9;r=1"},
      {"p=55", "e=1;p=55;r=0"},
      {"e=0", "e=0;p=55;r=0"},
  };
  SimManager& sim = *d().sims[1];
  auto* e = zlb::configs::GetElement(s->get_arena().store, "wls-3g-sim-1");
  ASSERT_NE(e, nullptr);
  for (row const& r : rows) {
    SCOPED_TRACE(r.record);
    sim.MarkPinRefused();
    e->set(r.record);
    sim.Update();
    ASSERT_TRUE(sim.Finalise());
    EXPECT_STREQ(e->peek(), r.written);
  }
}

// The events' record: the RSSI threshold taken as an int; the older form's
// output modes go to the generators with their targets, and the older keys
// go with the next write.
TEST_F(Cellular, TheEventsRecordAndItsOlderForm) {
  auto& store = s->get_arena().store;
  auto* config = zlb::configs::GetElement(store, "wls-3g-event-config");
  auto* targets = zlb::configs::GetElement(store, "wls-3g-event-config-tgt");
  ASSERT_NE(config, nullptr);
  ASSERT_NE(targets, nullptr);
  namespace ev = zt::qnv::events;
  config->set("a=1;b=4294967298;c=-1;d=3;r=4294967301");
  targets->set("a=1;b=1;c=1;d=0;l=1;m=4294967296;n=-1;o=1");
  for (int g = 0; g < 4; ++g) {
    d().events.generator(g)->set_event_output(ev::output_snmp, ev::fires_on_both);
    d().events.generator(g)->set_event_output(ev::output_dnp3, ev::fires_on_both);
  }
  d().events.update();
  EXPECT_EQ(d().events.rssi_threshold, 5);
  const ev::states snmp[] = {ev::fires_on_raise, ev::fires_on_clear, ev::fires_never, ev::fires_on_both};
  const ev::states dnp3[] = {ev::fires_on_raise, ev::fires_on_clear, ev::fires_never, ev::fires_on_both};
  for (int g = 0; g < 4; ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(d().events.generator(g)->get_event_output(ev::output_snmp), snmp[g]);
    EXPECT_EQ(d().events.generator(g)->get_event_output(ev::output_dnp3), dnp3[g]);
  }
  d().events.finalise();
  EXPECT_STREQ(config->peek(), "r=5");
  EXPECT_STREQ(targets->peek(), "");

  struct row {
    const char* record;
    const char* written;
  };
  const row rows[] = {{"r= -3;x=1", "r=-3"}, {"r=99999999999999999999", "r=-1"}, {"r=", "r=0"}, {"", "r=0"}};
  for (row const& r : rows) {
    SCOPED_TRACE(r.record);
    config->set(r.record);
    d().events.update();
    d().events.finalise();
    EXPECT_STREQ(config->peek(), r.written);
  }
}

TEST_F(Cellular, ModuleRequestsMoveAsTheTableSays) {
  board(1);
  // Start turns the initial shutdown into a restart unless disabled.
  EXPECT_EQ(m->get_module_request(), shutdown_request);
  m->set_operating_mode(WlsCommon::packet_data);  // already 0: nothing
  EXPECT_EQ(m->get_module_request(), shutdown_request);
  m->set_operating_mode(WlsCommon::circuit_switched);
  EXPECT_EQ(m->get_module_request(), restart_request);
  m->set_operating_mode(WlsCommon::disabled);
  EXPECT_EQ(m->get_module_request(), shutdown_request);
  m->restart_module(true);  // disabled: stays off, but counts
  EXPECT_EQ(m->get_module_request(), shutdown_request);
  EXPECT_EQ(m->get_consecutive_restarts(), 1);
  m->set_operating_mode(WlsCommon::packet_data);
  EXPECT_EQ(m->get_module_request(), restart_request);
  access::request(*m, no_request);
  m->restart_module(false);
  EXPECT_EQ(m->get_module_request(), restart_request);
  EXPECT_EQ(m->get_consecutive_restarts(), 1);
  m->shutdown_module(false);
  EXPECT_EQ(m->get_module_request(), shutdown_request);
}

TEST_F(Cellular, ARestartPowersTheModuleFindsItsPortsAndCountsTowardsTheReboot) {
  fake_board& b = board(1);
  module_double module(root, {{1, "Application"}, {2, "Modem"}, {3, "Diagnostic"}});
  access::request(*m, restart_request);
  capture_begin();
  EXPECT_TRUE(access::handle_restart(*m, false));
  std::string said = capture_take();
  EXPECT_NE(said.find("WLS-3G: restart RF module, total restarts 1, uptime "), std::string::npos) << said;
  EXPECT_EQ(b.taken(), (std::vector<std::string>{"power on"}));
  EXPECT_EQ(m->get_module_request(), no_request);
  EXPECT_EQ(access::modem_port(*m), "/dev/ttyUSB2");
  EXPECT_TRUE(m->module_healthy());
  EXPECT_GE(module.count("AT", 1), 1) << "the modem port was probed";
  EXPECT_FALSE(s->get_datastore().reboot_requested.load());

  // Ten counted restarts without a data link: the next start reboots at once.
  for (int i = 0; i < 10; ++i) m->restart_module(true);
  module.present(false);
  capture_begin();
  access::perform_start(*m, false);
  said = capture_take();
  EXPECT_TRUE(s->get_datastore().reboot_requested.load());
  EXPECT_EQ(s->get_datastore().reboot_delay.load(), 0u);
  EXPECT_NE(said.find("WLS-3G: multiple failures waiting for polling, rebooting."), std::string::npos);
  EXPECT_NE(said.find("WLS-3G: can't find HSO ports"), std::string::npos);
  EXPECT_NE(said.find("WLS-3G: RF module failed to come up immediately"), std::string::npos);
  EXPECT_NE(said.find("total restarts 2,"), std::string::npos);
  EXPECT_FALSE(m->module_healthy());
}

TEST_F(Cellular, TheDetachExchangesWaitForTheModuleWithinTheirLimits) {
  board(1);
  quiet_launcher launcher(root);
  module_double module(root, {{1, "Application"}});
  access::set_application_port(*m, "/dev/ttyUSB1");

  // Other threads' sleeps move the test's clock too: only lower bounds of
  // the time spent are certain.
  // Settled at once: one +CPAS, the detach and its check.
  access::prepare_shutdown(*m);
  EXPECT_EQ(module.count("AT+CPAS", 1), 1);
  EXPECT_EQ(module.count("AT+CFUN=0", 1), 1);
  EXPECT_EQ(module.count("AT+CFUN?", 1), 1);

  // Always busy (4): twelve asks 5 s apart, then the detach anyway.
  module_double busy(root, {{1, "Application"}});
  busy.cpas.store(4);
  long long start = testing::sim_ms();
  access::prepare_shutdown(*m);
  EXPECT_EQ(busy.count("AT+CPAS", 12), 12);
  EXPECT_EQ(busy.count("AT+CFUN=0", 1), 1);
  const long long spent = testing::sim_ms() - start;
  EXPECT_GE(spent, 12 * 5000);

  // Silent: the first ask fails, the detach waits 30 s, five checks of 1 s.
  module_double silent(root, {{1, "Application"}});
  silent.silent.store(true);
  start = testing::sim_ms();
  capture_begin();
  access::prepare_shutdown(*m);
  const std::string said = capture_take();
  EXPECT_EQ(silent.count("AT+CPAS", 1), 1);
  EXPECT_EQ(silent.count("AT+CFUN?", 5), 5);
  EXPECT_NE(said.find("WLS-3G: AT+CFUN=0 failed"), std::string::npos);
  EXPECT_NE(said.find("WLS-3G:AT+CFUN failed to complete"), std::string::npos);
  const long long quiet = testing::sim_ms() - start;
  EXPECT_GE(quiet, 10000 + 30000 + 5000);

  // No port: nothing is sent.
  access::set_application_port(*m, "/dev/ttyUSB7");
  capture_begin();
  access::prepare_shutdown(*m);
  EXPECT_NE(capture_take().find("WLS-3G: shutdown cannot open a socket"),
            std::string::npos);
}

TEST_F(Cellular, AShutdownWaiterWaitsForTheModuleToBeOffNotForASignal) {
  board(1);
  access::end_status_thread(*m);
  access::set_started(*m, true);
  access::set_module_off(*m, false);
  // The status thread powered the module off before anybody waited: the
  // waiter sees the state and returns at once.
  access::request(*m, shutdown_request);
  access::set_module_off(*m, true);
  long long start = testing::sim_ms();
  m->shutdown_module(true);
  EXPECT_LT(testing::sim_ms() - start, 1000);

  // A waiter while the module is on: it returns when disabled_mode has
  // powered it off.
  access::request(*m, no_request);
  access::set_module_off(*m, false);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    zt::qnv::testing::owned_clock().share();
    m->shutdown_module(true);
    returned.store(true);
  });
  while (m->get_module_request() != shutdown_request) std::this_thread::sleep_for(1ms);
  std::atomic<bool> status_done{false};
  std::thread status([&] {
    zt::qnv::testing::owned_clock().share();
    access::disabled_mode(*m);
    status_done.store(true);
  });
  // This thread's waits move the clock while the others wait on it.
  auto moving_until = [](auto const& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      zlb::os::delay(1000000);
      std::this_thread::sleep_for(1ms);
    }
  };
  moving_until([&] { return returned.load(); });
  waiter.join();
  EXPECT_TRUE(returned.load());
  // The disabled wait ends with a restart request once the mode allows it.
  m->set_operating_mode(WlsCommon::circuit_switched);
  moving_until([&] { return status_done.load(); });
  status.join();
  EXPECT_EQ(m->get_module_request(), restart_request);
  access::set_started(*m, false);
}

TEST_F(Cellular, TheSignalLedShowsTheBars) {
  fake_board& b = board(1);
  d().sim_state = 1;
  d().registration.circuit_registered = true;
  d().registration.packet_registered = true;
  access::request(*m, no_request);
  struct row {
    int rssi;
    int lit;
  };
  // Thresholds 1, 8, 11, 14, 17, 20 on a scale of 30.
  for (row r : {row{15, 4}, row{1, 1}, row{20, 6}, row{7, 1}, row{8, 2}}) {
    SCOPED_TRACE(r.rssi);
    d().rssi = r.rssi;
    b.signal.taken();
    m->set_status_led();
    int lit = 0;
    for (int mode : b.signal.taken()) lit += mode == 3;
    EXPECT_EQ(lit, r.lit);
  }
  // No SIM: a slow blink; disabled: off.
  d().sim_state = 0;
  m->set_status_led();
  EXPECT_EQ(b.signal.taken(), (std::vector<int>{2, 0}));
  m->set_operating_mode(WlsCommon::disabled);
  m->set_status_led();
  EXPECT_EQ(b.signal.taken(), (std::vector<int>{0}));
}

// The notifications the manager hands on, in place of the SNMP agent's.
struct trap_recorder : wls_trap_sender {
  std::vector<std::vector<long>> sent;
  void send_wls_trap(long circuit, long rssi, long packet_state, long csd_state, long packet) override {
    sent.push_back({circuit, rssi, packet_state, csd_state, packet});
  }
};

TEST_F(Cellular, EventsRaiseAtTheirThresholdsAndNotifyOnce) {
  board(1);
  trap_recorder traps;
  m->set_trap_sender(&traps);
  auto& gen0 = *d().events.generator(network_registration);
  auto& gen1 = *d().events.generator(rssi_event);
  gen0.set_event_output(zt::qnv::events::output_snmp, zt::qnv::events::fires_on_both);
  d().events.rssi_threshold = 5;
  struct row {
    int rssi;
    bool present;
  };
  for (row r : {row{5, false}, row{4, true}, row{99, true}, row{30, false}}) {
    SCOPED_TRACE(r.rssi);
    d().rssi = r.rssi;
    m->handle_events(rssi_event);
    // The hold-off of 30 s: present shows as pending first.
    EXPECT_EQ(gen1.get_state(), r.present ? zt::qnv::events::generator::pending : zt::qnv::events::generator::idle);
  }
  // Registration lost raises event 0 at once and its trap carries the state.
  d().rssi = 12;
  m->handle_events(network_registration);
  EXPECT_EQ(gen0.get_state(), zt::qnv::events::generator::raised);
  EXPECT_EQ(traps.sent, (std::vector<std::vector<long>>{{0, 12, 0, 0, 0}}));
  m->set_trap_sender(nullptr);
}

TEST_F(Cellular, TheStatusEmailLinesFollowTheModeAndTheRegistrations) {
  board(1);
  d().rssi = 17;
  d().registration.circuit_registered = true;
  d().registration.packet_registered = false;
  m->get_csd().settings.call_count = 4;
  struct {
    WlsCommon::operating_modes mode;
    std::string lines;
  } const cases[] = {
      // Packet: the packet registration and the session's state (down: no
      // address).
      {WlsCommon::packet_data, "RSSI: 17\nRegistration: Yes\nMode: Packet\nRegistration: No\nState: " +
                                   std::string(m->get_ppp().short_state()) + "\n"},
      {WlsCommon::circuit_switched, "RSSI: 17\nRegistration: Yes\nMode: CSD\nRegistration: Yes\nState: Offline\n"
                                    "Calls: 4\n"},
      {WlsCommon::disabled, "RSSI: 17\nRegistration: Yes\nMode: Disabled\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.mode);
    d().operating_mode = c.mode;
    std::string out = "before\n";
    m->status_email_lines(out);
    EXPECT_EQ(out, "before\n" + c.lines);
  }
  // Registered on neither network.
  d().registration.circuit_registered = false;
  d().operating_mode = WlsCommon::disabled;
  std::string out;
  m->status_email_lines(out);
  EXPECT_EQ(out, "RSSI: 17\nRegistration: No\nMode: Disabled\n");
}

TEST_F(Cellular, RotationSkipsADeadSimAndRestarts) {
  board(2);
  m->ConfigureSIMRedundancy(true, 0);
  access::request(*m, no_request);
  d().sims[1]->SetSimWorking(false);
  m->rotate_sim(true);
  EXPECT_EQ(d().current_sim, 0u) << "SIM 2 is skipped, SIM 1 stays";
  EXPECT_EQ(m->get_module_request(), restart_request);
  EXPECT_EQ(m->get_consecutive_restarts(), 1);
  d().sims[1]->SetSimWorking(true);
  m->rotate_sim(false);
  EXPECT_EQ(d().current_sim, 1u);
  EXPECT_EQ(m->get_active_sim_port_name(), "SIM 2");
  // Without redundancy rotation is only a restart.
  m->ConfigureSIMRedundancy(false, 0);
  EXPECT_EQ(d().current_sim, 0u);
  m->rotate_sim(false);
  EXPECT_EQ(d().current_sim, 0u);
  // A primary SIM beyond the holders is the last one.
  capture_begin();
  m->set_primary_sim(4);
  EXPECT_NE(capture_take().find("not fitted"), std::string::npos);
  EXPECT_EQ(d().primary_sim, 1u);
  EXPECT_EQ(d().current_sim, 1u);
  EXPECT_EQ(d().GetSimManager(2), nullptr);
}

TEST_F(Cellular, TheHoldTimeReturnsToAWorkingPrimarySim) {
  board(2);
  access::request(*m, no_request);
  struct row {
    unsigned hold;
    int primary_working;
    unsigned long wait_s;
    bool returns;
  };
  const row rows[] = {{0, 0, 7200, false}, {10, 2, 7200, false}, {10, 0, 590, false}, {10, 0, 600, true},
                      {10, 1, 601, true}};
  for (row const& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.hold << " " << r.primary_working << " " << r.wait_s);
    m->ConfigureSIMRedundancy(true, r.hold);
    d().primary_sim = 0;
    d().current_sim = 1;
    d().sim_selected_at = zlb::os::uptime();
    d().sims[0]->reset_working();
    if (r.primary_working != 0) d().sims[0]->SetSimWorking(r.primary_working == 1);
    access::request(*m, no_request);
    zlb::os::delay(r.wait_s * 1000000UL);
    m->EvaluateSIMRedundancy();
    EXPECT_EQ(d().current_sim, r.returns ? 0u : 1u);
    EXPECT_EQ(m->get_module_request(), r.returns ? restart_request : no_request);
  }
}

TEST_F(Cellular, TheSimSwitchMovesThePrimarySimAndSaves) {
  fake_board& b = board(2);
  access::request(*m, no_request);
  set_params("c=1");
  access::read(*m);
  ASSERT_EQ(d().current_sim, 1u);
  b.pressed.store(true);
  m->EvaluateSIMRedundancy();
  EXPECT_EQ(d().primary_sim, 0u);
  EXPECT_EQ(d().current_sim, 0u);
  EXPECT_EQ(m->get_module_request(), restart_request);
  EXPECT_EQ(params().substr(params().find("c=")), "c=0;r=0;h=0") << "saved";
  EXPECT_FALSE(newest_copy().empty());

  // With redundancy the press only moves on and forgets the SIMs' health.
  m->ConfigureSIMRedundancy(true, 0);
  d().sims[1]->SetSimWorking(false);
  access::request(*m, no_request);
  b.pressed.store(true);
  m->EvaluateSIMRedundancy();
  EXPECT_EQ(d().primary_sim, 0u);
  EXPECT_EQ(d().current_sim, 1u);
  EXPECT_EQ(d().sims[1]->working(), SimManager::sim_unknown);

  // One SIM: the switch is ignored.
  fake_board& one = board(1);
  access::request(*m, no_request);
  one.pressed.store(true);
  m->EvaluateSIMRedundancy();
  EXPECT_EQ(m->get_module_request(), no_request);
}

TEST_F(Cellular, ModesStartOneConnectionAtATime) {
  board(1);
  // The packet session leaves its idle state only when started.
  EXPECT_EQ(access::ppp_state(*m), ppp::state_idle);
  access::csd_initialise(*m);
  m->check_operating_mode(WlsCommon::packet_data);
  EXPECT_EQ(access::ppp_state(*m), ppp::state_disabled);
  EXPECT_EQ(access::csd_phase(*m), 0);
  m->check_operating_mode(WlsCommon::packet_data);
  EXPECT_EQ(access::csd_phase(*m), 0);
  m->check_operating_mode(WlsCommon::circuit_switched);
  // Stopped: the link is not wanted, so the session holds below state 2.
  EXPECT_LT(access::ppp_state(*m), ppp::state_initialising);
  EXPECT_TRUE(m->get_ppp().stop(false));
  // The pipe has its restart requested on the controller's loop.
  EXPECT_EQ(access::csd_phase(*m), 1);
  EXPECT_EQ(m->get_active_mode(), WlsCommon::circuit_switched);

  // 0 -> 1 -> 2 -> 0 through the setting: off, then on again.
  access::request(*m, no_request);
  m->set_operating_mode(WlsCommon::circuit_switched);
  EXPECT_EQ(m->get_module_request(), no_request) << "a running module stays as it is";
  m->set_operating_mode(WlsCommon::disabled);
  EXPECT_EQ(m->get_module_request(), shutdown_request);
  EXPECT_TRUE(m->port_blocked());
  EXPECT_EQ(m->PhysicalLayerStatus(), 0);
  m->set_operating_mode(WlsCommon::packet_data);
  EXPECT_EQ(m->get_module_request(), restart_request);
  m->set_operating_mode(WlsCommon::operating_modes(3));
  EXPECT_EQ(m->get_module_request(), restart_request);
  EXPECT_FALSE(m->connection_errored());
}

TEST_F(Cellular, PacketLinkRegistersItsInterfaceAndFollowsTheModule) {
  ppp::manager& p = m->get_ppp();
  interface::data* i = p.get_interface();
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->id, interface::IFACE_WLS);
  EXPECT_EQ(i->label, "WLS");
  EXPECT_EQ(i->if_class, interface::CLASS_WAN);
  EXPECT_TRUE(i->use_dns);
  EXPECT_EQ(s->get_arena().interfaces.find_interface(interface::IFACE_WLS), i);
  p.set_module_type(3, "WLS-3G");
  EXPECT_FALSE(p.hso());
  EXPECT_EQ(i->device, "ppp0");
  p.set_module_type(10, "WLS-3G");
  EXPECT_TRUE(p.hso());
  EXPECT_EQ(i->device, "hso0");

  // Dial on demand is not offered by this module: it runs as always on.
  ppp::data& pd = p.get_data();
  pd.configured_mode = ppp::link_on_demand;
  pd.effective_mode = ppp::link_on_demand;
  p.start("/dev/ttyUSB2", true);
  EXPECT_EQ(pd.configured_mode, ppp::link_always_on);
  EXPECT_EQ(pd.effective_mode, ppp::link_always_on);
  EXPECT_EQ(p.state(), ppp::state_disabled);
  // Stopped in state 1: at once, without waiting.
  EXPECT_TRUE(p.stop(false));
  EXPECT_TRUE(p.get_ip_string().empty());
  EXPECT_FALSE(p.connected());
}

TEST_F(Cellular, PacketLinkInVrrpModeFollowsTheHubsEvents) {
  ppp::manager& p = m->get_ppp();
  ppp::data& pd = p.get_data();
  auto& hub = s->get_arena().event_hub;
  using hub_t = zt::qnv::events::EventHub;
  pd.effective_mode = ppp::link_always_on;
  // Not the VRRP master: the link is not wanted.
  p.ConnectionMode(ppp::link_follow_vrrp);
  EXPECT_EQ(pd.configured_mode, ppp::link_follow_vrrp);
  EXPECT_EQ(pd.effective_mode, ppp::link_disabled);
  EXPECT_TRUE(pd.changed);
  pd.changed = false;
  hub.EventTrigger(hub_t::VrrpActive, true);
  EXPECT_EQ(pd.effective_mode, ppp::link_always_on);
  EXPECT_TRUE(pd.changed);
  hub.EventTrigger(hub_t::VrrpInactive, true);
  EXPECT_EQ(pd.effective_mode, ppp::link_disabled);
  // Another mode takes the callbacks off the hub.
  p.ConnectionMode(ppp::link_always_on);
  EXPECT_EQ(pd.effective_mode, ppp::link_always_on);
  hub.EventTrigger(hub_t::VrrpInactive, true);
  EXPECT_EQ(pd.effective_mode, ppp::link_always_on);
  // Mode 2 leaves the effective mode as it was.
  p.ConnectionMode(ppp::link_on_demand);
  EXPECT_EQ(pd.effective_mode, ppp::link_always_on);
}

TEST_F(Cellular, PacketSessionIsConfiguredFromTheCurrentSimsProfile) {
  board(1);
  ppp::manager& p = m->get_ppp();
  ppp::data& pd = p.get_data();
  int index = pd.profiles.CreateProfile();
  ppp::profile* prof = pd.profiles.GetProfile(index);
  ASSERT_NE(prof, nullptr);
  pd.profiles.SetSimProfileIndex(0, index);
  prof->apn.set("internet.example");
  prof->auth = zt::qnv::ppp::auth_pap;
  prof->user.set("user");
  prof->pass.set("secret");
  // The hso session takes the profile as it is (it checks the values
  // before any command reaches the module).
  p.set_module_type(10, "WLS-3G");
  EXPECT_TRUE(p.build_config_files());
  // A user name with a line end never reaches pppd's options.
  p.set_module_type(3, "WLS-3G");
  prof->user.set("user\nplugin evil.so");
  EXPECT_FALSE(p.build_config_files());
  EXPECT_FALSE(std::filesystem::exists(root("/tmp/config/options.3g")));
}

}  // namespace
}  // namespace zt::qnv::wls_3g

namespace zt::qnv::wls_3g {
namespace {

std::string const OK = "\r\nOK\r\n";
std::string const ERROR = "\r\nERROR\r\n";

// A port's modem emulator carrying the manager's commands.
struct emulator_port : zlb::serial::testing::modem_line {
  explicit emulator_port(manager& m) {
    m.register_cellular_commands(em);
    em.start();
    take();
  }
  std::string at(std::string const& text) {
    type(text + "\r");
    std::string out = take();
    std::string echo = text + "\r";
    if (out.compare(0, echo.size(), echo) == 0) out.erase(0, echo.size());
    return out;
  }
};

struct exchange {
  char const* in;
  std::string out;
};

TEST_F(Cellular, EmulatorCommandsAnswerWithTheModulesStatus) {
  board(1);
  d().rssi = 20;
  d().registration.circuit_status = registered_home;
  d().registration.packet_status = registered_roaming;
  d().sim_state = 1;
  emulator_port p(*m);
  exchange const rows[] = {
      {"AT+CSQ", "\r\n+CSQ: 20,99\r\n" + OK},
      {"AT+CSQ=?", "\r\n+CSQ: (0-31,99),(99)\r\n" + OK},
      {"AT+CSQ=", ERROR},
      {"AT+CSQ=1", OK},
      {"AT+CREG?", "\r\n+CREG: 0,1\r\n" + OK},
      {"AT+CREG", OK},
      {"AT+CREG=1", ERROR},
      {"AT+CGREG?", "\r\n+CGREG: 0,5\r\n" + OK},
      {"AT+CGREG=?", ERROR},
      {"AT+CSMS?", "\r\n+CSMS: 0,1,1,1" + OK},
      {"AT+CSMS=?", "\r\n+CSMS: (0)\r\n" + OK},
      {"AT+CSMS=0", "\r\n+CSMS: 1,1,1" + OK},
      {"AT+CSMS=1", ERROR},
      {"AT+CSMS", ERROR},
      {"AT+CMEE?", "\r\n+CMEE: 0" + OK},
      {"AT+CMEE=?", "\r\n+CMEE: (0)\r\n" + OK},
      {"AT+CMEE=0", OK},
      {"AT+CMEE=1", ERROR},
      {"AT+CPIN?", "\r\n+CPIN: READY" + OK},
      {"AT+CPIN=?", "\r\n" + OK},
      {"AT+CPIN=1234", ERROR},
      {"AT!MODE?", "\r\n!MODE: PKT\r\n" + OK},
      {"AT!MODE=?", "\r\n!MODE: (PKT, CSD, DISABLED)\r\n" + OK},
      {"AT!MODE", OK},
      {"AT!MODE=DIS", ERROR},
      {"AT!MODE=PK", ERROR},
      {"AT!MODE=", ERROR},
      {"AT!MODE=PKTX", "\r\n!MODE: PKT\r\n" + OK},
      {"AT+CGDCONT=?", "\r\n+CGDCONT: (1),\"IP\",,,(0,1),(0,1)\r\n" + OK},
  };
  for (exchange const& r : rows) EXPECT_EQ(p.at(r.in), r.out) << r.in;
}

TEST_F(Cellular, CpinAnswersFromTheSimState) {
  board(1);
  emulator_port p(*m);
  exchange const rows[] = {
      {"1", "\r\n+CPIN: READY" + OK},
      {"2", "\r\n+CPIN: SIM PIN" + OK},
      {"3", "\r\n+CPIN: SIM PIN" + OK},
      {"4", "\r\n+CPIN: SIM PUK" + OK},
      {"5", "\r\n+CPIN: SIM PIN2" + OK},
      {"6", "\r\n+CPIN: SIM PUK2" + OK},
      // No SIM: the error is the final result.
      {"0", "\r\n+CME ERROR: 10\r\n"},
  };
  for (exchange const& r : rows) {
    d().sim_state = std::stoi(r.in);
    EXPECT_EQ(p.at("AT+CPIN?"), r.out) << "SIM state " << r.in;
  }
}

TEST_F(Cellular, ModeCommandSavesOnAChange) {
  board(1);
  access::reset(*m);
  emulator_port p(*m);
  EXPECT_EQ(p.at("AT!MODE=CSD"), "\r\n!MODE: CSD\r\n" + OK);
  EXPECT_NE(params().find(";o=1;"), std::string::npos) << params();
  EXPECT_EQ(p.at("AT!MODE?"), "\r\n!MODE: CSD\r\n" + OK);
  EXPECT_EQ(p.at("AT!MODE=DISABLED"), "\r\n!MODE: DISABLED\r\n" + OK);
  EXPECT_NE(params().find(";o=2;"), std::string::npos) << params();
  EXPECT_EQ(p.at("AT!MODE=PKT"), "\r\n!MODE: PKT\r\n" + OK);
  EXPECT_NE(params().find(";o=0;"), std::string::npos) << params();
}

TEST_F(Cellular, CgdcontStoresAnAcceptableApnOnly) {
  board(1);
  emulator_port p(*m);
  ppp::data& pd = m->get_ppp().get_data();
  int index = pd.profiles.CreateProfile();
  ppp::profile* prof = pd.profiles.GetProfile(index);
  ASSERT_NE(prof, nullptr);
  pd.profiles.SetSimProfileIndex(0, index);
  prof->auth = zt::qnv::ppp::auth_none;
  prof->apn.set("OLD.APN");
  auto apn = [&] {
    zlb::os::mutex_guard g(pd.profiles.lock());
    return std::string(pd.profiles.GetSimProfile(0)->apn.peek());
  };
  std::string const before = apn();
  char const* refused[] = {
      "AT+CGDCONT=2,\"IP\",\"NEW.APN\"",     // context 2
      "AT+CGDCONT=1,\"PPP\",\"NEW.APN\"",    // not IP
      "AT+CGDCONT=1,\"IP\",\"NEW.APN\",,2",  // data compression
      "AT+CGDCONT=1,\"IP\",\"NEW.APN\",,0,2",
      "AT+CGDCONT=1,\"IP\",\"NEW.APN\",,0,0,9",
      "AT+CGDCONT=X,\"IP\",\"NEW.APN\"",
      "AT+CGDCONT=1,\"IP\",\"NEW\\APN\"",
      "AT+CGDCONT=1,\"IP\",\"NEW\"APN\"",
      "AT+CGDCONT=1,\"IP\",\"NEW.APN;+CFUN=0\"",
      "AT+CGDCONT",
  };
  for (char const* r : refused) EXPECT_EQ(p.at(r), ERROR) << r;
  EXPECT_EQ(p.at("AT+CGDCONT=1,\"IP\",\"" + std::string(81, 'A') + "\""), ERROR);
  EXPECT_EQ(apn(), before);
  EXPECT_FALSE(pd.debug);

  EXPECT_EQ(p.at("AT+CGDCONT=1,\"IP\",\"TELSTRA.INTERNET\",,0,1"), OK);
  EXPECT_EQ(apn(), "TELSTRA.INTERNET");
  EXPECT_TRUE(pd.debug);
  EXPECT_EQ(p.at("AT+CGDCONT?"), "\r\n+CGDCONT: 1,\"IP\",\"TELSTRA.INTERNET\",0,0" + OK);
  EXPECT_EQ(p.at("AT+CGDCONT=1,,\"" + std::string(80, 'B') + "\""), OK);
  EXPECT_EQ(apn(), std::string(80, 'B'));
}

}  // namespace
}  // namespace zt::qnv::wls_3g
