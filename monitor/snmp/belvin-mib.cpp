// The product's MIB objects and notifications.
#include "monitor/snmp/belvin-mib.h"

#include <limits>

#include "monitor/arena.h"
#include "monitor/release.h"
#include "monitor/service.h"
#include "monitor/snmp/oids.h"
#include "platform/clock.h"
#include "zlb/os/time.h"

namespace zt::qnv::snmp {

// Adds the seconds since start_ to the accumulated seconds, then turns them into hundredths. A
// start of 0 means not running, so only the accumulated part counts: 90 accumulated and 25 running
// seconds give 115, read as 11500. The result sits in a member because the caller gets a pointer
// to it, and the next read overwrites it.
std::uint32_t const* uptime_ro_handler::mib_get() {
  unsigned long long seconds = 0;
  if (start_ != 0) seconds = zlb::os::elapsed(start_);
  if (accumulated_ != nullptr) seconds += *accumulated_;
  result_ = serial::snmp::seconds_to_ticks(seconds);
  return &result_;
}

// Calls the reader afresh at each request and keeps the ticks in a member, so the returned pointer
// outlives this call.
unsigned char const* ticks_reader_handler::data() {
  result_ = serial::snmp::seconds_to_ticks(read_());
  return reinterpret_cast<unsigned char const*>(&result_);
}

namespace {

// The packet session's and the circuit-switched call's time online, as the
// cellular page counts it: nothing while down.
unsigned long long packet_seconds(wls_3g::ppp::manager& session) {
  // The connection is tested first, so whatever connect_time holds while the session is down is
  // not counted.
  return session.connected() ? zlb::os::elapsed(session.get_data().connect_time.load()) : 0;
}

unsigned long long call_seconds(wls_3g::csd::data const& s) {
  // Loaded once, so that the test for 0 and the elapsed time work on the same value even if
  // another thread changes it in between.
  const unsigned long start = s.call_start.load();
  if (s.line_state.load() != WlsCommon::csd_online || start == 0) return 0;
  return zlb::os::elapsed(start);
}

}  // namespace

// Hands out one copy of the manager's observations for up to a second, so neighbouring objects
// read in one walk mostly agree and the manager is not asked for each. The reference is to the
// member, which a later call may overwrite.
wls_3g::manager::observed const& cellular_observations::get() {
  constexpr std::chrono::seconds MAX_AGE{1};
  const std::chrono::nanoseconds now = zt::platform::current_clock().monotonic();
  // A copy taken at 10.0 s still serves at 10.4 s and is replaced at 11.0 s. The last test catches
  // a clock that has gone back: the age would be negative, below the limit, and the old copy would
  // stay.
  if (!taken_ || now - taken_at_ >= MAX_AGE || now < taken_at_) {
    copy_ = manager_.get_observed();
    taken_ = true;
    taken_at_ = now;
  }
  return copy_;
}

// Builds the cellular scalars around readers that run at request time. The readers capture
// references to the manager, its session, its call data and the observations, so these must
// outlive the scalars.
void BelvinMIB::create_cellular_objects(wls_3g::manager& m) {
  using zlb::snmp::mib::scalar_base;
  // Made before the readers, which hold a reference to this object; replacing it later would leave
  // them dangling.
  observations = std::make_unique<cellular_observations>(m);
  cellular_observations& seen = *observations;
  wls_3g::ppp::manager& session = m.get_ppp();
  wls_3g::csd::data const& call = m.get_csd().settings;
  // These three helpers return the common base pointer, so that integer, text and tick scalars fit
  // in one array.
  auto integer = [](char const* name, oid_builder const& id, int_reader_handler::reader read) {
    return std::unique_ptr<scalar_base>(std::make_unique<int_reader_scalar>(read, name, id.get(), id.length(), true));
  };
  auto text = [](char const* name, oid_builder const& id, string_reader_handler::reader read) {
    return std::unique_ptr<scalar_base>(
        std::make_unique<string_reader_scalar>(read, name, id.get(), id.length(), true));
  };
  auto ticks = [](char const* name, oid_builder const& id, ticks_reader_handler::reader read) {
    return std::unique_ptr<scalar_base>(
        std::make_unique<ticks_reader_scalar>(read, name, id.get(), id.length(), true));
  };
  // Runs on as the array index through all fourteen entries, so a new object also needs room in
  // the array.
  unsigned n = 0;
  cellular[n++] = integer("wlsOperMode", wireless_oper_mode_oid, [&m] { return m.get_operating_mode(); });
  cellular[n++] = integer("wlsCircutNetReg", wireless_circuit_mode_net_reg_oid,
                          [&seen] { return seen.get().circuit_registered ? 1 : 0; });
  cellular[n++] = integer("wlsPacketNetReg", wireless_packet_net_reg_oid,
                          [&seen] { return seen.get().packet_registered ? 1 : 0; });
  cellular[n++] = integer("wlsRFLevel", wireless_rf_level_oid, [&seen] { return seen.get().rssi; });
  cellular[n++] = text("wlsProvider", wireless_provider_oid, [&seen] { return seen.get().provider; });
  cellular[n++] = text("wlsLocID", wireless_location_oid, [&seen] { return seen.get().location_id; });
  cellular[n++] = text("wlsCellID", wireless_cell_oid, [&seen] { return seen.get().cell_id; });
  cellular[n++] = integer("wlsPktState", wireless_pkt_state_oid, [&session] { return session.snmp_state(); });
  cellular[n++] = ticks("wlsPktCurrUptime", wireless_pkt_curr_uptime_oid,
                        [&session] { return packet_seconds(session); });
  // The running session is added here, so accumulated_time must cover ended sessions only, or the
  // current one would count twice.
  cellular[n++] = ticks("wlsPktTotalUptime", wireless_pkt_total_uptime_oid, [&session] {
    return session.get_data().accumulated_time.load() + packet_seconds(session);
  });
  cellular[n++] = integer("wlsCSDState", wireless_csd_state_oid, [&call] { return call.line_state.load(); });
  cellular[n++] = integer("wlsCSDSessions", wireless_csd_sessions_oid, [&call] { return call.call_count.load(); });
  cellular[n++] = ticks("wlsCSDCurrUptime", wireless_csd_curr_uptime_oid, [&call] { return call_seconds(call); });
  // Same rule as for the packet total: online_seconds must leave out the call still in progress.
  cellular[n++] = ticks("wlsCSDTotalUptime", wireless_csd_total_uptime_oid,
                        [&call] { return call.online_seconds.load() + call_seconds(call); });
}

// The scalars and tables take their identifiers here, so initialise_oids must have run before one
// of these is built.
BelvinMIB::BelvinMIB(arena& a)
    : model_name(a.branding.get_model_name()),
      serial_number(a.factory_config.serial_number),
      model_scalar(model_name, "modelName", config_model_oid.get(), config_model_oid.length(), true),
      serial_scalar(serial_number, "serialNum", config_serial_oid.get(), config_serial_oid.length(), true),
      firmware_release(RELEASE_NUMBER),
      firmware_scalar(firmware_release, "appVersion", config_firmware_oid.get(), config_firmware_oid.length(),
                      true),
      post_scalar(a.owner.get_datastore().post_result, "statusPOST", status_post_oid.get(),
                  status_post_oid.length(), true),
      temp_scalar(a.owner.get_datastore().temperature, "statusTemp", status_temp_oid.get(),
                  status_temp_oid.length(), true),
      serial_handler(a.serial.get_controller()),
      serial_table(serial_handler, "serialTable", serial_server_table_oid.get(), serial_server_table_oid.length(),
                   ASN_INTEGER, 2, 11, true) {
  // Without a cellular manager the sub-tree answers as empty.
  if (a.wls != nullptr) create_cellular_objects(*a.wls);
  // Without inputs or outputs the table pointers stay empty, and resetting them in the destructor
  // does nothing.
  if (a.gpio != nullptr && a.gpio->has_gpio()) {
    inputs_handler = std::make_unique<gpio::snmp::inputs_table_handler>(*a.gpio);
    inputs_table = std::make_unique<zlb::snmp::mib::table<gpio::snmp::inputs_table_handler>>(
        *inputs_handler, "gpioInpTable", gpio_inputs_table_oid.get(), gpio_inputs_table_oid.length(), ASN_INTEGER,
        2, 5, true);
    outputs_handler = std::make_unique<gpio::snmp::outputs_table_handler>(*a.gpio);
    outputs_table = std::make_unique<zlb::snmp::mib::table<gpio::snmp::outputs_table_handler>>(
        *outputs_handler, "gpioOutTable", gpio_outputs_table_oid.get(), gpio_outputs_table_oid.length(),
        ASN_INTEGER, 2, 5, false);
  }
}

// Releases users before what they use: the cellular scalars while the observations still exist,
// and each table before the handler it refers to.
BelvinMIB::~BelvinMIB() {
  for (auto& c : cellular) c.reset();
  outputs_table.reset();
  outputs_handler.reset();
  inputs_table.reset();
  inputs_handler.reset();
}

// Drops the notification unless the agent is serving and the identifiers are set; nothing is kept
// for later. The value goes out unscaled.
void ProductTraps::send_temperature_trap(int millidegrees) {
  if (!agent_.Controller().Serving() || status_temp_oid.get() == nullptr) return;
  auto t = std::make_shared<zlb::snmp::mib::trap>("tempTrap", trap_temp_state_change_oid.get(),
                                                   trap_temp_state_change_oid.length());
  t->add_integer_var(status_temp_oid.get(), status_temp_oid.length(), static_cast<long>(millidegrees));
  Send(std::move(t));
}

// The third argument is the packet session's state, while the last is the packet registration.
// Receivers see the variables in the order of the table below, so keep it.
void ProductTraps::send_wls_trap(long circuit, long rssi, long packet_state, long csd_state, long packet) {
  if (!agent_.Controller().Serving() || trap_wls_state_change_oid.get() == nullptr) return;
  auto t = std::make_shared<zlb::snmp::mib::trap>("wlsTrap", trap_wls_state_change_oid.get(),
                                                   trap_wls_state_change_oid.length());
  const struct {
    const oid_builder& name;
    long value;
  } vars[] = {{wireless_circuit_mode_net_reg_oid, circuit},
              {wireless_rf_level_oid, rssi},
              {wireless_pkt_state_oid, packet_state},
              {wireless_csd_state_oid, csd_state},
              {wireless_packet_net_reg_oid, packet}};
  for (const auto& v : vars) t->add_integer_var(v.name.get(), v.name.length(), v.value);
  Send(std::move(t));
}

// Sends the point's number, state and toggle count. The index counts from 0 and is sent from 1, so
// index 0 goes out as 1.
void ProductTraps::generate_trap(gpio::point& point, int index) {
  if (!agent_.Controller().Serving() || gpio_inputs_table_oid.get() == nullptr) return;
  const bool input = point.type == gpio::input;
  const oid_builder& notification = input ? trap_gpio_input_oid : trap_gpio_output_oid;
  const oid_builder& table = input ? gpio_inputs_table_oid : gpio_outputs_table_oid;
  // The table's entry and a column, with no row index.
  unsigned long var[PREFIX_LENGTH + 8] = {};
  const unsigned length = table.length();
  // Two more places are needed, for the entry and the column; a longer identifier drops the
  // notification instead of writing past the array.
  if (length + 2 > sizeof var / sizeof var[0]) return;
  for (unsigned i = 0; i < length; ++i) var[i] = table.get()[i];
  var[length] = 1;
  auto t = std::make_shared<zlb::snmp::mib::trap>("gpioTrap", notification.get(), notification.length());
  // Only the last arc changes between variables. The array is reused and gone before the agent's
  // thread sends, so the trap must hold its own copy of each name.
  var[length + 1] = 1;
  t->add_integer_var(var, length + 2, static_cast<long>(index + 1));
  var[length + 1] = 3;
  t->add_integer_var(var, length + 2, static_cast<long>(point.closed.load() ? 1 : 0));
  var[length + 1] = 4;
  t->add_counter_var(var, length + 2, static_cast<unsigned long>(point.toggles.load()));
  Send(std::move(t));
}

// The job shares ownership, which keeps the trap alive until it has run; std::function needs a
// copyable capture, which a unique_ptr would not be.
void ProductTraps::Send(std::shared_ptr<zlb::snmp::mib::trap> t) {
  // Built here with the values of the moment, sent by the agent's thread.
  agent_.Controller().Call([t] {
    if (t != nullptr) t->send();
  });
}

// The objects are built only when the factory is called, so the arena must still exist then. The
// links get plain pointers, so traps must outlive their use.
void AttachProductMib(arena& a, service_links& links, ProductTraps& traps) {
  a.snmp.SetMibFactory([&a] { return std::make_unique<BelvinMIB>(a); });
  links.snmp.store(&traps);
  links.gpio_trap.store(&traps);
}

}  // namespace zt::qnv::snmp
