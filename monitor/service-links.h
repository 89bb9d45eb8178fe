// What the service's monitor thread, temperature alarm and digital inputs
// call of managers that are built in later steps: the front-panel LEDs and
// the alarm channels. Each is an interface the manager implements; the
// manager (or a test) sets the service's pointer once it exists, and while
// the pointer is null the call is skipped.
#pragma once

#include <atomic>
#include <string>

namespace zt::qnv {

namespace gpio {
class point;
}

// The status and signal LEDs as the monitor drives them; modes 0 off, 2 the
// LED's B colour, 3 its A colour. On the status LED 3 is normal operation
// and 2 a fault.
class monitor_leds {
 public:
  virtual ~monitor_leds() = default;
  virtual void set_status(int mode) = 0;
  virtual void set_signal(int mode) = 0;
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

// The cellular SMS service's rate-limited sends of an alarm text: to one
// number, or to every entry of its distribution list marked for alarms.
// True when the message was queued.
class alarm_sms_sender {
 public:
  virtual ~alarm_sms_sender() = default;
  virtual bool SendSMSRateLimited(const char* number, const char* text) = 0;
  virtual bool SendSMSRateLimited(const char* text) = 0;
};

// The SNMP agent's notification "gpioTrap" for a digital input or output
// (index from 0); the caller has counted it against the SNMP limiter.
class gpio_trap_sender {
 public:
  virtual ~gpio_trap_sender() = default;
  virtual void generate_trap(gpio::point& point, int index) = 0;
};

// The DNP3 endpoint's event on its input or output point of that index.
class gpio_dnp3_event {
 public:
  virtual ~gpio_dnp3_event() = default;
  virtual void gpio_event(gpio::point& point, int index) = 0;
};

// The cellular manager's module power, for the power control: a shutdown
// before a reboot (waiting until the module is off, at most 45 s), and a
// restart when a scheduled sleep is cancelled.
class cellular_power {
 public:
  virtual ~cellular_power() = default;
  virtual void shutdown_module(bool wait) = 0;
  virtual void restart_module(bool count) = 0;
};

// The cellular manager's lines of the status e-mail: the signal, the
// registration and the mode with its packet or circuit-switched lines.
class cellular_status_lines {
 public:
  virtual ~cellular_status_lines() = default;
  virtual void status_email_lines(std::string& out) = 0;
};

// The service's pointers; none is owned.
struct service_links {
  std::atomic<monitor_leds*> leds{nullptr};
  std::atomic<snmp_temperature_trap*> snmp{nullptr};
  std::atomic<dnp3_temperature_event*> dnp3{nullptr};
  std::atomic<status_sms_sender*> sms{nullptr};
  std::atomic<status_email_sender*> email{nullptr};
  std::atomic<alarm_sms_sender*> sms_alarm{nullptr};
  std::atomic<gpio_trap_sender*> gpio_trap{nullptr};
  std::atomic<gpio_dnp3_event*> gpio_dnp3{nullptr};
  std::atomic<cellular_power*> cellular{nullptr};
  std::atomic<cellular_status_lines*> cellular_status{nullptr};
};

}  // namespace zt::qnv
