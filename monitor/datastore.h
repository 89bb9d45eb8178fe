// The daemon's own small settings and the status values it shares with other
// subsystems: host name and DNS, the temperature alarm, the reboot request,
// the event rate limiters and the non-volatile log; with the files that apply
// them ("/etc/config/nv.conf", "/etc/config/hosts") and the temperature
// sensor's reading.
//
// Scalars are atomics: the web, shell, SMS and cellular threads read and set
// them while the monitor thread serves them. The texts and addresses are
// guarded by the datastore's own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "monitor/events-generator.h"
#include "monitor/utils.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv {

// The text of a temperature in millidegrees Celsius, to hundredths of a
// degree: 23456 gives "23.45", -500 gives "-0.50".
std::string temp_to_string(int millidegrees);

class datastore {
 public:
  // The temperature alarm's generator and the files of the settings.
  static constexpr const char* TEMP_EVENT_NAME = "sys-temp";
  static constexpr const char* NV_CONF_PATH = "/etc/config/nv.conf";
  static constexpr const char* HOSTS_PATH = "/etc/config/hosts";
  // The debug log mask while non-volatile logging is on: sources 0 to 4.
  static constexpr unsigned long NV_LOG_MASK = 31;

  // Creates the elements in the store with their defaults.
  explicit datastore(zlb::configs::agent& store);
  datastore(const datastore&) = delete;
  datastore& operator=(const datastore&) = delete;

  // Parses the elements (keys it does not know are ignored) and lets the
  // temperature generator read its own.
  void update();
  // Writes every setting back into its element, this build's release first.
  void finalise();

  // --- status block
  // 1 passed, 0 failed; 0 until the power-on checks have run.
  std::atomic<int> post_result{0};
  std::atomic<bool> vpn_error{false};

  // --- DNS settings
  std::string get_hostname() const;
  void set_hostname(const std::string& name);
  zlb::tcpip::address get_primary_dns() const;
  void set_primary_dns(const zlb::tcpip::address& a);
  zlb::tcpip::address get_secondary_dns() const;
  void set_secondary_dns(const zlb::tcpip::address& a);
  std::string get_domain() const;
  void set_domain(const std::string& domain);

  // Installed VPN programs: 1 SSL VPN, 2 IPsec, 4 PPTP/L2TP.
  std::atomic<unsigned> available_vpns{1};

  // --- temperature (millidegrees Celsius)
  std::atomic<bool> temp_sensor_present{false};
  std::atomic<bool> temp_valid{false};
  std::atomic<int> temperature{0};
  std::atomic<int> temp_lowest{999999};
  std::atomic<int> temp_highest{-999999};
  events::generator temp_event;
  // Alarm thresholds in whole degrees; both limits count as normal.
  std::atomic<int> temp_lower{0};
  std::atomic<int> temp_upper{55};

  enum temp_level { temp_normal, temp_low, temp_high };
  temp_level classify(int millidegrees) const;
  // Takes one reading of the sensor at an I2C address: records it and
  // returns the generator's outputs to fire. A sensor file that cannot be
  // read, or gives nothing, only marks the reading invalid (nothing fires).
  unsigned long read_sensor(unsigned address);
  // The sensor's file, "/sys/bus/i2c/devices/0-%04x/temp1_input".
  static std::string sensor_path(unsigned address);
  // The e-mail text of the alarm: "Temperature " + level + the reading.
  std::string temperature_text() const;

  // Set by an import of a backup or a reset from the shell: the stored
  // configuration is no longer the running one, and a restart is due.
  std::atomic<bool> config_replaced{false};

  // --- reboot request, served by the monitor thread; written without a lock.
  void request_reboot(unsigned delay_seconds);
  std::atomic<bool> reboot_requested{false};
  std::atomic<unsigned> reboot_delay{0};
  // Handed to the outside timed-reboot program ("/tmp/timed-reboot").
  std::atomic<unsigned> timed_reboot{0};

  // --- event rate limiters
  rate_limit snmp_limiter;
  rate_limit sms_limiter;
  rate_limit email_limiter;

  // --- non-volatile log
  std::atomic<bool> nv_enabled{true};
  std::atomic<unsigned> nv_rotate_kib{50};
  const unsigned nv_reserved = 0;
  // Minutes between status logs; 0 or less: none.
  std::atomic<int> status_interval{10};

  // Writes "/etc/config/nv.conf": three 32-bit words in the unit's byte
  // order (on, rotate size in bytes, reserved). False when it cannot be
  // created.
  bool write_nv_conf() const;
  // Whether a status log is due at uptime now, the last one at since.
  bool status_log_due(unsigned long since, unsigned long now) const;
  // The status line: "STATUS: SYS: uptime N, temp T" and an end of line.
  void write_status_line(std::ostream& out, unsigned long uptime) const;

  // The configured name up to its first white-space or non-printable
  // character.
  static std::string cut_hostname(const std::string& name);
  // The default name: prefix and the last three bytes of the address, as
  // "%s-%02x-%02x-%02x".
  static std::string default_hostname(const char* prefix, const unsigned char hardware_address[6]);
  // Writes "/etc/config/hosts": "127.0.0.1 localhost " + name. False when it
  // cannot be created.
  static bool write_hosts_file(const std::string& name);

  // The saved release, empty when no build of this daemon saved the store.
  const char* saved_version() { return saved_version_.peek(); }
  // The keys of the elements above, which every saved store holds.
  std::vector<std::string> record_keys() const;
  // The key of the saved release's element.
  const char* saved_version_key() const { return saved_version_.key(); }

 private:
  // The records: "dns-conf" "h=%s;p=%s;s=%s;d=%s" (under the mutex),
  // "temp-event-config" "l=%d;u=%d", "qnv-misc-conf" "r=%d",
  // "global-limiters-config" "a=%d;b=%d;e=%d;f=%d;i=%d;j=%d" (SNMP, SMS and
  // e-mail: period, events) and "sys-nv" "e=%d;r=%d;i=%d".
  zlb::configs::field_table dns_fields();
  zlb::configs::field_table temp_fields();
  zlb::configs::field_table misc_fields();
  zlb::configs::field_table limiter_fields();
  zlb::configs::field_table nv_fields();

  zlb::configs::element saved_version_;
  zlb::configs::element dns_conf_;
  zlb::configs::element temp_event_config_;
  zlb::configs::element misc_conf_;
  zlb::configs::element limiters_conf_;
  zlb::configs::element sys_nv_;

  mutable zlb::os::mutex lock_{false};  // the DNS settings
  std::string hostname_;
  zlb::tcpip::address primary_dns_;
  zlb::tcpip::address secondary_dns_;
  std::string domain_;
};

}  // namespace zt::qnv
