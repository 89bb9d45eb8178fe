// The configuration passes over the store, imports, exports and the reset,
// and the daemon's own settings applied: host name, non-volatile log,
// temperature alarm and status log.
//
// The store is read three times because counts read in one pass decide which
// list elements exist in the next; the managers create and parse their
// elements between the passes, each at its place in the order below as it is
// built (the datastore is the first of them).
#include "monitor/service.h"

#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/events-outputs.h"
#include "monitor/flash-saver.h"
#include "monitor/release.h"
#include "monitor/snmp/snmp-config.h"
#include "monitor/system/email-config.h"
#include "monitor/system/security-radius-config.h"
#include "monitor/utils.h"
#include "platform/host-name.h"
#include "platform/root.h"
#include "zlb/acl/password-handler.h"
#include "zlb/acl/users.h"
#include "zlb/log/outside-text.h"
#include "zlb/log/debug-log.h"
#include "zlb/os/time.h"

namespace zt::qnv {

namespace {

constexpr unsigned GUEST_ID = 200;
constexpr unsigned ADMIN_ID = 201;
// The reset's pause after the flash program, so that it has done its work
// before anything else runs.
constexpr unsigned long RESET_PAUSE_US = 2000000;
// The debug log gets a new temperature line after a change of this much.
constexpr int TEMPERATURE_LOG_STEP = 5000;

// The hardware address of a network interface; all zeros when it cannot be
// read (no such interface).
void read_hardware_address(const char* name, unsigned char out[6]) {
  std::memset(out, 0, 6);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFHWADDR, &req) == 0) std::memcpy(out, req.ifr_hwaddr.sa_data, 6);
  ::close(fd);
}

// Sends the outputs of the temperature alarm to the managers that exist.
class temperature_alarm : public events::output_sender {
 public:
  temperature_alarm(service_links& links, const datastore& ds) : links_(links), ds_(ds) {}

  void send(events::outputs o) override {
    switch (o) {
      case events::output_snmp:
        if (auto* snmp = links_.snmp.load()) snmp->send_temperature_trap(ds_.temperature.load());
        break;
      case events::output_dnp3:
        if (auto* dnp3 = links_.dnp3.load()) dnp3->temp_event();
        break;
      case events::output_sms:
        if (auto* sms = links_.sms.load()) sms->distribute_status_sms();
        break;
      case events::output_email:
        if (auto* email = links_.email.load()) email->GenerateSystemStatusEmail(ds_.temperature_text());
        break;
    }
  }

 private:
  service_links& links_;
  const datastore& ds_;
};

}  // namespace

void service::read_config() {
  auto& store = arena_.store;
  security::config::CreateBaseElements(store);
  email::config::CreateBaseElements(store);
  snmp::config::CreateBaseElements(store);
  arena_.serial.CreateBaseConfigElements();
  // First pass, after the managers' base elements.
  store.read(std::cout, false);
  if (arena_.wls != nullptr) arena_.wls->update(false);
  datastore_.update();
  arena_.time.Update();
  arena_.interfaces.update();
  arena_.serial.CreateDynamicConfigElements();
  security::config::ConfigureServiceFromAgent(store, arena_.radius);
  if (arena_.gpio != nullptr) arena_.gpio->update(false);
  if (arena_.power != nullptr) arena_.power->update();
  arena_.router.update(false);
  arena_.gre.Update(false);
  arena_.firewall.update(false);
  arena_.services.update(false);
  if (arena_.ssl_vpn != nullptr) arena_.ssl_vpn->update();
  if (arena_.ipsec != nullptr) arena_.ipsec->Update();
  if (arena_.pptp_l2tp != nullptr) arena_.pptp_l2tp->update();
  email::config::CreateDynamicElements(store);
  snmp::config::CreateDynamicElements(store);
  // Second pass, after the elements whose existence the first one decided.
  store.read(std::cout, false);
  arena_.serial.CreateDynamicDynamicConfigElements();
  if (arena_.wls != nullptr) arena_.wls->update(true);
  if (arena_.gpio != nullptr) arena_.gpio->update(true);
  arena_.router.update(true);
  arena_.firewall.update(true);
  arena_.gre.Update(true);
  arena_.services.update(true);
  email::config::ConfigureServiceFromAgent(store, arena_.email);
  snmp::config::ConfigureServiceFromAgent(store, arena_.snmp);
  // Third pass, after the elements that depend on the second.
  store.read(std::cout, false);
  arena_.serial.ReadConfigurationElements();
  arena_.dnp3.update();
  // After the last pass, which would load the built-in digest again.
  purge_guest_password();
  non_volatile_log_setup();
  timed_reboot_setup(false);
}

void service::purge_guest_password() {
  // A store that was once saved keeps whatever guest password it holds.
  if (*datastore_.saved_version() != '\0') return;
  const char* built_in = arena_.branding.get_guest_passwd();
  if (built_in == nullptr || *built_in == '\0') return;
  std::string digest;
  if (!zlb::acl::get_password(GUEST_ID, digest) || digest != built_in) return;
  zlb::acl::invalidate_password(GUEST_ID, nullptr);
  std::cout << "INIT: purging user guest's password" << std::endl;
}

namespace {

// A release number's parts ("1.0.0"); false when it is no such number.
bool release_parts(const std::string& text, std::vector<unsigned long>& parts) {
  parts.clear();
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = text.find('.', at);
    const std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    parts.push_back(std::strtoul(part.c_str(), nullptr, 10));
    if (dot == std::string::npos) return true;
    at = dot + 1;
  }
}

bool release_newer(std::vector<unsigned long> a, std::vector<unsigned long> b) {
  const std::size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

}  // namespace

std::string service::import_refusal(char const* path) {
  auto& store = arena_.store;
  zlb::configs::agent::contents file;
  std::ostringstream ignored;
  if (!store.inspect(path, file, ignored) || (file.version == 0 && file.records.empty()))
    return "not a configuration file";
  if (file.damaged == 1) return "1 damaged record";
  if (file.damaged > 1) return std::to_string(file.damaged) + " damaged records";
  std::vector<std::string> required;
  for (unsigned uid : {GUEST_ID, ADMIN_ID}) required.push_back(zlb::acl::config_pw_handler::element_key(uid));
  for (const std::string& key : datastore_.record_keys()) required.push_back(key);
  for (const std::string& key : required)
    if (file.records.count(key) == 0) return "not a configuration of this product: no " + key;
  // Empty: exported before this unit first saved; any build reads it.
  const std::string release = file.records[datastore_.saved_version_key()];
  std::vector<unsigned long> saved, own;
  if (release.empty()) return "";
  if (!release_parts(release, saved) || !release_parts(RELEASE_NUMBER, own))
    return "saved by an unknown release " + log::outside_text(release);
  if (release_newer(saved, own))
    return "saved by release " + release + ", newer than this unit's " + RELEASE_NUMBER;
  return "";
}

int service::import_config(char const* path) {
  std::string reason;
  return import_config(path, reason);
}

int service::import_config(char const* path, std::string& reason) {
  if (log::enabled(log::sys)) log::writer << "SYS: import config" << std::endl;
  reason = import_refusal(path);
  if (!reason.empty()) {
    std::cout << "SYS: import refused: " << reason << std::endl;
    return 0;
  }
  // A save while the import runs would finalise the running settings over
  // it; once the flag is set, saves leave the imported store alone.
  zlb::os::mutex_guard saving(write_mutex_);
  auto& store = arena_.store;
  if (!store.import_config(path, std::cout, false)) return 0;
  arena_.serial.CreateDynamicConfigElements();
  if (arena_.wls != nullptr) arena_.wls->import();
  if (arena_.gpio != nullptr) arena_.gpio->import();
  arena_.router.import();
  arena_.firewall.import();
  arena_.gre.Import();
  arena_.services.import();
  email::config::CreateDynamicElements(store);
  snmp::config::CreateDynamicElements(store);
  // The file again, after the elements its counts call for.
  store.import_config(path, std::cout, false);
  arena_.serial.CreateDynamicDynamicConfigElements();
  store.import_config(path, std::cout, false);
  purge_guest_password();
  store.write(std::cout, false, false);
  flatfs::save(first_runner_);
  datastore_.config_replaced.store(true);
  return 1;
}

bool service::export_config(char const* path) { return arena_.store.export_config(path, true, std::cout, false, false); }

void service::reset_config() {
  flatfs::clear(first_runner_);
  zlb::os::delay(RESET_PAUSE_US);
}

void service::hostname_handler() {
  std::string name = datastore::cut_hostname(datastore_.get_hostname());
  if (name.empty()) {
    unsigned char address[6];
    read_hardware_address("eth0", address);
    name = datastore::default_hostname(arena_.branding.get_hostname_prefix(), address);
    // Saved with the next write.
    datastore_.set_hostname(name);
  }
  if (!datastore::write_hosts_file(name)) return;
  zt::platform::set_host_name(name);
}

void service::non_volatile_log_setup() {
  log::set_mask(datastore_.nv_enabled.load() ? datastore::NV_LOG_MASK : 0);
  if (!datastore_.write_nv_conf()) return;
  // The logger rereads its settings on SIGUSR1.
  std::string logger = zt::platform::unit_path("/bin/nvlogger");
  if (int pid = check_process(logger.c_str())) ::kill(pid, SIGUSR1);
}

void service::read_temperature() {
  if (!datastore_.temp_sensor_present.load()) return;
  unsigned long fire = datastore_.read_sensor(temperature_sensor_);
  if (!datastore_.temp_valid.load()) return;
  if (fire != 0) {
    // SNMP counts against its limiter here; the SMS and e-mail services
    // count against theirs themselves.
    events::output_limits limits;
    limits.channel[events::output_snmp] = &datastore_.snmp_limiter;
    temperature_alarm sender(links, datastore_);
    events::send_outputs(fire, limits, sender);
  }
  int now = datastore_.temperature.load();
  if (log::enabled(log::sys) && std::abs(now - last_logged_temperature_) >= TEMPERATURE_LOG_STEP) {
    log::writer << "SYS: temperature: " << temp_to_string(now) << std::endl;
    last_logged_temperature_ = now;
  }
}

bool service::status_logging(unsigned long since) {
  if (!log::enabled(log::status)) return false;
  unsigned long now = zlb::os::uptime();
  if (!datastore_.status_log_due(since, now)) return false;
  datastore_.write_status_line(log::writer, now);
  if (arena_.wls != nullptr) arena_.wls->status_logging(log::writer);
  if (arena_.ssl_vpn != nullptr) arena_.ssl_vpn->status_logging(log::writer);
  if (arena_.ipsec != nullptr) arena_.ipsec->StatusLogging(log::writer);
  if (arena_.pptp_l2tp != nullptr) arena_.pptp_l2tp->status_logging(log::writer);
  return true;
}

}  // namespace zt::qnv
