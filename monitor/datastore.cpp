// The daemon's own settings: their elements and records, the temperature
// reading and alarm, and the files of the non-volatile logger and the host
// name.
#include "monitor/datastore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "monitor/release.h"
#include "platform/root.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv {

namespace {

// The sensor file is read in one go of at most this many bytes.
constexpr int SENSOR_READ_MAX = 15;

// Creates or truncates a file of the unit, write-only, mode 0700, and writes
// the bytes; false when it cannot be created or written.
bool write_unit_file(const char* unit_path, const void* data, std::size_t size) {
  int fd = ::open(zt::platform::unit_path(unit_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  bool ok = true;
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

long to_long(const char* text) { return std::strtol(text, nullptr, 10); }
unsigned long to_unsigned(const char* text) { return std::strtoul(text, nullptr, 10); }

}  // namespace

std::string temp_to_string(int millidegrees) {
  int hundredths = millidegrees / 10;  // truncates toward zero
  int magnitude = hundredths < 0 ? -hundredths : hundredths;
  char text[32];
  std::snprintf(text, sizeof text, "%s%d.%02d", hundredths < 0 ? "-" : "", magnitude / 100, magnitude % 100);
  return text;
}

datastore::datastore(zlb::configs::agent& store)
    : temp_event(store, TEMP_EVENT_NAME, 0, 0, 0),
      saved_version_(store, "saved-configuration-version", ""),
      dns_conf_(store, "dns-conf", ""),
      temp_event_config_(store, "temp-event-config", ""),
      misc_conf_(store, "qnv-misc-conf", ""),
      limiters_conf_(store, "global-limiters-config", ""),
      sys_nv_(store, "sys-nv", "") {}

std::vector<std::string> datastore::record_keys() const {
  std::vector<std::string> keys;
  for (const zlb::configs::element* e :
       {&saved_version_, &dns_conf_, &temp_event_config_, &misc_conf_, &limiters_conf_, &sys_nv_})
    keys.emplace_back(e->key());
  return keys;
}

void datastore::update() {
  update_dns();
  update_temp_event();
  temp_event.update();
  update_misc();
  update_limiters();
  update_nv();
}

void datastore::update_dns() {
  char* value = nullptr;
  char* next = nullptr;
  zlb::os::mutex_guard g(lock_);
  while (char key = zlb::configs::tokenise_element(dns_conf_, ';', value, next, 0)) {
    switch (key) {
      case 'h':
        hostname_ = value;
        break;
      case 'p':
        primary_dns_.set_address(value);
        break;
      case 's':
        secondary_dns_.set_address(value);
        break;
      case 'd':
        domain_ = value;
        break;
      default:
        break;
    }
  }
}

void datastore::update_temp_event() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(temp_event_config_, ';', value, next, 0)) {
    if (key == 'l') temp_lower.store(static_cast<int>(to_long(value)));
    if (key == 'u') temp_upper.store(static_cast<int>(to_long(value)));
  }
}

void datastore::update_misc() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(misc_conf_, ';', value, next, 0))
    if (key == 'r') timed_reboot.store(static_cast<unsigned>(to_unsigned(value)));
}

void datastore::update_limiters() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(limiters_conf_, ';', value, next, 0)) {
    switch (key) {
      case 'a':
        snmp_limiter.period = to_unsigned(value);
        break;
      case 'b':
        snmp_limiter.max_events = to_unsigned(value);
        break;
      case 'e':
        sms_limiter.period = to_unsigned(value);
        break;
      case 'f':
        sms_limiter.max_events = to_unsigned(value);
        break;
      case 'i':
        email_limiter.period = to_unsigned(value);
        break;
      case 'j':
        email_limiter.max_events = to_unsigned(value);
        break;
      default:
        break;
    }
  }
}

void datastore::update_nv() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(sys_nv_, ';', value, next, 0)) {
    switch (key) {
      case 'i':
        status_interval.store(static_cast<int>(to_long(value)));
        break;
      case 'r':
        nv_rotate_kib.store(static_cast<unsigned>(to_unsigned(value)));
        break;
      case 'e':
        nv_enabled.store(to_long(value) != 0);
        break;
      default:
        break;
    }
  }
}

void datastore::finalise() {
  saved_version_.set(RELEASE_NUMBER);
  {
    zlb::os::mutex_guard g(lock_);
    dns_conf_.formatted_set("h=%s;p=%s;s=%s;d=%s", hostname_.c_str(), primary_dns_.get_address_str().c_str(),
                            secondary_dns_.get_address_str().c_str(), domain_.c_str());
  }
  int lower = temp_lower.load(), upper = temp_upper.load();
  if (lower > upper) {
    std::swap(lower, upper);
    temp_lower.store(lower);
    temp_upper.store(upper);
  }
  temp_event_config_.formatted_set("l=%d;u=%d", lower, upper);
  temp_event.finalise();
  misc_conf_.formatted_set("r=%d", static_cast<int>(timed_reboot.load()));
  limiters_conf_.formatted_set("a=%d;b=%d;e=%d;f=%d;i=%d;j=%d", static_cast<int>(snmp_limiter.period),
                               static_cast<int>(snmp_limiter.max_events), static_cast<int>(sms_limiter.period),
                               static_cast<int>(sms_limiter.max_events), static_cast<int>(email_limiter.period),
                               static_cast<int>(email_limiter.max_events));
  sys_nv_.formatted_set("e=%d;r=%d;i=%d", nv_enabled.load() ? 1 : 0, static_cast<int>(nv_rotate_kib.load()),
                        status_interval.load());
}

std::string datastore::get_hostname() const {
  zlb::os::mutex_guard g(lock_);
  return hostname_;
}

void datastore::set_hostname(const std::string& name) {
  zlb::os::mutex_guard g(lock_);
  hostname_ = name;
}

zlb::tcpip::address datastore::get_primary_dns() const {
  zlb::os::mutex_guard g(lock_);
  return primary_dns_;
}

void datastore::set_primary_dns(const zlb::tcpip::address& a) {
  zlb::os::mutex_guard g(lock_);
  primary_dns_ = a;
}

zlb::tcpip::address datastore::get_secondary_dns() const {
  zlb::os::mutex_guard g(lock_);
  return secondary_dns_;
}

void datastore::set_secondary_dns(const zlb::tcpip::address& a) {
  zlb::os::mutex_guard g(lock_);
  secondary_dns_ = a;
}

std::string datastore::get_domain() const {
  zlb::os::mutex_guard g(lock_);
  return domain_;
}

void datastore::set_domain(const std::string& domain) {
  zlb::os::mutex_guard g(lock_);
  domain_ = domain;
}

datastore::temp_level datastore::classify(int millidegrees) const {
  long lower = static_cast<long>(temp_lower.load()) * 1000;
  long upper = static_cast<long>(temp_upper.load()) * 1000;
  if (millidegrees < lower) return temp_low;
  if (millidegrees > upper) return temp_high;
  return temp_normal;
}

std::string datastore::sensor_path(unsigned address) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/bus/i2c/devices/0-%04x/temp1_input", address & 0xFFFFu);
  return path;
}

unsigned long datastore::read_sensor(unsigned address) {
  int fd = ::open(zt::platform::unit_path(sensor_path(address)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    temp_valid.store(false);
    return 0;
  }
  char text[SENSOR_READ_MAX + 1];
  ssize_t n;
  do {
    n = ::read(fd, text, SENSOR_READ_MAX);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) {
    temp_valid.store(false);
    return 0;
  }
  text[n] = '\0';
  int reading = static_cast<int>(std::strtol(text, nullptr, 10));
  temp_valid.store(true);
  if (reading < temp_lowest.load()) temp_lowest.store(reading);
  if (reading > temp_highest.load()) temp_highest.store(reading);
  temperature.store(reading);
  return temp_event.set_state(classify(reading) != temp_normal);
}

std::string datastore::temperature_text() const {
  static const char* const levels[] = {"normal ", "low ", "high "};
  int t = temperature.load();
  return std::string("Temperature ") + levels[classify(t)] + temp_to_string(t);
}

void datastore::request_reboot(unsigned delay_seconds) {
  reboot_delay.store(delay_seconds);
  reboot_requested.store(true);
}

bool datastore::write_nv_conf() const {
  std::uint32_t words[3] = {nv_enabled.load() ? 1u : 0u, nv_rotate_kib.load() * 1024u, nv_reserved};
  return write_unit_file(NV_CONF_PATH, words, sizeof words);
}

bool datastore::status_log_due(unsigned long since, unsigned long now) const {
  int interval = status_interval.load();
  if (interval < 1) return false;
  return now - since >= 60UL * static_cast<unsigned long>(interval);
}

void datastore::write_status_line(std::ostream& out, unsigned long uptime) const {
  out << "STATUS: SYS: uptime " << uptime << ", temp " << temp_to_string(temperature.load()) << std::endl;
}

std::string datastore::cut_hostname(const std::string& name) {
  std::size_t end = 0;
  while (end < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[end]);
    if (std::isspace(c) || !std::isprint(c)) break;
    ++end;
  }
  return name.substr(0, end);
}

std::string datastore::default_hostname(const char* prefix, const unsigned char hardware_address[6]) {
  char name[96];
  std::snprintf(name, sizeof name, "%s-%02x-%02x-%02x", prefix ? prefix : "", hardware_address[3],
                hardware_address[4], hardware_address[5]);
  return name;
}

bool datastore::write_hosts_file(const std::string& name) {
  std::string line = "127.0.0.1 localhost " + name + "\n";
  return write_unit_file(HOSTS_PATH, line.data(), line.size());
}

}  // namespace zt::qnv
