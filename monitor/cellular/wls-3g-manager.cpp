// The cellular manager's construction, settings and lifecycle: powering the
// module, finding its ports, the band groups and the "wls-3g-params" record.
#include "monitor/cellular/wls-3g-manager.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <iostream>
#include <string_view>

#include "hardware/mixins.h"
#include "hardware/modem.h"
#include "monitor/arena.h"
#include "monitor/service.h"
#include "monitor/cellular/outside-text.h"
#include "monitor/cellular/wls-3g-hso.h"
#include "monitor/process.h"
#include "monitor/utils.h"
#include "zlb/configs/field-table.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::wls_3g {

namespace {

constexpr char const* STATUS_THREAD = "wlsstat";
constexpr int STATUS_PRIORITY = 105;
constexpr int STATUS_STACK = 4096;
constexpr int CELLULAR_LOOP_PRIORITY = 100;
constexpr int CELLULAR_LOOP_MAX_MS = 1000;

constexpr int PORT_ATTEMPTS = 5;
constexpr unsigned long PORT_RETRY_US = 3000000;
constexpr unsigned long PROBE_ANSWER_US = 2000000;
constexpr int PROBE_DRAIN_MS = 500;

constexpr unsigned CUSTOM_GROUP = 5;

// A group's id is also its bit number in module_row::groups. The value 53 is binary 110101, so
// bits 0, 2, 4 and 5 are set: "All bands", "UMTS only", "GSM only" and "Custom" can be picked
// directly, while groups 1 and 3 need the detour in process_bands.
const band_group band_groups[] = {
    {0, "All bands", 0xf0f},        {1, "UMTS 850Mhz", 0x001}, {2, "UMTS only", 0x00f},
    {3, "UMTS 850Mhz / GSM", 0xf01}, {4, "GSM only", 0xf00},   {5, "Custom", 0xf0f},
};

// What a module type can do. set_module_type copies a row into settings, taking restricted_bands
// in place of bands when factory item_42 is 2. A type without a row here counts as unsupported.
struct module_row {
  unsigned type;
  unsigned capabilities;
  unsigned groups;
  unsigned bands;
  unsigned restricted_bands;
  bool gps;
};
const module_row module_rows[] = {
    {5, 0x41, 53, 0xf0d, 0xf0d, true},
    {7, 0x41, 53, 0xf0a, 0x60a, false},
    {10, 0x41, 53, 0xf0f, 0x60a, true},
};

module_row const* find_module(unsigned type) {
  for (auto const& row : module_rows)
    if (row.type == type) return &row;
  return nullptr;
}

// True only when there is something to read within ms milliseconds. A timeout, a failed poll, or a
// hang-up or error without POLLIN gives false.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0;
}

// A number taken as an int, a negative one as 0.
zlb::configs::field at_least_zero(char letter, unsigned& member) {
  // The closures keep a reference to member, so the field must not outlive it. Without the clamp a
  // stored "-1" would become a huge unsigned value, which matters for the SIM index and the hold
  // minutes.
  return zlb::configs::other(
      letter,
      [&member](const char* v) {
        const int n = zlb::configs::read_wrapped_number(v);
        member = n < 0 ? 0u : static_cast<unsigned>(n);
      },
      [&member] { return std::to_string(static_cast<int>(member)); });
}

// The cellular loop: one per process, made by the first manager.
zlb::async::core& cellular_core() {
  // The static is set up once, on the first call, and the loop is never deleted, so it outlives
  // each manager that uses it. Making it doesn't start it; initialise_csd does that.
  static zlb::async::core* loop = [] {
    auto* c = new zlb::async::core(CELLULAR_LOOP_PRIORITY);
    c->set_max_timeout_ms(CELLULAR_LOOP_MAX_MS);
    return c;
  }();
  return *loop;
}

}  // namespace

band_group const* find_band_group(unsigned id) {
  for (auto const& g : band_groups)
    if (g.id == id) return &g;
  return nullptr;
}

bool SupportsModule(FactoryConfig::ModuleType type) { return find_module(type) != nullptr; }

bool ModuleSupportsGPS(FactoryConfig::ModuleType type) {
  module_row const* row = find_module(type);
  return row != nullptr && row->gps;
}

manager::manager(zt::qnv::arena& a)
    : arena_(a), board_(a.board_support.get()), ppp(a, *this), csd_host(*this, a), csd(&a, csd_host, a.store), sms(a, *this), parser(*this), module_side(&a), serial_side(&a) {
  // GetSimCount gives at least 1, so settings.sims[0] exists from here on. params_fields and
  // read_params index it without a check.
  settings.sim_count = GetSimCount(board_);
  for (unsigned i = 0; i < settings.sim_count; ++i) {
    settings.sims.push_back(std::make_unique<SimManager>());
    settings.sims.back()->Init(settings.debug, a.store, i);
  }
  if (auto* s = sims()) {
    settings.current_sim = s->Sim();
    // The board may report an index beyond the fitted SIMs; slot 0 then stands in, which keeps
    // current_sim a valid index into settings.sims.
    if (settings.current_sim >= settings.sim_count) settings.current_sim = 0;
    settings.sim_selected_at = zlb::os::uptime();
  } else {
    ZT_ASSERT(false);
  }
  settings.params.insert(a.store, "wls-3g-params", "");
  settings.events.init(a.store);
  ppp.set_at_parser(parser);
  status_thread.insert(STATUS_THREAD, *this, &manager::status_manager, STATUS_PRIORITY, STATUS_STACK, 0);
  watch.enable();
}

manager::~manager() {
  // The packet session's thread asks this manager and its driver: it ends
  // before they do.
  ppp.shutdown();
  // The ports' store commands wait on the driver.
  sms.stop_requests();
  shutdown_module(true);
  // The flag is set before the signal, so a thread woken by it already finds stopping_ true. The
  // wait that follows is bounded: 500 rounds of 10 ms, about 5 seconds, after which the destructor
  // goes on regardless.
  stopping_.store(true);
  stop_wake_.signal();
  // Real time: a test's clock may not move while the thread ends.
  for (int i = 0; i < 500 && !zlb::os::thread_erased(status_thread, 0, 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  parser.stop();
  module_side.stop();
  serial_side.stop();
}

// Gives -1 when the board has no SIM support, so callers must check before using it as an index.
int manager::current_sim_index() const {
  auto* s = sims();
  return s == nullptr ? -1 : static_cast<int>(s->Sim());
}

zthw::Mixin::SimSupport* manager::sims() const {
  return dynamic_cast<zthw::Mixin::SimSupport*>(board_);
}

// Never returns 0: a missing board, one without SIM support, or a count of 0 asserts and is
// treated as one SIM. The "sim_count - 1" in read_params relies on this, as it would wrap at 0.
unsigned manager::GetSimCount(zthw::Modems::QNV* board) {
  auto* s = dynamic_cast<zthw::Mixin::SimSupport*>(board);
  if (s == nullptr || s->SimCount() == 0) {
    ZT_ASSERT(false);
    return 1;
  }
  return s->SimCount();
}

void manager::log(std::string const& text) const { std::cout << label << text << std::endl; }

// The link holds no state of its own here: each call goes on to the manager m_ or to a service of
// the arena a_.
int manager::csd_link::PhysicalLayerStatus() const { return m_.PhysicalLayerStatus(); }
int manager::csd_link::sim_state() const { return m_.sim_state(); }
bool manager::csd_link::circuit_registered() const { return m_.is_circuit_mode_registered(); }
void manager::csd_link::rotate_sim(bool count) { m_.rotate_sim(count); }
void manager::csd_link::recheck_events() { m_.recheck_events(); }
void manager::csd_link::request_reboot() { a_.owner.get_datastore().request_reboot(0); }
void manager::csd_link::refresh_firewall() {
  a_.serial.setup_serial_server_access();
  a_.owner.request_firewall_reload();
}
bool manager::csd_link::polling_block() { return m_.parser.polling_block(); }
void manager::csd_link::update_config() { m_.parser.update_config(); }
zlb::serial::controller* manager::csd_link::serial_controller() { return &a_.serial.get_controller(); }
void manager::csd_link::get_time(long& now, bool& zone_set, int& zone) { a_.time.GetTime(now, zone_set, zone); }
void manager::csd_link::set_time(long utc, int zone_minutes) {
  a_.time.SetTime(zt::qnv::time::Manual, &utc, zone_minutes);
}

// Ties the manager to its two loops: the serial controller's core carries module_side and
// serial_side, and the shared cellular loop carries the parser. It must run before start() if the
// diagnostic bridge is wanted, since that needs core.
void manager::initialise_csd(int ports) {
  core = &arena_.serial.get_controller().get_core();
  static bool made = false;
  const bool first = !made;
  made = true;
  cellular_loop = &cellular_core();
  parser.initialise(*cellular_loop);
  module_side.insert(*core);
  serial_side.insert(*core);
  csd.initialise(ports);
  if (!at_commands_) initialise_emulator_commands(ports);
  // Only the first manager starts the shared loop, and as its last step, so its parser is already
  // attached when the loop begins. Later managers attach to the loop that is already there.
  if (first) cellular_loop->start();
}

void manager::set_module_type(FactoryConfig::ModuleType type) {
  module_row const* row = find_module(type);
  // An unknown type leaves the former type and settings untouched.
  if (!ZT_ASSERT(row != nullptr)) return;
  module_type = type;
  settings.capabilities = row->capabilities;
  settings.band_groups_supported = row->groups;
  // The restriction doesn't change every module: type 5 keeps 0xf0d either way, type 7 goes from
  // 0xf0a to 0x60a, and type 10 from 0xf0f to 0x60a.
  const bool restricted = arena_.factory_config.item_42 == 2;
  settings.module_bands = restricted ? row->restricted_bands : row->bands;
  settings.gsm_band_lock = restricted;
  parser.set_module_type(static_cast<int>(type), label);
  ppp.set_module_type(static_cast<int>(type), label);
  csd.set_module_type(static_cast<int>(type), label);
  sms.set_label(label);
  if (row->gps && !gps) gps = std::make_unique<GPSManager>(arena_, *this, type);
}

// The first SIM's PIN is a secret: it is kept once, in that SIM's own
// record, and "s" stays empty here (an older record's "s" is still read).
zlb::configs::field_table manager::params_fields(params_reading& r) {
  using namespace zlb::configs;
  auto on = [](bool b) { return std::string(b ? "1" : "0"); };
  // One table serves both reading and writing, so a key's two directions stay together. Most
  // readers store straight into settings; the PIN and the older band key go to r, because they can
  // only be settled once the whole record is read. The closures refer to r, so the table must not
  // outlive it.
  field_table table = {
      wrapped_flag('d', settings.debug),
      other(
          'o', WlsCommon::OPERATING_MODES,
          [this](const char* v) {
            const int o = read_wrapped_number(v);
            // A number outside the known modes asserts and falls back to packet_data, so
            // operating_mode never holds an undefined value.
            settings.operating_mode = WlsCommon::OPERATING_MODES.holds(o) ? static_cast<WlsCommon::operating_modes>(o)
                                                                          : (ZT_ASSERT(false), WlsCommon::packet_data);
          },
          [this] { return std::to_string(static_cast<int>(settings.operating_mode)); }),
      other(
          'p',
          [&r](const char* v) {
            r.pin_seen = true;
            r.pin_enabled = read_wrapped_number(v) != 0;
          },
          [this, on] { return on(settings.sims[0]->pin_enabled()); }),
      other(
          's',
          [&r](const char* v) {
            r.pin_seen = true;
            r.pin = v;
          },
          [] { return std::string(); }),
      other(
          'a', [this](const char* v) { sms.set_default_policy(read_wrapped_number(v) != 0); },
          [this, on] { return on(sms.default_policy()); }),
      unsigned_number('x', settings.band_mask),
      at_least_zero('y', settings.band_group),
      wrapped_flag('z', settings.diagnostic_bridge),
      at_least_zero('c', settings.primary_sim),
      wrapped_flag('r', settings.sim_redundancy),
      at_least_zero('h', settings.primary_hold_minutes),
      // The older band key: read, never written.
      other(
          'b',
          [&r](const char* v) {
            r.old_group = true;
            r.old_group_value = read_wrapped_number(v);
          },
          nullptr),
  };
  // The keys of older forms, passed over; any other is a fault.
  for (char letter : std::string_view("efgijklmnqtuvw")) table.push_back(other(letter, [](const char*) {}, nullptr));
  // The entries above cover each letter from a to z, so a new key has to be taken out of the
  // passed-over list before it gets an entry of its own.
  table.push_back(other_letters([](const char*) { ZT_ASSERT(false); }));
  return table;
}

void manager::read_params() {
  params_reading r;
  zlb::configs::read_fields(settings.params, params_fields(r));
  {
    zlb::os::mutex_guard g(status_mutex);
    // primary_sim counts from 0 but the log counts from 1. With one SIM fitted and a stored value
    // of 1, the log says SIM 2 is not fitted, using SIM 1, and primary_sim becomes 0.
    if (settings.primary_sim >= settings.sim_count) {
      log(": primary SIM " + std::to_string(settings.primary_sim + 1) + " is not fitted, using SIM " +
          std::to_string(settings.sim_count));
      settings.primary_sim = settings.sim_count - 1;
    }
    // Each reading of the record goes back to the primary SIM and restarts the time since
    // selection, even if another SIM was in use.
    settings.current_sim = settings.primary_sim;
    settings.sim_selected_at = zlb::os::uptime();
  }
  // With neither PIN key in the record, the first SIM's PIN is left alone. With a key but an empty
  // PIN it is cleared, whatever the enabled flag says.
  if (r.pin_seen) {
    SimManager& first = *settings.sims[0];
    if (!r.pin.empty()) {
      first.Pin(r.pin);
      first.PinEnabled(r.pin_enabled);
    } else {
      first.ClearPin();
    }
  }
  // The older key wins over "y" when both are present. Only 0 to 4 carry over: a 3 stays 3, while
  // 5 or -1 becomes 0, all bands.
  if (r.old_group) settings.band_group = r.old_group_value > 4 || r.old_group_value < 0 ? 0 : r.old_group_value;
}

void manager::update(bool second) {
  // Comes first, since it fills the settings shared by the parts updated below.
  read_params();
  settings.events.update();
  for (auto& s : settings.sims) s->Update();
  ppp.update(second);
  csd.update();
  sms.update(second);
  if (gps) gps->Update();
}

void manager::import() {
  ppp.import();
  sms.import();
}

// Sends "AT" and throws the answer away unread; the result tells only whether the port could be
// opened.
bool manager::probe_modem_port() {
  int fd = open_serial(modem_port.c_str(), B19200, 8, 1, 0, 0, false);
  if (fd < 0) return false;
  static constexpr char at[] = "AT\r";
  (void)!::write(fd, at, sizeof at - 1);
  zlb::os::delay(PROBE_ANSWER_US);
  char discard[64];
  // Drains until the port has been silent for PROBE_DRAIN_MS, or until a read fails or reports the
  // end.
  for (;;) {
    if (!wait_readable(fd, PROBE_DRAIN_MS)) break;
    if (::read(fd, discard, sizeof discard) <= 0) break;
  }
  ::close(fd);
  return true;
}

bool manager::SetDevices() {
  for (int attempt = 0; attempt < PORT_ATTEMPTS; ++attempt) {
    // The first attempt uses the module as it stands; each later one toggles it first and gives it
    // time to come back. Five attempts therefore mean at most four toggles.
    if (attempt > 0) {
      toggle();
      zlb::os::delay(PORT_RETRY_US);
    }
    std::string control;
    HSOFindDevices(modem_port, application_port, diagnostic_port, control, gps_port);
    if (!modem_port.empty() && !application_port.empty() && probe_modem_port()) {
      settings.ports_failed = false;
      return true;
    }
  }
  // The message follows the port names left by the last attempt: an empty one means the search
  // failed, otherwise it was the probe.
  if (modem_port.empty() || application_port.empty())
    log(": can't find HSO ports");
  else
    log(": modem port " + modem_port + " is unresponsive");
  settings.ports_failed = true;
  return false;
}

bool manager::Post() {
  if (!ZT_ASSERT(SupportsModule(module_type))) return false;
  if (board_ != nullptr) board_->PowerOnModule();
  HSOStartDriver();
  process qxdm;
  qxdm.start("qxdm-reg-set", 0, false);
  const bool found = SetDevices();
  {
    zlb::os::mutex_guard g(status_mutex);
    module_off = false;
  }
  // Set even when no ports were found, so start() goes ahead after a failed search; the return
  // value and ports_failed carry the failure.
  posted = true;
  return found;
}

void manager::start() {
  if (!posted) return;
  // Settles band_group and band_mask before the parser is started.
  process_bands();
  parser.start(application_port, true);
  if (gps) gps->Start(gps_port);
  {
    zlb::os::mutex_guard g(status_mutex);
    // A shutdown still pending from before would stop the module just started, so it is turned
    // into a restart. Other requests stand, and so does the shutdown when the mode is disabled.
    if (settings.operating_mode != WlsCommon::disabled && module_request_.load() == shutdown_request)
      module_request_.store(restart_request);
  }
  started.store(true);
  if (settings.diagnostic_bridge && !diagnostic_server && core != nullptr) {
    diagnostic_server = std::make_unique<diagnostic::server>(&arena_);
    diagnostic_server->insert(*core);
    diagnostic_server->start(diagnostic_port, static_cast<int>(module_type));
  }
}

void manager::process_bands() {
  data& s = settings;
  band_group const* group = find_band_group(s.band_group);
  // The null check also bounds the shift, as a found group has an id of at most 5. For type 7,
  // "UMTS only" gives 0x00f & 0xf0a = 0x00a.
  if (group != nullptr && (s.band_groups_supported & (1u << s.band_group)) != 0) {
    const unsigned mask = (s.band_group == CUSTOM_GROUP ? s.band_mask : group->mask) & s.module_bands;
    if (mask != 0) {
      s.band_mask = mask;
      return;
    }
  } else if (group != nullptr && (s.band_groups_supported & (1u << CUSTOM_GROUP)) != 0) {
    // A group the module can't pick directly is expressed as Custom, but only if all its bands are
    // there. For group 3 on type 5, 0xf01 & 0xf0d is still 0xf01, so it becomes Custom with that
    // mask; on type 7 it shrinks to 0xf00 and is refused.
    const unsigned mask = group->mask & s.module_bands;
    if (mask != 0 && mask == group->mask) {
      s.band_mask = mask;
      s.band_group = CUSTOM_GROUP;
      return;
    }
  }
  // Whatever could not be honoured, including a Custom mask with no usable band, ends as "All
  // bands" limited to the module's own.
  s.band_mask = s.module_bands & 0xf0f;
  s.band_group = 0;
}

void manager::write_params() {
  // Needed only to build the table; its members are filled by the readers, not by the writers.
  params_reading unused;
  zlb::configs::write_fields(settings.params, params_fields(unused));
}

void manager::finalise() {
  // Runs before the records are written, so that they hold the corrected group and mask rather
  // than the ones asked for.
  process_bands();
  write_records();
  parser.update_config();
}

void manager::write_records() {
  write_params();
  settings.events.finalise();
  for (auto& s : settings.sims) s->Finalise();
  if (gps) gps->Finalise();
  ppp.finalise();
  csd.finalise();
  sms.finalise();
}

void manager::WorkAroundATParserBeingUnresponsive(bool on) {
  csd.WorkAroundATParserBeingUnresponsive(on);
  ppp.WorkAroundATParserBeingUnresponsive(on);
}

void manager::set_network_time(long utc_seconds, int zone_minutes) {
  long utc = utc_seconds;
  // The source is given by number, so renumbering TimeSourceType would change its meaning here
  // without a compile error.
  arena_.time.SetTime(time::TimeSourceType(2), &utc, zone_minutes);
}

}  // namespace zt::qnv::wls_3g
