// The hso driver's ports and the packet-data call on the module's control port.
#include "monitor/cellular/wls-3g-hso.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "monitor/cellular/wls-3g-ppp-data.h"
#include "monitor/process.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "zlb/buffers/lines.h"
#include "zlb/log/report.h"
#include "zlb/os/error.h"
#include "zlb/os/time.h"
#include "zlb/os/write-all.h"

namespace zt::qnv::wls_3g {

namespace {

// Waited twice: after modprobe is started, and again once the type file shows up, so that callers
// find the ports settled.
constexpr unsigned long SETTLE_US = 2000000;
constexpr unsigned long LOOK_US = 250000;
constexpr int LOOKS = 50;
constexpr int MAX_PORTS = 10;

// Looked at, not opened: opening a terminal may make it ours.
bool device_exists(std::string const& device) {
  // Only the result of stat matters here; the contents of st are not used.
  struct stat st;
  return ::stat(zt::platform::unit_path(device).c_str(), &st) == 0;
}

}  // namespace

// Starts the module load, then polls sysfs for the first port's type file. A failure is reported
// after about 14.5 s (2 s settling plus 12.5 s of looks); a success costs at least 4 s because of
// the second settling wait. The caller is blocked for all of it.
bool HSOStartDriver() {
  process loader;
  loader.start("modprobe hso tty_major=188", 0, false);
  zlb::os::delay(SETTLE_US);
  for (int i = 0; i < LOOKS; ++i) {
    if (FileExists("/sys/class/tty/ttyHS0/hsotype")) {
      zlb::os::delay(SETTLE_US);
      return true;
    }
    zlb::os::delay(LOOK_US);
  }
  return false;
}

// Fills in the device path for each port type found. The type is read from sysfs under ttyHS<n>,
// but the path handed out is /dev/ttyUSB<n> with the same n. All outputs are cleared first, so an
// empty string means that type was not found. If two ports report the same type, the higher number
// wins.
void HSOFindDevices(std::string& modem, std::string& application, std::string& diagnostic, std::string& control,
                    std::string& gps) {
  modem.clear();
  application.clear();
  diagnostic.clear();
  control.clear();
  gps.clear();
  for (int n = 0; n < MAX_PORTS; ++n) {
    const std::string device = "/dev/ttyUSB" + std::to_string(n);
    std::ifstream type(zt::platform::unit_path("/sys/class/tty/ttyHS" + std::to_string(n) + "/hsotype"));
    // A number without a type file or without a device node is skipped, not taken as the end, so
    // gaps in the numbering do no harm.
    if (!type || !device_exists(device)) continue;
    std::stringstream whole;
    whole << type.rdbuf();
    // The added newline lets a type file without a final line end still yield its last line.
    std::string buffer = whole.str() + "\n", line;
    while (read_line(buffer, line)) {
      std::string* out = line == "Modem"         ? &modem
                         : line == "Application" ? &application
                         : line == "Diagnostic"  ? &diagnostic
                         : line == "Control"     ? &control
                         : line == "GPS"         ? &gps
                                                 : nullptr;
      // The first known type name settles this port; the break leaves only the line loop, and the
      // next port is still looked at.
      if (out != nullptr) {
        *out = device;
        break;
      }
    }
  }
}

void HSOFindDevices(std::string& modem, std::string& application, std::string& diagnostic, std::string& control) {
  // Found like the others but dropped, for callers that have no use for it.
  std::string gps;
  HSOFindDevices(modem, application, diagnostic, control, gps);
}

// --- the packet session

namespace {

constexpr char const* THREAD_NAME = "hsopacket";
constexpr int THREAD_PRIORITY = 80;
constexpr int THREAD_STACK = 4096;
// Upper bound on one idle wait. A start that lands just before Wait notes the wake counter is
// still picked up when this runs out.
constexpr unsigned long IDLE_CHECK_MS = 5000;
constexpr unsigned long REPLY_MS = 2000;
// Used for steps 4 and 6, which switch the radio off and on and may take far longer to answer than
// the 2 s given to other commands.
constexpr unsigned long RADIO_REPLY_MS = 22000;
constexpr unsigned long WRITE_MS = 5000;
constexpr unsigned long STATUS_MS = 15000;
// The call is given up when silence exceeds this: periods 1 and 2 each send a query, the third
// ends it, so after 3 * 15 s = 45 s.
constexpr int SILENT_PERIODS = 2;
// Compared with <=, so counts 0 to 5 allow six recovery rounds in ConfigureModule.
constexpr int MAX_CYCLES = 5;
constexpr std::size_t CONFIG_READ = 249;
constexpr std::size_t STATUS_READ = 127;
// The address report's fields are kept in buffers of this size.
constexpr std::size_t TOKEN_BUFFER = 24;
// On a test's simulated clock a wait is short real looks, each followed by
// this much simulated time.
constexpr int SIMULATED_LOOK_MS = 2;
// A 2 s wait on a simulated clock thus takes about 40 looks.
constexpr unsigned long SIMULATED_STEP_MS = 50;

// This prefix is 14 characters long, so the call's status digit is at index 14; StatusLoop depends
// on that.
char const* const CALL_REPORT = "_OWANCALL: 1, ";
// Also matches "_OWANDATA: 12"; ProcessIPConfig compares the whole number later.
char const* const DATA_REPORT = "_OWANDATA: 1";

// Monotonic time, so that setting the wall clock neither stretches a timeout nor distorts the
// connection time.
long now_ms() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(zt::platform::current_clock().monotonic()).count());
}

bool starts_with(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

std::string error_text(int err) { return zlb::os::system_error_text(err); }

// A dotted IPv4 address and nothing else.
bool dotted_ipv4(std::string const& text) {
  in_addr a;
  return !text.empty() && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// A value that can stand inside the module's quoted command arguments.
bool command_safe(std::string const& text) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, fall
  // below 0x20 and be refused.
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || c == ';' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string two_digits(long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

HSOPacketSession::HSOPacketSession() {
  // Non-blocking on both ends, so that a full pipe cannot hold up Start or Stop, and draining it
  // ends when it is empty. If the pipe cannot be made, both ends are -1: writers skip it and poll
  // ignores it, and a stop is noticed only when the current poll returns for another reason.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
}

HSOPacketSession::~HSOPacketSession() {
  // The thread uses this object and the pipe, so it is told to end before the descriptors are
  // closed.
  Shutdown();
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
}

// Hangs up, then ends the thread, waiting up to 500 * 10 ms = 5 s of real time for it. ended_
// makes a second call return at once, so an explicit Shutdown followed by the destructor is fine.
void HSOPacketSession::Shutdown() {
  if (ended_.load()) return;
  // Must come before quit_ is set: Stop(true) waits for the idle state, which the thread sets
  // inside its loop. If the loop ended first, that wait might never finish.
  Stop(true);
  quit_.store(true);
  wakes_.fetch_add(1);
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "q", 1);
  // Real time: a test's clock may not move while the thread ends.
  for (int i = 0; i < 500 && !zlb::os::thread_erased(*this, 0, 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ended_.store(true);
}

// Stores the settings that the next ConfigureModule run will send. Must not be called while
// connected. A null access point name is refused and leaves the old settings in place; a null user
// or password becomes empty, which leads to a call without authentication.
bool HSOPacketSession::Configure(char const* apn, ::zt::qnv::ppp::authentication auth, char const* user,
                                 char const* password) {
  ZT_ASSERT(GetState() != connected);
  if (apn == nullptr) return false;
  zlb::os::mutex_guard g(state_mutex_);
  apn_ = apn;
  auth_ = auth;
  user_ = user != nullptr ? user : "";
  password_ = password != nullptr ? password : "";
  return true;
}

int HSOPacketSession::GetState() const { return state_.load(); }

// Read without the mutex, as Wait asks this at each turn. The idle state does not count as a stop,
// so StatusLoop checks the state itself as well.
bool HSOPacketSession::StopPending() const { return state_.load() == stop_requested || quit_.load(); }

void HSOPacketSession::Start() {
  {
    // The lock also covers thread_started_, so two starts at once cannot insert the thread twice.
    zlb::os::mutex_guard g(state_mutex_);
    int s = state_.load();
    if (s == call_requested || s == connected) return;
    state_.store(start_requested);
    // The thread starts with the first start, once the object (and any
    // class derived from it) is whole.
    if (!thread_started_) {
      thread_started_ = true;
      insert(THREAD_NAME, *this, &HSOPacketSession::ThreadMain, THREAD_PRIORITY, THREAD_STACK, 0);
    }
  }
  // The state is stored before the counter and the pipe byte, so a woken thread already sees the
  // new state. The byte ends the poll; the counter tells an idle Wait that something happened
  // since it began.
  wakes_.fetch_add(1);
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "s", 1);
}

// Returns true once the session is idle and false if it only left the request. With wait set it
// must not run on the session thread, since that thread is the one that brings the state to idle.
bool HSOPacketSession::Stop(bool wait) {
  {
    zlb::os::mutex_guard g(state_mutex_);
    if (state_.load() == idle) return true;
    state_.store(stop_requested);
  }
  // The mutex is released by now; the thread needs it to set the idle state that the loop below
  // waits for.
  wakes_.fetch_add(1);
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "t", 1);
  if (!wait) return false;
  const bool simulated = zt::platform::current_clock().simulated();
  while (state_.load() != idle) {
    // A simulated delay may take no real time, so this gives the session thread a real chance to
    // run.
    if (simulated) std::this_thread::sleep_for(std::chrono::milliseconds(SIMULATED_LOOK_MS));
    zlb::os::delay(1000000);
  }
  return true;
}

// Sets the state unless it equals from_not, checked and stored under one lock. Passing
// stop_requested keeps a stop from being overwritten; the callers pass -1 when no state is to
// prevent the change.
bool HSOPacketSession::SetState(int from_not, int to) {
  zlb::os::mutex_guard g(state_mutex_);
  if (state_.load() == from_not) return false;
  state_.store(to);
  return true;
}

// The one place where the thread blocks on the port or pauses. With a descriptor it waits for the
// events; with -1 and events set it is the idle wait, which a start also ends; with -1 and no
// events it is a plain pause. A pending stop is checked before each poll and takes precedence over
// readiness.
HSOPacketSession::wait_result HSOPacketSession::Wait(int fd, short events, unsigned long timeout_ms) {
  auto& clk = zt::platform::current_clock();
  const bool simulated = clk.simulated();
  const long deadline = now_ms() + static_cast<long>(timeout_ms);
  // Taken before the first poll, so a byte left in the pipe by an earlier wake is drained without
  // ending the idle wait.
  const unsigned long seen = wakes_.load();
  for (;;) {
    if (StopPending()) return stopped;
    pollfd p[2] = {{fd, events, 0}, {wake_pipe_[0], POLLIN, 0}};
    long left = deadline - now_ms();
    if (left < 0) left = 0;
    // A pause between steps needs no real time on a simulated clock; a
    // stop is still seen at every step of it.
    const int look = !simulated ? static_cast<int>(left) : fd < 0 && events == 0 ? 0 : SIMULATED_LOOK_MS;
    // A descriptor of -1 is left out by poll(2).
    int n = ::poll(p, 2, look);
    if (n < 0) {
      // The time left is worked out again from the fixed deadline, so signals do not lengthen the
      // wait.
      if (errno == EINTR) continue;
      return failed;
    }
    if (p[1].revents & POLLIN) {
      char drain[16];
      // Several wakes may have queued up; a byte left behind would make the next poll return at
      // once.
      while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
      if (StopPending()) return stopped;
    }
    // Tested before the hang-up flags, so that data which arrived just before a hang-up is still
    // read.
    if (fd >= 0 && (p[0].revents & events) != 0) return ready;
    if (fd >= 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return hung_up;
    // The idle wait ends on a start as well.
    if (fd < 0 && events != 0 && wakes_.load() != seen) return ready;
    if (now_ms() >= deadline) return timed_out;
    if (simulated) zlb::os::delay(SIMULATED_STEP_MS * 1000);
  }
}

std::string HSOPacketSession::FindControlPort() {
  std::string modem, application, diagnostic, control;
  HSOFindDevices(modem, application, diagnostic, control);
  return control;
}

// The text is passed on as it stands, so callers must escape or check whatever they put into it.
void HSOPacketSession::RunCommand(std::string const& command) {
  process p;
  p.start(command.c_str(), 0, false);
}

void HSOPacketSession::Log(std::string const& text) { std::cout << "HSO Packet: " << text << std::endl; }

int HSOPacketSession::OpenSerial(std::string const& path) {
  if (!ZT_ASSERT(!path.empty())) return -1;
  int fd = open_serial(path.c_str(), B19200, 8, 1, 0, 0, true);
  if (fd < 0) return -1;
  char discard[256];
  // Throws away old input; a leftover "OK" would otherwise be taken as the answer to the first
  // command. The loop relies on read returning at once when the port is empty.
  while (::read(fd, discard, sizeof discard) > 0) {
  }
  return fd;
}

// Each pass of the loop carries one call from start to hang-up and ends in idle. Nothing redials:
// after a failure or a lost call, another Start is needed.
void HSOPacketSession::ThreadMain() {
  while (!quit_.load()) {
    if (state_.load() == idle) {
      Wait(-1, POLLIN, IDLE_CHECK_MS);
      continue;
    }
    if (state_.load() == stop_requested) {
      // A stop seen here came before any dialling in this pass, so there is nothing to hang up.
      SetState(-1, idle);
      continue;
    }
    std::string port = FindControlPort();
    if (port.empty()) {
      Log("Can't find the control port");
      SetState(-1, idle);
      continue;
    }
    int fd = OpenControlPort(port);
    if (fd < 0) {
      Log("Can't open control port " + port);
      SetState(-1, idle);
      continue;
    }
    if (!ConfigureModule(fd)) {
      // A stop during the configuration still hangs up: the call may have
      // been requested already.
      if (!StopPending()) {
        Log("WAN setup failed.");
        ::close(fd);
        SetState(-1, idle);
        continue;
      }
    }
    // Leaves a pending stop in place; StatusLoop then returns on its state check and the hang-up
    // follows.
    SetState(stop_requested, call_requested);
    StatusLoop(fd);
    ::close(fd);
    Log("Shutting down connection.");
    HangUp();
    // Nonzero only if this call got connected. It serves as the flag, while the length comes from
    // the monotonic time: 125000 ms is 125 s and logs as "2:05". Minutes are not split into hours,
    // so 3725 s logs as "62:05".
    if (connect_time_ != 0) {
      long seconds = (now_ms() - connect_monotonic_) / 1000;
      if (seconds < 0) seconds = 0;
      Log("Connection time " + std::to_string(seconds / 60) + ":" + two_digits(seconds % 60));
      connect_time_ = 0;
    }
    // Idle only now, so that Stop(true) returns after the hang-up; a start
    // that came meanwhile is dropped here.
    SetState(-1, idle);
  }
}

void HSOPacketSession::HangUp() {
  // The port is looked up and opened afresh, because StatusLoop may have ended when the old
  // descriptor hung up.
  int fd = OpenControlPort(FindControlPort());
  if (fd < 0) {
    Log("Can't open control port for close.");
  } else {
    // Written directly, not through WriteCommand: that goes through Wait, which returns stopped
    // while a stop is pending, and the hang-up would never be sent.
    static char const hang_up[] = "AT_OWANCALL=1,0,1\r";
    (void)!::write(fd, hang_up, sizeof hang_up - 1);
    ::close(fd);
  }
  // Done even when the port could not be opened, so the interface does not stay up without a call.
  RunCommand(std::string("ifconfig ") + INTERFACE + " down");
  RunCommand(EscapeShellCharacters(zt::platform::unit_path("/etc/ip-down")));
}

// Sends the whole command, waiting for room before each write. After a short write, say 10 of 18
// bytes, the next one starts at offset 10. A stop returns false without a log entry; other
// failures log shown, never command, as the latter may hold the password.
bool HSOPacketSession::WriteCommand(int fd, std::string const& command, std::string const& shown) {
  std::size_t done = 0;
  long rc = 0;
  int err = 0;
  while (done < command.size()) {
    wait_result w = Wait(fd, POLLOUT, WRITE_MS);
    if (w == stopped) return false;
    if (w != ready) {
      if (w == failed) Log("failed to poll, " + error_text(errno));
      // -2 marks a timeout, for which errno means nothing; only -1 has the error text logged
      // below.
      rc = w == timed_out ? -2 : -1;
      err = errno;
      break;
    }
    ssize_t n = ::write(fd, command.data() + done, command.size() - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      err = errno;
      Log("failed to write, " + error_text(err));
      rc = -1;
      break;
    }
    done += static_cast<std::size_t>(n);
    rc = static_cast<long>(done);
  }
  if (done == command.size()) return true;
  Log("problem sending commmand, rc= " + std::to_string(rc) + ": " + shown);
  if (rc == -1) Log("Errno returned: " + error_text(err));
  return false;
}

// The values go inside the module's quoted arguments; one that could end
// the quote or the command is refused before anything is written.
bool HSOPacketSession::ValuesCarried() {
  struct field {
    char const* name;
    std::string const& value;
    bool safe;
  } const fields[] = {{"access point name", apn_, ppp::apn_acceptable(apn_)},
                      {"user name", user_, command_safe(user_)},
                      {"password", password_, command_safe(password_)}};
  for (auto const& f : fields) {
    // Only the field's name is logged, so a refused password does not appear there.
    if (!f.safe) {
      Log(std::string("The ") + f.name + " holds a character the module's commands cannot carry.");
      return false;
    }
  }
  return true;
}

// The command of a configuration step; shown, what the log may show of it
// when that is not the command itself.
std::string HSOPacketSession::StepCommand(int step, std::string& shown) {
  std::string command;
  switch (step) {
    case 0:
    case 1:
    case 5: command = "AT\r"; break;
    case 2: command = "AT_OWANCALLUNSOL=1\r"; break;
    case 3: command = "AT_OWANCALL=1,0,1\r"; break;
    // Three commands in one line, answered by a single "OK". The registration and signal replies
    // come before it and are the baseline for step 7; the last part switches the radio off, and
    // step 6 switches it on again.
    case 4: command = "AT+CGREG?;+CSQ;+CFUN=0\r"; break;
    case 6: command = "AT+CFUN=1\r"; break;
    case 7: command = "AT+CGREG?;+CSQ\r"; break;
    // Defines context 1, the same number that the call commands and the status reports use.
    case 8: command = "AT+CGDCONT=1,\"IP\",\"" + apn_ + "\"\r"; break;
    case 9:
      // Both a user name and a password are needed; with either one empty, authentication is
      // switched off.
      if (auth_ == ::zt::qnv::ppp::auth_none || user_.empty() || password_.empty()) {
        Log("Not using a password.");
        command = "AT$QCPDPP=1,0\r";
      } else {
        Log("Using a password.");
        const char* kind = auth_ == ::zt::qnv::ppp::auth_chap ? "AT$QCPDPP=1,2," : "AT$QCPDPP=1,1,";
        command = std::string(kind) + "\"" + password_ + "\",\"" + user_ + "\"\r";
        // The credentials never reach the log.
        shown = std::string(kind) + "...";
      }
      break;
    // Step 10, which places the call.
    default: command = "AT_OWANCALL=1,1,1\r"; break;
  }
  return command;
}

// Walks through the numbered steps, sending one command each and reading lines until its "OK". The
// usual path is 0, 1, 2, 3, 8, 9, 10; after exactly one failed call it goes 3, 4, 5, 6, 7, 8 to
// cycle the radio. True means the module accepted the dial command; whether the call comes up is
// reported to StatusLoop.
bool HSOPacketSession::ConfigureModule(int fd) {
  if (!ValuesCarried()) return false;

  int step = 0;
  bool registered = false;
  int signal = 0;
  bool lost = false;
  int cycles = 0;
  // What follows the last "OK" is kept for the status loop.
  std::string& buffer = rx_;
  // Drops what an earlier session left behind.
  buffer.clear();

  for (;;) {
    // Each check of the registration starts with it not lost.
    if (step == 7) lost = false;
    std::string shown;
    const std::string command = StepCommand(step, shown);
    if (shown.empty()) shown = command;
    if (!WriteCommand(fd, command, shown)) return false;

    // Reply lines until this step's "OK".
    int next = -1;
    unsigned long pause_ms = 0;
    bool restart = false;
    while (next < 0 && !restart) {
      std::string line;
      while (next < 0 && read_line(buffer, line)) {
        if (line.empty()) continue;
        if (starts_with(line, "+CGREG: ")) {
          // The status follows the comma: "+CGREG: 0,1" counts as registered, "+CGREG: 0,0" does
          // not. A line without a comma is ignored.
          auto comma = line.find(',');
          if (comma == std::string::npos) continue;
          bool now = std::atoi(line.c_str() + comma + 1) != 0;
          if (step == 4) registered = now;
          if (step == 7 && registered && !now) {
            Log("Registration lost");
            lost = true;
          }
        } else if (starts_with(line, "+CSQ: ")) {
          int value = std::atoi(line.c_str() + 6);
          if (step == 4) signal = value;
          // Only a drop counts as a loss: 17 in step 4 and 0 now is lost, while 0 both times is
          // not.
          if (step == 7 && value == 0 && value != signal) {
            Log("Signal strenth lost");
            lost = true;
          }
        } else if (line == "ERROR") {
          // Step 2 may be refused and the setup goes on. In other steps an "ERROR" is passed over,
          // and the step ends by its timeout unless an "OK" follows.
          if (step == 2) next = 3;
        } else if (line == "OK") {
          switch (step) {
            case 3:
              // Exactly one failed call leads through the radio cycle. After a second failure the
              // count is 2 and the short path is taken again; a connection resets it to 0.
              if (bad_attempts_.load() == 1) {
                pause_ms = 4000;
                next = 4;
              } else {
                pause_ms = 3000;
                next = 8;
              }
              break;
            case 4: pause_ms = 4000; next = 5; break;
            case 6: pause_ms = 4000; next = 7; break;
            case 7:
              if (!lost) {
                next = 8;
              } else if (cycles <= MAX_CYCLES) {
                // Rounds 0 to 5 go back to steps 7, 5, 4, 7, 5, 4: check again, switch the radio
                // on again, then off and on. Going back to step 4 also takes a new baseline for
                // the comparison.
                static int const back[] = {7, 5, 4};
                next = back[cycles % 3];
                ++cycles;
                pause_ms = 3000;
              } else {
                Log("Unable to recover from cycling the wireless functionality.");
                pause_ms = 3000;
                // Recovery is given up, not the call: dialling is tried all the same.
                next = 8;
              }
              break;
            case 10: return true;
            default: next = step + 1; break;
          }
        }
      }
      if (next >= 0) break;

      // The limit applies to each quiet spell, not to the whole step; any input starts it anew.
      wait_result w = Wait(fd, POLLIN, step == 4 || step == 6 ? RADIO_REPLY_MS : REPLY_MS);
      if (w == stopped) return false;
      if (w == timed_out) {
        if (at_pause_.load()) continue;
        Log("Timeout setting up connection, state " + std::to_string(step));
        // Only the first "AT" is repeated, until the module answers or a stop comes. A timeout in
        // a later step fails the setup.
        if (step != 0) return false;
        restart = true;
        break;
      }
      if (w == hung_up) {
        Log("Connection EOF");
        return false;
      }
      if (w == failed) {
        Log("poll error: " + error_text(errno));
        return false;
      }
      char chunk[CONFIG_READ];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        // Replies may be split over reads; the incomplete rest stays here until its line end
        // arrives.
        buffer.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        Log("Connection EOF");
        return false;
      } else if (errno != EAGAIN && errno != EINTR) {
        Log("read error: " + error_text(errno));
        return false;
      }
    }
    if (restart) continue;
    if (pause_ms != 0 && !Pause(pause_ms)) return false;
    step = next;
  }
}

// Follows the call until it fails, drops, falls silent or is stopped; ThreadMain then hangs up
// whatever the reason. Lines are handled before the first wait, because ConfigureModule may have
// left a report in rx_.
void HSOPacketSession::StatusLoop(int fd) {
  int silence = 0;
  std::string& buffer = rx_;
  for (;;) {
    std::string line;
    while (read_line(buffer, line)) {
      if (line.size() >= 15 && starts_with(line, CALL_REPORT)) {
        // Only a call report resets the count; other input does not.
        silence = 0;
        switch (line[14]) {
          case '1': {
            bool now_connected = false;
            {
              zlb::os::mutex_guard g(state_mutex_);
              // Checked and changed under the lock, so a stop arriving now is not overwritten. A
              // repeated report while connected finds another state and does nothing.
              if (state_.load() == call_requested) {
                state_.store(connected);
                now_connected = true;
              }
            }
            if (now_connected) {
              bad_attempts_.store(0);
              Log("Connection established.");
              connect_time_ = zt::platform::current_clock().wall().tv_sec;
              connect_monotonic_ = now_ms();
              // Asks for the address; the answer arrives as a data report and goes to
              // ProcessIPConfig.
              if (!WriteCommand(fd, "AT_OWANDATA=1\r", "AT_OWANDATA=1\r")) return;
            }
            break;
          }
          case '3':
            // Read by step 3 of the next ConfigureModule run to choose its path.
            bad_attempts_.fetch_add(1);
            Log("Connection failed.");
            return;
          case '0':
            Log("Connection lost.");
            return;
          default: break;
        }
      } else if (line.size() >= 13 && starts_with(line, DATA_REPORT)) {
        ProcessIPConfig(line);
      }
    }

    // Checked after the lines, since ProcessIPConfig sets the state to idle when there is no
    // usable address.
    int s = state_.load();
    if (s != call_requested && s != connected) return;
    wait_result w = Wait(fd, POLLIN, STATUS_MS);
    // Back to the state check above, which sees the stop and returns.
    if (w == stopped) continue;
    if (w == failed || w == hung_up) return;
    if (w == timed_out) {
      if (at_pause_.load()) {
        silence = 0;
        continue;
      }
      if (++silence > SILENT_PERIODS) {
        Log("Connection timed out.");
        return;
      }
      // A live module answers with a call report, which resets the count.
      if (!WriteCommand(fd, "AT_OWANCALL?\r", "AT_OWANCALL?\r")) return;
      continue;
    }
    char chunk[STATUS_READ];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Brings the interface up from the module's report, writes the name servers to a file and runs the
// ip-up script. Token 2 is the address, tokens 4 and 5 the name servers; token 3 is not used. Runs
// of separators count as one, so an empty field leaves no token.
void HSOPacketSession::ProcessIPConfig(std::string const& line) {
  // Tokens at blanks and commas; "_OWANDATA:" is token 0. A token too long
  // for its buffer is refused rather than cut into another value.
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == ',' || line[i] == '\t')) ++i;
    std::size_t begin = i;
    while (i < line.size() && line[i] != ' ' && line[i] != ',' && line[i] != '\t') ++i;
    if (i > begin) tokens.push_back(line.substr(begin, i - begin));
  }
  // Another context's report ("_OWANDATA: 12, ...") is not ours.
  if (tokens.size() < 2 || tokens[1] != "1") return;
  auto token = [&tokens](std::size_t n) -> std::string {
    // A missing token and an overlong one both become empty, which the callers treat as no value.
    // The longest dotted address has 15 characters and fits.
    if (n >= tokens.size() || tokens[n].size() >= TOKEN_BUFFER) return "";
    return tokens[n];
  };
  const std::string address = token(2);
  // Besides finding a missing address, this keeps anything but digits and dots out of the ifconfig
  // command.
  if (address.empty() || address == "0.0.0.0" || !dotted_ipv4(address)) {
    Log("Didn't get an IP address for the connection.");
    zlb::os::mutex_guard g(state_mutex_);
    // Ends the session: StatusLoop sees the idle state after this line and returns.
    state_.store(idle);
    return;
  }
  Log("IP Address: " + address);
  RunCommand(std::string("ifconfig ") + INTERFACE + " " + address + " dstaddr 10.64.64.64");

  const std::string unit_file = std::string("/var/run/") + INTERFACE + ".resolv";
  zt::platform::make_parent_dirs(unit_file);
  const std::string path = zt::platform::unit_path(unit_file);
  // Never through a link planted in the file's place.
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return;
  std::string text;
  for (int n = 0; n < 2; ++n) {
    const std::string server = token(4 + static_cast<std::size_t>(n));
    if (server.empty() || server == "0.0.0.0" || !dotted_ipv4(server)) continue;
    Log("DNS Server " + std::to_string(n + 1) + ": " + server);
    text += "nameserver " + server + "\n";
  }
  zlb::os::write_all(out, text);
  ::close(out);
  // Run last, when the address is set and the name server file is written and closed.
  RunCommand(EscapeShellCharacters(zt::platform::unit_path("/etc/ip-up")));
}

}  // namespace zt::qnv::wls_3g
