// The module types driven by the hso kernel driver: loading the driver,
// finding the module's ports (each /sys/class/tty/ttyHS<n>/hsotype says which
// function /dev/ttyUSB<n> is), and the packet-data call on the control port
// with the module's own "_OWANCALL"/"_OWANDATA" commands, which configures
// "hso0" with the address the module reports. No pppd is involved.
//
// The session thread "hsopacket", started by the first Start, then idles in
// state 0 between sessions:
//
//   0 idle --Start--> 1 --ports, ConfigureModule--> 2 call requested
//   2 --"_OWANCALL: 1, 1"--> 3 connected
//   2/3 --lost, failed, silent, no address, Stop (4)--> hang-up --> 0
//
// The state turns 0 only once the hang-up has run.
//
// A stop wakes the thread out of every wait it makes (the idle wait, the
// port waits, the pauses between configuration steps).
#pragma once

#include <atomic>
#include <string>

#include "monitor/network/ppp-secrets.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"

namespace zt::qnv::wls_3g {

// Loads the driver and waits for its first port; false when none came.
bool HSOStartDriver();
// The unit paths of the ports found ("" for a function not found).
void HSOFindDevices(std::string& modem, std::string& application, std::string& diagnostic, std::string& control,
                    std::string& gps);
void HSOFindDevices(std::string& modem, std::string& application, std::string& diagnostic, std::string& control);

class HSOPacketSession : public zlb::os::thread<HSOPacketSession> {
 public:
  enum states : int { idle = 0, start_requested = 1, call_requested = 2, connected = 3, stop_requested = 4 };

  HSOPacketSession();
  // Ends the thread (a call up is hung up first).
  virtual ~HSOPacketSession();
  HSOPacketSession(HSOPacketSession const&) = delete;
  HSOPacketSession& operator=(HSOPacketSession const&) = delete;

  // Only while the session is not connected; false for a null APN.
  bool Configure(char const* apn, ::zt::qnv::ppp::authentication auth, char const* user, char const* password);
  void Start();
  // True when the session is idle (with wait: once it is).
  bool Stop(bool wait);
  void ResetBadConnectionAttemptCount() { bad_attempts_.store(0); }
  // While set, missing replies are waited for instead of counted.
  void SetATPause(bool on) { at_pause_.store(on); }

  int GetState() const;
  int GetBadConnectionAttempts() const { return bad_attempts_.load(); }

  // The pieces of a session, on an open control port.
  // False (and logged) when a value holds what the commands cannot carry.
  bool ValuesCarried();
  std::string StepCommand(int step, std::string& shown);
  bool ConfigureModule(int fd);
  void StatusLoop(int fd);
  void ProcessIPConfig(std::string const& line);

  // The control port at 19200 8N1 without flow control, emptied; -1 on failure.
  static int OpenSerial(std::string const& path);

  static constexpr char const* INTERFACE = "hso0";

 protected:
  // The unit's side of the session; tests replace them.
  virtual std::string FindControlPort();
  virtual int OpenControlPort(std::string const& path) { return OpenSerial(path); }
  // A command line through the shell (the values in it are checked).
  virtual void RunCommand(std::string const& command);
  // One line after the "HSO Packet: " prefix, on standard output.
  virtual void Log(std::string const& text);
  // Ends the thread; a derived class calls it first in its destructor.
  void Shutdown();
  // For doubles that drive the status loop without a configuration.
  void EnterState(int s) { SetState(-1, s); }

 private:
  enum wait_result : int { ready = 1, timed_out = 0, failed = -1, hung_up = -2, stopped = -3 };

  void ThreadMain();
  void HangUp();
  // Waits for the port (fd < 0: only for the time) or a stop.
  wait_result Wait(int fd, short events, unsigned long timeout_ms);
  // A pause between steps; false when a stop came.
  bool Pause(unsigned long ms) { return Wait(-1, 0, ms) != stopped; }
  bool StopPending() const;
  bool WriteCommand(int fd, std::string const& command, std::string const& shown);
  bool SetState(int from_not, int to);

  mutable zlb::os::mutex state_mutex_{false};
  std::atomic<int> state_{idle};
  std::atomic<bool> at_pause_{false};
  long connect_time_ = 0;
  long connect_monotonic_ = 0;
  std::string apn_;
  std::string user_;
  std::string password_;
  ::zt::qnv::ppp::authentication auth_ = ::zt::qnv::ppp::auth_none;
  std::atomic<int> bad_attempts_{0};
  // Port input not yet cut into lines, from the configuration on.
  std::string rx_;
  // Counts stops and starts, so a wait sees one that came while it was not
  // yet waiting; the pipe wakes a wait in poll().
  std::atomic<unsigned long> wakes_{0};
  int wake_pipe_[2] = {-1, -1};
  bool thread_started_ = false;  // under the state mutex
  std::atomic<bool> quit_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace zt::qnv::wls_3g
