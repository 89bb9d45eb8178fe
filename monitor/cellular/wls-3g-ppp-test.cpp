// The packet-data session's states on a fake unit and the simulated clock:
// each test drives passes as the session thread would and checks what the
// session asked of the unit.
#include "monitor/cellular/wls-3g-ppp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/configs/agent.h"

namespace zt::qnv::wls_3g::ppp {
namespace {

using namespace std::chrono_literals;

// Stands in for the unit behind the session's environment interface. Tests set the plain fields to
// steer what the session sees, and the counters and vectors record what it asked for. Calls that
// no test looks at have empty bodies.
class fake_unit : public environment {
 public:
  // The defaults describe a ready module with its link still down, so a started session gets as
  // far as state_waiting and stays there until a test sets hso and up.
  bool healthy = true, files = true, rssi = true, registered = true, blocked = true, up = false;
  bool tester_is_configured = false, tester_timed_out = false, online = false;
  int sim = 1, csd_line = 0, hso = 0, establishment = 1, slot = 0;
  int rotations = 0, reboots = 0, hso_starts = 0, hso_waited_stops = 0;
  std::vector<bool> csd_calls;
  std::vector<std::string> logs, debugs, runs;
  std::vector<std::vector<std::string>> pings;
  bool ping_running = false;

  bool module_healthy() override { return healthy; }
  int sim_state() override { return sim; }
  bool validate_rssi() override { return rssi; }
  bool is_packet_registered() override { return registered; }
  void ppp_control_csd(bool on) override { csd_calls.push_back(on); }
  void rotate_sim() override { ++rotations; }
  void recheck_events() override {}
  int csd_line_state() override { return csd_line; }
  int current_sim() override { return slot; }
  bool polling_block() override { return blocked; }
  void request_reboot() override { ++reboots; }
  bool build_config_files() override { return files; }
  bool link_up() override { return up; }
  std::string address() override { return "10.64.1.7"; }
  void dns_changed(bool) override {}
  void run(std::string const& c) override { runs.push_back(c); }
  // Only a command that begins with "ping" can be reported as running; any other command reads as
  // not running.
  bool process_running(std::string const& c) override { return c.rfind("ping", 0) == 0 && ping_running; }
  void kill(std::string const&, bool, bool) override {}
  void start_ping(std::vector<std::string> const& argv) override {
    pings.push_back(argv);
    // The flag stays set until a test clears it, which is how a test makes the ping process end.
    ping_running = true;
  }
  void hso_start() override {
    ++hso_starts;
    // The value 1 means started but not yet connected here; connect() later replaces it with
    // HSOPacketSession::connected.
    hso = 1;
  }
  void hso_stop(bool wait) override {
    // Stopping drops both the session state and the link, so the next pass can't see a link left
    // up by a stopped session. Only stops that wait are counted.
    hso = 0;
    up = false;
    if (wait) ++hso_waited_stops;
  }
  int hso_state() override { return hso; }
  void hso_reset_bad_attempts() override {}
  void tester_start() override {}
  void tester_stop() override {}
  bool tester_poll_timed_out() override { return tester_timed_out; }
  int tester_establishment_status() override { return establishment; }
  bool tester_configured() override { return tester_is_configured; }
  void demand_start() override {}
  void demand_stop() override {}
  bool demand_online() override { return online; }
  bool demand_holds_modem() override { return false; }
  void pause(unsigned) override {}
  void log(std::string const& t) override { logs.push_back(t); }
  void debug(std::string const& t) override { debugs.push_back(t); }

  // Compares whole lines, so the expected text needs the full prefix that pkt() adds; part of a
  // line counts as 0.
  int count(std::string const& text) const { return static_cast<int>(std::count(logs.begin(), logs.end(), text)); }
};

// Owns one session machine with its fake unit, settings and simulated clock. Time moves only when
// a test or helper advances the clock, so time-outs of minutes run at once and with the same
// result each time.
class session_states : public ::testing::Test {
 protected:
  session_states() {
    // The simulated clock goes in before the store, settings and machine are built, so none of
    // them starts on real time. The destructor takes it out again while the clock member still
    // exists.
    zt::platform::use_clock(&clock);
    store = std::make_unique<zlb::configs::agent>("/etc/config/qnv", 3, 5000, true, false, true);
    settings = std::make_unique<data>(*store, 2);
    settings->effective_mode = link_always_on;
    settings->configured_mode = link_always_on;
    machine = std::make_unique<session_machine>(unit, *settings);
  }
  ~session_states() override { zt::platform::use_clock(nullptr); }

  // One pass, two seconds after the last, as the thread makes them.
  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // Time moves before the pass, so the pass already sees the two seconds as elapsed; pass(3)
      // covers six seconds.
      clock.advance(2s);
      machine->pass();
    }
  }
  // Passes until the state is s (at most limit).
  bool reach(int s, int limit = 100) {
    // Makes no pass when the state is already s, so a true result doesn't prove a transition. The
    // default limit of 100 passes spans 200 simulated seconds.
    for (int i = 0; i < limit && machine->state() != s; ++i) pass();
    return machine->state() == s;
  }
  // From state 1 to an attempt that fails by the connect time-out.
  void failed_attempt() {
    // A failed ASSERT in this helper leaves only the helper, not the test that called it, so one
    // early failure can bring further ones after it.
    ASSERT_TRUE(reach(state_waiting));
    // The jump covers the whole connect time-out, and the next pass adds two seconds more, so the
    // attempt is overdue when the machine looks.
    clock.advance(std::chrono::seconds(settings->connect_timeout));
    ASSERT_TRUE(reach(state_disabled));
    // The extra pass lets the machine leave state_disabled and act on the failure: with a CSD
    // threshold of 2, the second call ends in state_csd_fallback.
    pass();
  }
  // Started, and the module's call comes up.
  void connect() {
    ASSERT_TRUE(reach(state_waiting));
    // Both values change before the pass, so the session finds the call connected and the link up
    // together and one pass is enough to reach state_connected.
    unit.hso = HSOPacketSession::connected;
    unit.up = true;
    pass();
    ASSERT_EQ(machine->state(), state_connected);
  }
  // Builds the prefix of the log lines. The debug lines use another form, "WLS-3G: PKT: ", and are
  // matched in full where they are checked.
  std::string pkt(std::string const& t) { return "WLS-3G / PKT: " + t; }

  zt::platform::testing::temp_root root;
  zt::platform::simulated_clock clock{true};
  fake_unit unit;
  std::unique_ptr<zlb::configs::agent> store;
  std::unique_ptr<data> settings;
  std::unique_ptr<session_machine> machine;
};

TEST_F(session_states, always_on_hso_link_comes_up_and_is_established) {
  // A pass before start() ends in state_idle; the connection attempt begins only after start().
  pass();
  EXPECT_EQ(machine->state(), state_idle);
  machine->start(true);
  ASSERT_TRUE(reach(state_waiting));
  EXPECT_EQ(unit.hso_starts, 1);
  EXPECT_EQ(unit.count(pkt("initiating connection.")), 1);
  EXPECT_EQ(settings->snmp_state.load(), 3);
  EXPECT_STREQ(machine->short_state(), "Connecting");
  unit.hso = HSOPacketSession::connected;
  unit.up = true;
  pass();
  EXPECT_EQ(machine->state(), state_connected);
  EXPECT_EQ(machine->phase(), phase_established);
  EXPECT_EQ(settings->connections.load(), 1u);
  EXPECT_EQ(settings->snmp_state.load(), 4);
  EXPECT_EQ(machine->DataLinkLayerStatus(), 1);
  // The error flag clears on the first pass in the connected state.
  EXPECT_EQ(machine->errored(), 2);
  pass();
  EXPECT_EQ(machine->errored(), 1);
  // The hso path never starts pppd nor its queue setting.
  EXPECT_TRUE(unit.runs.empty());
  // Each change of state is one debug line.
  EXPECT_EQ(std::count(unit.debugs.begin(), unit.debugs.end(), "WLS-3G: PKT: new state: Connected (5)"), 1);

  // The module drops the call: the session restarts without counting.
  unit.hso = 0;
  // The fake is set by hand here because the module, not the session, ends the call; hso_stop()
  // would have cleared both values on the session's own request.
  unit.up = false;
  pass();
  EXPECT_EQ(unit.count(pkt("session unexpectedly ended.")), 1);
  ASSERT_TRUE(reach(state_disabled));
  // A session that was established and then dropped isn't a failed attempt, so it brings the SIM
  // rotation and the reboot no nearer.
  EXPECT_EQ(machine->failure_count(), 0);
}

TEST_F(session_states, default_thresholds_rotate_the_sim_every_third_failure_and_reboot_at_the_twelfth) {
  machine->start(true);
  std::vector<int> rotations, reboots;
  for (int i = 1; i <= 12; ++i) {
    failed_attempt();
    rotations.push_back(unit.rotations);
    reboots.push_back(unit.reboots);
  }
  // Entry i is the running total after failure i + 1, so rotations rise at failures 3, 6, 9 and
  // 12. The twelfth brings both a rotation and the reboot.
  EXPECT_EQ(rotations, (std::vector<int>{0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4}));
  EXPECT_EQ(reboots, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // The logged number reaches 12, which shows that rotating the SIM doesn't reset the count of
  // failures.
  EXPECT_EQ(unit.count(pkt("Failed to establish connection 12 consecutive times")), 1);
  EXPECT_EQ(unit.count(pkt("rebooting modem.")), 1);
}

TEST_F(session_states, csd_fallback_at_two_schedules_the_rf_restart_of_the_third_for_its_end) {
  // With 2 and 3 as thresholds, the second failure starts the CSD fall-back and the third calls
  // for an RF restart.
  settings->csd_threshold = 2;
  settings->rf_restart_threshold = 3;
  machine->start(true);
  failed_attempt();
  EXPECT_EQ(machine->fallback_start(), 0u);
  failed_attempt();
  EXPECT_NE(machine->fallback_start(), 0u);
  EXPECT_EQ(machine->state(), state_csd_fallback);
  EXPECT_EQ(unit.csd_calls.back(), true);
  EXPECT_EQ(settings->snmp_state.load(), 5);

  // A call still up when the minutes run out holds the fall-back.
  unit.csd_line = 4;
  // Sixteen minutes outlast the fall-back time, which this test leaves at its default, so only the
  // call on the line still holds the state.
  clock.advance(16min);
  pass(3);
  EXPECT_EQ(machine->state(), state_csd_fallback);
  unit.csd_line = 0;
  ASSERT_TRUE(reach(state_initialising));
  EXPECT_EQ(unit.count(pkt("reverting to packet mode.")), 1);
  EXPECT_EQ(unit.csd_calls.back(), false);

  // The third failure finds the fall-back recorded: the restart waits.
  failed_attempt();
  EXPECT_TRUE(machine->rf_restart_scheduled());
  // No rotation has happened yet, so the restart was scheduled and not carried out at the failure
  // itself.
  EXPECT_EQ(unit.rotations, 0);
  EXPECT_EQ(unit.count(pkt("scheduled restart RF module.")), 1);
  clock.advance(16min);
  ASSERT_TRUE(reach(state_initialising));
  EXPECT_EQ(unit.count(pkt("reverting to packet mode - restarting RF module.")), 1);
  // The fake sees the RF restart as a rotate_sim() call, made once the second fall-back has run
  // out.
  EXPECT_EQ(unit.rotations, 1);
}

TEST_F(session_states, persistent_error_is_logged_once_on_the_ninth_pass_and_a_changing_one_never) {
  unit.sim = 0;
  machine->start(true);
  pass();  // state 1 -> 2
  // These are eight passes with the same error in state 2; the ninth, made below, is the first to
  // log it. Twenty more passes don't repeat the line.
  pass(8);
  EXPECT_EQ(unit.count(pkt("error: SIM absent")), 0);
  pass();
  EXPECT_EQ(unit.count(pkt("error: SIM absent")), 1);
  pass(20);
  EXPECT_EQ(unit.count(pkt("error: SIM absent")), 1);
  EXPECT_STREQ(machine->short_state(), "SIM absent");
  // A SIM that needs its PIN shows which.
  unit.sim = 2;
  pass();
  EXPECT_STREQ(machine->short_state(), "SIM PIN needed");

  // The earlier "error: SIM absent" line is still in the log, so the check below looks only at
  // lines added from here on.
  std::size_t before = unit.logs.size();
  for (int i = 0; i < 20; ++i) {
    // The SIM state alternates between 0 and 2, so the error differs on each pass and never lasts
    // the nine passes that logging takes.
    unit.sim = i % 2 == 0 ? 0 : 2;
    pass();
  }
  for (std::size_t i = before; i < unit.logs.size(); ++i) EXPECT_EQ(unit.logs[i].find("error:"), std::string::npos);
}

TEST_F(session_states, a_profile_that_is_assigned_times_out_in_initialisation) {
  // An unhealthy module keeps the session in initialisation, so the time-out that runs there is
  // the one being tested.
  unit.healthy = false;
  machine->start(true);
  pass(2);
  EXPECT_STREQ(machine->short_state(), "RF fail");
  clock.advance(std::chrono::seconds(settings->init_timeout));
  pass();
  EXPECT_EQ(unit.count(pkt("Failed to establish connection 1 consecutive times")), 1);

  // A SIM on the default profile never meets the time-out.
  settings->profiles.SetSimProfileIndex(0, -1);
  ASSERT_TRUE(reach(state_initialising));
  clock.advance(std::chrono::seconds(settings->init_timeout * 3));
  pass(3);
  // The count stays at 1 although three times the time-out has gone by.
  EXPECT_EQ(machine->failure_count(), 1);
}

TEST_F(session_states, stop_and_disable_tear_down_and_hold_in_state_one) {
  machine->start(true);
  ASSERT_TRUE(reach(state_waiting));
  machine->stop();
  // Stopping takes two passes: the first enters state_restarting and the second reaches
  // state_disabled, with at least one waited hso stop by then.
  pass();
  EXPECT_EQ(machine->state(), state_restarting);
  pass();
  EXPECT_EQ(machine->state(), state_disabled);
  EXPECT_GE(unit.hso_waited_stops, 1);
  pass(5);
  EXPECT_EQ(machine->state(), state_disabled);
  EXPECT_EQ(settings->snmp_state.load(), 0);

  machine->start(false);
  ASSERT_TRUE(reach(state_waiting));
  // This time the mode alone changes, with no call to stop(), and the session still has to come
  // down and stay down.
  settings->effective_mode = link_disabled;
  pass(3);
  EXPECT_EQ(machine->state(), state_disabled);
  EXPECT_EQ(machine->errored(), 0);
  EXPECT_EQ(machine->DataLinkLayerStatus(), 0);
}

TEST_F(session_states, a_saved_settings_change_restarts_the_session) {
  machine->start(true);
  connect();
  machine->settings_saved();
  pass();
  EXPECT_EQ(machine->state(), state_connected);  // nothing was marked changed
  // settings_saved() restarts the session only when this flag is set. The pass clears the flag, so
  // one saved change causes one restart.
  settings->changed = true;
  machine->settings_saved();
  pass();
  EXPECT_EQ(machine->state(), state_restarting);
  EXPECT_FALSE(settings->changed);
}

TEST_F(session_states, registration_loss_restarts_only_after_its_time_out) {
  machine->start(true);
  connect();
  unit.registered = false;
  pass();
  EXPECT_EQ(unit.count(pkt("network registration lost.")), 1);
  // Counted from the pass that saw the loss, the next pass comes at 4 min 2 s and keeps the link;
  // the one after it comes at 6 min 4 s and restarts. The default time-out lies between them.
  clock.advance(4min);
  pass();
  EXPECT_EQ(machine->state(), state_connected);
  clock.advance(2min);
  pass();
  EXPECT_EQ(unit.count(pkt("network registration timeout.")), 1);
  EXPECT_EQ(machine->state(), state_restarting);
}

TEST_F(session_states, keep_alive_ping_gets_its_host_as_one_argument_and_refuses_an_option) {
  settings->ping_enabled = true;
  settings->ping_interval = 7;
  // The quotes and spaces would split or alter the host if a shell read the command. The test
  // expects the text unchanged as the last element of argv.
  settings->ping_host = "host with 'quotes\"";
  machine->start(true);
  connect();
  ASSERT_EQ(unit.pings.size(), 1u);
  EXPECT_EQ(unit.pings[0], (std::vector<std::string>{"ping", "-c", "10", "-i", "7", "host with 'quotes\""}));
  pass(3);
  EXPECT_EQ(unit.pings.size(), 1u);  // still running
  // Ends the fake ping, so the next pass finds none running and starts another.
  unit.ping_running = false;
  pass();
  EXPECT_EQ(unit.pings.size(), 2u);

  settings->ping_host = "-f";
  // Clearing the flag leaves the refused host as the only reason why no ping starts; ping would
  // read "-f" as an option.
  unit.ping_running = false;
  pass(3);
  EXPECT_EQ(unit.pings.size(), 2u);
}

TEST_F(session_states, snmp_values_and_short_texts_of_every_state) {
  // The index is the state number: state 5, connected, maps to 4, and state 11, the CSD fall-back,
  // maps to 5. The number 12 is past the last state and gives 0.
  const int snmp[12] = {0, 0, 1, 3, 3, 4, 2, 2, 2, 4, 0, 5};
  for (int s = 0; s < 12; ++s) EXPECT_EQ(snmp_state_of(s), snmp[s]) << s;
  EXPECT_EQ(snmp_state_of(12), 0);
  EXPECT_STREQ(short_states[11], "CSD fallback");
  EXPECT_STREQ(error_strings[5], "network registration");
  EXPECT_STREQ(short_pin_errors[6], "SIM PUK2 needed");
}

}  // namespace
}  // namespace zt::qnv::wls_3g::ppp
