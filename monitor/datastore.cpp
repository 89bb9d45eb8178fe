// The daemon's own settings: their elements and records, the temperature
// reading and alarm, and the files of the non-volatile logger and the host
// name.
#include "monitor/datastore.h"
#include "monitor/utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor/release.h"
#include "platform/root.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv {

namespace {

// The sensor file is read in one go of at most this many bytes.
constexpr int SENSOR_READ_MAX = 15;

// The daemon's signed settings are read as strtol reads them and kept in
// an int's 32 bits.
zlb::configs::field wrapped_number(char letter, std::atomic<int>& member) {
  // The field refers to the member itself, so a table built from it must not outlive the
  // datastore. Text with no leading number stores 0, it does not keep the old value.
  return zlb::configs::other(
      letter, [&member](const char* v) { member.store(static_cast<int>(std::strtol(v, nullptr, 10))); },
      [&member] { return std::to_string(member.load()); });
}

// A limiter's setting, unsigned long as read; written as an int.
zlb::configs::field limit(char letter, std::atomic<unsigned long>& member) {
  return zlb::configs::other(
      letter, [&member](const char* v) { member.store(std::strtoul(v, nullptr, 10)); },
      [&member] { return std::to_string(static_cast<int>(member.load())); });
}

// A DNS server: a dotted address, or a name looked up, with an optional port.
zlb::configs::field server(char letter, zlb::tcpip::address& member) {
  // Neither function locks anything, so whoever reads or writes through this field must hold the
  // mutex that guards the address.
  return zlb::configs::other(
      letter, [&member](const char* v) { member.set_address(v); }, [&member] { return member.get_address_str(); });
}

}  // namespace

std::string temp_to_string(int millidegrees) {
  // Dropping the last digit first means digits are cut, not rounded: -1234 becomes -123 and prints
  // as "-1.23", and -5 becomes 0 and prints as "0.00" without a sign.
  int hundredths = millidegrees / 10;  // truncates toward zero
  int magnitude = hundredths < 0 ? -hundredths : hundredths;
  char text[32];
  // The sign is printed apart because -50 / 100 is 0, which would lose the minus of "-0.50".
  std::snprintf(text, sizeof text, "%s%d.%02d", hundredths < 0 ? "-" : "", magnitude / 100, magnitude % 100);
  return text;
}

// The elements start with an empty default text; the settings' own starting values are the member
// initialisers in the header.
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
  // This list is kept by hand: a new element has to be added here as well, or its key is missing
  // from the result. The temperature generator's own record is not part of it.
  for (const zlb::configs::element* e :
       {&saved_version_, &dns_conf_, &temp_event_config_, &misc_conf_, &limiters_conf_, &sys_nv_})
    keys.emplace_back(e->key());
  return keys;
}

// The fields refer to the texts and addresses directly, so update() and finalise() call this and
// use the table with lock_ held.
zlb::configs::field_table datastore::dns_fields() {
  using zlb::configs::text;
  return {text('h', hostname_), server('p', primary_dns_), server('s', secondary_dns_), text('d', domain_)};
}

zlb::configs::field_table datastore::temp_fields() {
  return {wrapped_number('l', temp_lower), wrapped_number('u', temp_upper)};
}

zlb::configs::field_table datastore::misc_fields() { return {zlb::configs::unsigned_number('r', timed_reboot)}; }

// One table serves both reading and writing, so a letter changed here changes the stored format in
// both directions.
zlb::configs::field_table datastore::limiter_fields() {
  return {limit('a', snmp_limiter.period),   limit('b', snmp_limiter.max_events),
          limit('e', sms_limiter.period),    limit('f', sms_limiter.max_events),
          limit('i', email_limiter.period),  limit('j', email_limiter.max_events)};
}

zlb::configs::field_table datastore::nv_fields() {
  return {zlb::configs::flag('e', nv_enabled), zlb::configs::unsigned_number('r', nv_rotate_kib),
          wrapped_number('i', status_interval)};
}

void datastore::update() {
  {
    // Only the DNS record needs the mutex; the other tables refer to atomics. The guard ends
    // before the rest is read.
    zlb::os::mutex_guard g(lock_);
    zlb::configs::read_fields(dns_conf_, dns_fields());
  }
  zlb::configs::read_fields(temp_event_config_, temp_fields());
  temp_event.update();
  zlb::configs::read_fields(misc_conf_, misc_fields());
  zlb::configs::read_fields(limiters_conf_, limiter_fields());
  zlb::configs::read_fields(sys_nv_, nv_fields());
}

void datastore::finalise() {
  saved_version_.set(RELEASE_NUMBER);
  {
    zlb::os::mutex_guard g(lock_);
    zlb::configs::write_fields(dns_conf_, dns_fields());
  }
  // Limits entered the wrong way round are swapped before they are written, so 60 and 10 are saved
  // as l=10;u=60. Without this classify() would call 30 degrees low, because 30000 is below 60000.
  int lower = temp_lower.load(), upper = temp_upper.load();
  if (lower > upper) {
    temp_lower.store(upper);
    temp_upper.store(lower);
  }
  zlb::configs::write_fields(temp_event_config_, temp_fields());
  temp_event.finalise();
  zlb::configs::write_fields(misc_conf_, misc_fields());
  zlb::configs::write_fields(limiters_conf_, limiter_fields());
  zlb::configs::write_fields(sys_nv_, nv_fields());
}

// The getters return copies made while the guard is still held, so a caller never sees a text or
// address that another thread is halfway through changing.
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
  // Thresholds are whole degrees and readings are millidegrees: an upper limit of 55 becomes
  // 55000, so 55000 is still normal and 55001 is high.
  long lower = static_cast<long>(temp_lower.load()) * 1000;
  long upper = static_cast<long>(temp_upper.load()) * 1000;
  if (millidegrees < lower) return temp_low;
  if (millidegrees > upper) return temp_high;
  return temp_normal;
}

std::string datastore::sensor_path(unsigned address) {
  char path[64];
  // The mask keeps the address to the four hex digits of the name: 0x48 gives "0-0048".
  std::snprintf(path, sizeof path, "/sys/bus/i2c/devices/0-%04x/temp1_input", address & 0xFFFFu);
  return path;
}

// On failure only temp_valid changes: the last temperature, the extremes and the alarm state stay
// as they were, and 0 means no outputs to fire.
unsigned long datastore::read_sensor(unsigned address) {
  int fd = ::open(zt::platform::unit_path(sensor_path(address)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    temp_valid.store(false);
    return 0;
  }
  char text[SENSOR_READ_MAX + 1];
  ssize_t n;
  do {
    // A signal may interrupt the read before any data arrives; it is then repeated, not taken for
    // a failed sensor.
    n = ::read(fd, text, SENSOR_READ_MAX);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) {
    temp_valid.store(false);
    return 0;
  }
  // The buffer is one byte longer than the largest read, which leaves room for this terminator
  // that strtol needs.
  text[n] = '\0';
  int reading = static_cast<int>(std::strtol(text, nullptr, 10));
  temp_valid.store(true);
  // The extremes start at 999999 and -999999, so the first ordinary reading sets both.
  if (reading < temp_lowest.load()) temp_lowest.store(reading);
  if (reading > temp_highest.load()) temp_highest.store(reading);
  temperature.store(reading);
  // Low and high are one and the same alarm state to the generator; temperature_text() works out
  // which of the two it is.
  return temp_event.set_state(classify(reading) != temp_normal);
}

std::string datastore::temperature_text() const {
  // Indexed by temp_level, so the order must follow the enum: normal, low, high.
  static const char* const levels[] = {"normal ", "low ", "high "};
  // Loaded once, so that the level and the figure describe the same reading: 60000 with an upper
  // limit of 55 gives "Temperature high 60.00".
  int t = temperature.load();
  return std::string("Temperature ") + levels[classify(t)] + temp_to_string(t);
}

void datastore::request_reboot(unsigned delay_seconds) {
  // The delay is stored before the flag, so a thread that sees the request also finds its delay.
  reboot_delay.store(delay_seconds);
  reboot_requested.store(true);
}

bool datastore::write_nv_conf() const {
  // The setting is in KiB and the file wants bytes: 50 is written as 51200.
  std::uint32_t words[3] = {nv_enabled.load() ? 1u : 0u, nv_rotate_kib.load() * 1024u, nv_reserved};
  return write_unit_file(NV_CONF_PATH, words, sizeof words, 0700);
}

bool datastore::status_log_due(unsigned long since, unsigned long now) const {
  int interval = status_interval.load();
  // Tested before the cast below, where a negative interval would turn into a huge unsigned one.
  if (interval < 1) return false;
  // Uptimes are in seconds and the interval in minutes: with 10, a log is due once 600 seconds
  // have passed.
  return now - since >= 60UL * static_cast<unsigned long>(interval);
}

void datastore::write_status_line(std::ostream& out, unsigned long uptime) const {
  out << "STATUS: SYS: uptime " << uptime << ", temp " << temp_to_string(temperature.load()) << std::endl;
}

std::string datastore::cut_hostname(const std::string& name) {
  std::size_t end = 0;
  while (end < name.size()) {
    // The character tests are defined for unsigned char values only; a plain char above 127 may be
    // negative.
    unsigned char c = static_cast<unsigned char>(name[end]);
    if (std::isspace(c) || !std::isprint(c)) break;
    ++end;
  }
  // "unit 7" gives "unit", and a name that starts with a space gives an empty text.
  return name.substr(0, end);
}

std::string datastore::default_hostname(const char* prefix, const unsigned char hardware_address[6]) {
  char name[96];
  // A null prefix counts as empty, so the name then starts with the dash: "-0a-0b-0c". The result
  // is cut to 95 characters.
  std::snprintf(name, sizeof name, "%s-%02x-%02x-%02x", prefix ? prefix : "", hardware_address[3],
                hardware_address[4], hardware_address[5]);
  return name;
}

bool datastore::write_hosts_file(const std::string& name) {
  std::string line = "127.0.0.1 localhost " + name + "\n";
  return write_unit_file(HOSTS_PATH, line.data(), line.size(), 0700);
}

}  // namespace zt::qnv
