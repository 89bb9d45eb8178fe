// What the service's monitor thread and temperature alarm call of managers
// that are built in later steps: the front-panel LEDs, the power functions
// and the alarm channels. Each is an interface the manager implements; the
// manager (or a test) sets the service's pointer once it exists, and while
// the pointer is null the call is skipped.
#pragma once

#include <atomic>
#include <string>

namespace zt::qnv {

// The status and signal LEDs as the monitor drives them; modes 0 off, 2 the
// LED's B colour, 3 its A colour. On the status LED 3 is normal operation
// and 2 a fault.
class monitor_leds {
 public:
  virtual ~monitor_leds() = default;
  virtual void set_status(int mode) = 0;
  virtual void set_signal(int mode) = 0;
};

// Powering the unit down for a time and back up, or restarting it at once
// with 0; true when the power-down is under way.
class power_functions {
 public:
  virtual ~power_functions() = default;
  virtual bool reboot_now(unsigned long seconds) = 0;
};

// The SNMP agent's notification "tempTrap" with the temperature.
class snmp_temperature_trap {
 public:
  virtual ~snmp_temperature_trap() = default;
  virtual void send_temperature_trap(int millidegrees) = 0;
};

// The DNP3 endpoint's temperature event.
class dnp3_temperature_event {
 public:
  virtual ~dnp3_temperature_event() = default;
  virtual void temp_event() = 0;
};

// The cellular SMS service's status message; it counts against the SMS
// limiter itself.
class status_sms_sender {
 public:
  virtual ~status_sms_sender() = default;
  virtual void distribute_status_sms() = 0;
};

// The e-mail service's status message; it counts against the e-mail limiter
// itself.
class status_email_sender {
 public:
  virtual ~status_email_sender() = default;
  virtual void GenerateSystemStatusEmail(const std::string& text) = 0;
};

// The service's pointers; none is owned.
struct service_links {
  std::atomic<monitor_leds*> leds{nullptr};
  std::atomic<power_functions*> power{nullptr};
  std::atomic<snmp_temperature_trap*> snmp{nullptr};
  std::atomic<dnp3_temperature_event*> dnp3{nullptr};
  std::atomic<status_sms_sender*> sms{nullptr};
  std::atomic<status_email_sender*> email{nullptr};
};

}  // namespace zt::qnv
