// The dial-on-demand manager's settings, owner calls, timer sequence,
// monitor parsing, back-off rule and staged stop.
#include "monitor/network/diald-manager.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/network/interface-data.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/buffers/lines.h"
#include "zlb/configs/field-table.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::diald {

namespace {

// Runs a dial-on-demand daemon for one port as a timer-driven state machine. Owner calls only set
// flags and arm the timer; timeout() then launches the daemon, waits for its network device,
// subscribes to its monitor FIFO and later steps it through a staged stop. Once the monitor is
// open, readable() feeds its bytes to the parser, and the resulting events set the dial state and
// drive the back-off rule, which may stop the daemon so that it is launched afresh. Settings,
// device name, command line and last result are used under lock_, while the process and dial
// states are read without it.
constexpr int MAX_KEY = 32;
constexpr std::size_t MONITOR_READ = 63;
// Reads of the monitor FIFO in one turn of the loop.
constexpr int READS_PER_TURN = 64;
constexpr std::size_t PID_FILE_LIMIT = 512;

struct state_text {
  const char* name;
  const char* description;
};

// The position of a row is its state value, because diald_state_from_name returns the index and
// diald_state_description indexes with it. A row moved or inserted without the same change to the
// state constants would mislabel states and upset the range tests in is_diald_connected_to_modem.
constexpr state_text STATES[] = {
    {"DOWN", "Offline"},
    {"CONNECT", "Dialing"},
    {"STOP_DIAL", "Ending dial"},
    {"KILL_DIAL", "Ending dial"},
    {"START_LINK", "Starting connection"},
    {"STOP_LINK", "Closing connection"},
    {"KILL_LINK", "Closing connection"},
    {"UP", "Online"},
    {"DISCONNECT", "Closing connection"},
    {"CLOSE", "Waiting for retry"},
    {"RETRY", "Error"},
    {"ERROR", "Error"},
    {"ZOMBIE", "Internal Error"},
    {"HALF_DEAD", "Internal Error"},
};
constexpr int NAMED_STATES = sizeof STATES / sizeof STATES[0];

// A longer key is cut to MAX_KEY characters. The prefix "diald-nums-" takes 11 of the 32, so names
// that differ only after their 21st character would share that key.
std::string key_of(const char* format, const char* name) {
  char key[MAX_KEY + 1];
  std::snprintf(key, sizeof key, format, name);
  return key;
}

// The states in which the link is being made or in use.
bool connecting_or_up(diald_state s) {
  return s == STATE_DOWN || s == STATE_CONNECT || s == STATE_START_LINK || s == STATE_UP;
}

}  // namespace

const char* diald_state_description(diald_state state) {
  if (state >= 0 && state < NAMED_STATES) return STATES[state].description;
  return "Internal Error";
}

const char* diald_modes_description(diald_modes mode) {
  switch (mode) {
    case MODE_DISABLED:
      return "Disabled";
    case MODE_MANUAL:
      return "Manual";
    case MODE_DEMAND:
      return "Dial on Demand";
    case MODE_ALWAYS:
      return "Always Connected";
  }
  return "Internal Error";
}

// Matches the whole name, case included: "UP" gives 7, while "up" gives STATE_UNKNOWN.
diald_state diald_state_from_name(const std::string& name) {
  for (int i = 0; i < NAMED_STATES; ++i)
    if (name == STATES[i].name) return i;
  return STATE_UNKNOWN;
}

data::data(zlb::configs::agent& store, const char* name)
    : numbers(store, key_of("diald-nums-%s", name).c_str(), ""), element(store, key_of("diald-%s", name).c_str(), "") {}

// A value that is not a whole decimal number keeps its field.
zlb::configs::field_table data::fields() {
  using namespace zlb::configs;
  // One table serves both reading and writing, so a field added here is loaded and stored alike.
  // The letters identify the values in the stored element; changing one orphans settings already
  // saved.
  return {whole_number('m', mode),
          whole_number('i', idle_minutes),
          whole_number('a', max_attempts),
          whole_number('g', min_good_minutes),
          whole_number('r', redial_seconds),
          whole_number('b', backoff_seconds),
          whole_number('t', dial_timeout),
          whole_flag('d', debug)};
}

void data::update() { zlb::configs::read_fields(element, fields()); }

void data::finalise() { zlb::configs::write_fields(element, fields()); }

manager::manager(arena& a, char const* name) : settings(a.store, name), arena_(a) {}

manager::~manager() { close_fifos(); }

void manager::register_interface(interface::data& iface) { iface_ = &iface; }

void manager::start(int port, char const* device, ppp_config& ppp) {
  {
    zlb::os::mutex_guard g(lock_);
    port_ = port;
    device_ = device != nullptr ? device : "";
    ppp_ = ppp;
    // The unit's program under the root; check_process compares the words
    // of the whole command line, so the daemon of one port is never taken
    // for another's whose name runs on.
    command_ = zt::platform::unit_path("/bin/diald") + " -f /tmp/diald." + base_name();
  }
  reset(false);
}

void manager::write_ppp_conf(ppp_config& ppp) {
  zlb::os::mutex_guard g(lock_);
  ppp_ = ppp;
}

// Only the demand and always modes launch from here. Manual mode stops too, so a manual connection
// needs its own call to start().
void manager::reset(bool wait) {
  int mode = get_mode();
  if (mode == MODE_DEMAND || mode == MODE_ALWAYS)
    start();
  else
    stop(wait);
}

// Clears the back-off history first, so an owner's start gets the full number of attempts again.
// If the manager is already running, this acts as a restart.
void manager::start() {
  short_connections_ = 0;
  backoff_ = false;
  if (!running_.load()) {
    {
      zlb::os::mutex_guard g(lock_);
      last_result_.clear();
    }
    // Must be set before the timer fires: timeout() in PROCESS_IDLE launches nothing while
    // running_ is clear.
    running_ = true;
    set_timeout(FIRST_TIMER_MS);
  } else {
    // Stopped, then launched again since running stays set.
    terminate_requested_ = true;
    set_timeout(1);
  }
}

// The exchange makes repeated calls harmless, since only the one that clears running_ requests
// termination. Without wait the result tells whether the modem is free now; with wait the call
// blocks for up to STOP_TRIES pauses and also returns true when they run out.
bool manager::stop(bool wait) {
  if (running_.exchange(false)) {
    terminate_requested_ = true;
    set_timeout(1);
  }
  if (!wait) return !is_diald_connected_to_modem();
  for (int i = 0; i < STOP_TRIES; ++i) {
    if (!is_diald_connected_to_modem()) return true;
    zlb::os::delay(STOP_TRY_US);
  }
  return true;
}

bool manager::is_diald_connected_to_modem() {
  // The dial state keeps its last value after the daemon has gone, so the process state has to be
  // asked first.
  if (process_state_.load() == PROCESS_IDLE) return false;
  diald_state s = dial_state_.load();
  if (s >= STATE_CONNECT && s <= STATE_DISCONNECT) return true;
  // After a close the modem still counts as in use until CLOSE_HOLD_S seconds have passed since
  // the state was entered.
  if (s == STATE_CLOSE) return zlb::os::elapsed(state_entered_.load()) < CLOSE_HOLD_S;
  if (s == STATE_DOWN || (s >= STATE_RETRY && s <= STATE_UNKNOWN)) return false;
  ZT_ASSERT(false);
  return false;
}

bool manager::can_start() { return !running_.load() && process_state_.load() == PROCESS_IDLE; }

void manager::update() {
  zlb::os::mutex_guard g(lock_);
  settings.update();
}

void manager::finalise() {
  zlb::os::mutex_guard g(lock_);
  settings.finalise();
}

int manager::get_mode() {
  zlb::os::mutex_guard g(lock_);
  return settings.mode;
}

std::string manager::get_last_result() {
  zlb::os::mutex_guard g(lock_);
  return last_result_;
}

std::string manager::get_command() {
  zlb::os::mutex_guard g(lock_);
  return command_;
}

std::string manager::base_name() {
  zlb::os::mutex_guard g(lock_);
  std::size_t slash = device_.rfind('/');
  return slash == std::string::npos ? device_ : device_.substr(slash + 1);
}

bool manager::get_event_set(int& fd, int& events) {
  if (monitor_fifo_ < 0) return false;
  fd = monitor_fifo_;
  events = zlb::async::readable_event;
  return true;
}

bool manager::writable() { return true; }

bool manager::errored() {
  terminate();
  return true;
}

bool manager::daemon_running() { return check_process(get_command().c_str()) != 0; }

bool manager::timeout() {
  // A requested stop takes precedence over the step that was due, whatever the process state.
  if (terminate_requested_.load()) {
    terminate();
    return true;
  }
  switch (process_state_.load()) {
    case PROCESS_IDLE:
      if (!running_.load()) {
        set_timeout(0);
        break;
      }
      dial_started_ = zlb::os::uptime();
      initiate();
      // Drops the state left by the previous daemon, so that the first event of the new one is
      // compared with DOWN in backoff_rule.
      dial_state_ = STATE_DOWN;
      process_state_ = PROCESS_LAUNCHED;
      countdown_ = START_COUNT;
      set_timeout(LAUNCH_CHECK_MS);
      break;
    case PROCESS_LAUNCHED:
      if (!daemon_running()) {
        terminate();
        break;
      }
      process_state_ = PROCESS_WAIT_DEVICE;
      countdown_ = START_COUNT;
      set_timeout(STEP_MS);
      break;
    case PROCESS_WAIT_DEVICE:
      if (!daemon_running()) {
        terminate();
      } else if (extract_interface()) {
        // The countdown is not reset here, so waiting for the device and waiting for the monitor
        // share one START_COUNT budget.
        process_state_ = PROCESS_CONNECT_MONITOR;
      } else if (--countdown_ <= 0) {
        terminate();
      }
      break;
    case PROCESS_CONNECT_MONITOR:
      if (!daemon_running() || control_fifo_ < 0) {
        terminate();
        break;
      }
      // Repeated on each tick until readable() gets the first bytes and moves the state on to
      // PROCESS_MONITORING.
      write_control(("monitor 23 /var/run/diald.monitor." + base_name() + "\n").c_str());
      unblock();
      if (--countdown_ <= 0) terminate();
      break;
    case PROCESS_MONITORING:
      if (!daemon_running()) terminate();
      break;
    case PROCESS_STOPPING: {
      int pid = check_process(get_command().c_str());
      if (pid != 0) {
        // The stop escalates as this count falls: terminate() has already asked over the control
        // FIFO, SIGTERM follows when the count equals SIGTERM_AT, and SIGKILL at zero. The
        // equality test sends SIGTERM just once.
        --countdown_;
        std::string device;
        {
          zlb::os::mutex_guard g(lock_);
          device = device_;
        }
        if (countdown_ == SIGTERM_AT) {
          std::cout << "SERIAL " << device << ": sending SIGTERM to the diald process" << std::endl;
          kill_process(get_command().c_str(), false);
          close_fifos();
        }
        if (countdown_ <= 0) {
          std::cout << "SERIAL " << device << ": sending SIGKILL to the  diald process" << std::endl;
          ::kill(pid, SIGKILL);
          process_state_ = PROCESS_IDLE;
          set_timeout(STEP_MS);
        }
      } else {
        close_fifos();
        // With running_ still set, the next tick in PROCESS_IDLE launches the daemon again; this
        // is how restarts and back-off changes take effect.
        process_state_ = PROCESS_IDLE;
        set_timeout(RELAUNCH_MS);
      }
      break;
    }
    default:
      ZT_ASSERT(false);
      break;
  }
  return true;
}

void manager::unblock() {
  if (!running_.load()) return;
  write_variables();
  // Demand mode lifts the force so that traffic decides when to dial; the other modes, manual
  // included, hold the link up.
  write_control(get_mode() == MODE_DEMAND ? "unblock\nunforce\n" : "unblock\nforce\n");
}

void manager::write_control(const char* text) {
  if (control_fifo_ < 0) return;
  std::size_t length = std::strlen(text);
  // A daemon that reads nothing fills the FIFO; what does not fit is lost.
  if (::write(control_fifo_, text, length) < 0) {
  }
}

// Takes the second non-empty line of the daemon's pid file as the device name. For example, "412",
// a blank line and "sl0" yield "sl0". A missing, empty or half-written file returns false, and
// timeout() tries again on a later tick.
bool manager::extract_interface() {
  std::string host = zt::platform::unit_path("/var/run/diald.pid." + base_name());
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[PID_FILE_LIMIT];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return false;
  std::string text(buffer, static_cast<std::size_t>(n));
  std::string line;
  int non_empty = 0;
  std::string device;
  while (read_line_until_eof(true, text, line)) {
    if (line.empty()) continue;
    if (++non_empty == 2) {
      device = line;
      break;
    }
  }
  // Only a name the registry accepts; until then the daemon is awaited.
  if (!interface::valid_device_name(device)) return false;
  set_alias_device(device);
  return true;
}

void manager::set_alias_device(const std::string& name) {
  if (iface_ == nullptr) return;
  {
    zlb::os::mutex_guard g(iface_->lock);
    iface_->alias_device = name;
  }
  arena_.interfaces.wake_signaler();
}

void manager::terminate() {
  // A manual connection ends for good here, because a clear running_ prevents the relaunch from
  // PROCESS_IDLE.
  if (get_mode() == MODE_MANUAL) running_ = false;
  terminate_requested_ = false;
  int ps = process_state_.load();
  // A stop already under way keeps its countdown; restarting it on every call could put off the
  // signals indefinitely.
  if (ps == PROCESS_IDLE || ps == PROCESS_STOPPING) {
    set_timeout(STEP_MS);
    return;
  }
  if (iface_ != nullptr) {
    // The lock is released before set_alias_device is called, as that method takes it itself.
    bool had;
    {
      zlb::os::mutex_guard g(iface_->lock);
      had = !iface_->alias_device.empty();
    }
    if (had) set_alias_device("");
  }
  write_control("delayed-quit\nunforce\nblock\ndown\n");
  countdown_ = STOP_COUNT;
  set_timeout(STEP_MS);
  process_state_ = PROCESS_STOPPING;
}

bool manager::readable() {
  for (int i = 0; i < READS_PER_TURN; ++i) {
    if (monitor_fifo_ < 0) return true;
    char buffer[MONITOR_READ];
    ssize_t n = ::read(monitor_fifo_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // End of file, or any error other than those above, means the monitor is lost, so the daemon
    // is stopped.
    if (n <= 0) {
      terminate();
      return true;
    }
    // The first bytes prove that the monitor command was accepted, which ends the repeated
    // subscription in timeout().
    if (process_state_.load() == PROCESS_CONNECT_MONITOR) {
      process_state_ = PROCESS_MONITORING;
      set_timeout(MONITORING_MS);
    }
    for (const auto& e : monitor_.take(buffer, static_cast<std::size_t>(n))) handle_monitor_event(e);
  }
  return true;
}

void manager::handle_monitor_event(const monitor_event& e) {
  bool debug;
  {
    zlb::os::mutex_guard g(lock_);
    debug = settings.debug;
  }
  if (e.kind == monitor_event::RESULT) {
    {
      zlb::os::mutex_guard g(lock_);
      last_result_ = e.text;
    }
    std::cout << "DIAL: result - " << e.text << std::endl;
    return;
  }
  // An unmapped name is still stored as STATE_UNKNOWN and passed to backoff_rule, where it counts
  // as having left the link.
  diald_state next = diald_state_from_name(e.text);
  if (next == STATE_UNKNOWN) std::cout << "DIAL: unable to map state " << e.text << std::endl;
  // The line and the cleared result come before the new state shows, so
  // that whoever sees the state sees them too.
  if (debug) std::cout << "DIAL: new dial state " << e.text << std::endl;
  if (next == STATE_CONNECT) {
    zlb::os::mutex_guard g(lock_);
    last_result_.clear();
  }
  diald_state before = dial_state_.exchange(next);
  state_entered_ = zlb::os::uptime();
  if (next == STATE_CONNECT) dial_started_ = zlb::os::uptime();
  backoff_rule(before, next);
}

void manager::backoff_rule(diald_state before, diald_state after) {
  // Acts only on the step out of the connecting or up states, so a connection is counted once: UP
  // to DISCONNECT passes, the following DISCONNECT to CLOSE does not.
  if (!connecting_or_up(before) || connecting_or_up(after)) return;
  int mode, max_attempts, min_good_minutes;
  {
    zlb::os::mutex_guard g(lock_);
    mode = settings.mode;
    max_attempts = settings.max_attempts;
    min_good_minutes = settings.min_good_minutes;
  }
  if (mode == MODE_MANUAL) {
    // A manual connection is not redialled.
    terminate();
    return;
  }
  if (mode != MODE_DEMAND && mode != MODE_ALWAYS) return;
  long good = static_cast<long>(min_good_minutes) * 60;
  // Time runs from the last CONNECT, or from the launch if there was none, so dialing is included.
  // With min_good_minutes at 2, a link lost after 50 seconds is below 120 and counts as short;
  // with max_attempts at 3, the third in a row switches to back-off.
  if (static_cast<long>(zlb::os::elapsed(dial_started_.load())) < good) {
    int shorts = ++short_connections_;
    if (!backoff_.load() && shorts >= max_attempts) {
      std::cout << "DIAL: switching to backoff timers" << std::endl;
      backoff_ = true;
      terminate();
    }
  } else {
    short_connections_ = 0;
    // One good connection ends back-off. The daemon is stopped only if back-off was on, and
    // running_ stays set so that it comes back.
    if (backoff_.exchange(false)) {
      std::cout << "DIAL: switching to primary timers" << std::endl;
      terminate();
    }
  }
}

}  // namespace zt::qnv::diald
