// The central service: construction, power-on checks, start-up and the
// console loop. The configuration passes are in service-config.cpp, the
// monitor thread in service-monitor.cpp.
#include "monitor/service.h"

#include "hardware/board-support-factory.h"

#include "monitor/reboot-handler.h"
#include "monitor/shell-escape.h"
#include "monitor/snmp/belvin-mib.h"
#include "monitor/users-and-groups.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/acl/users.h"
#include "zlb/command/console.h"
#include "zlb/command/memory-commands.h"
#include "zlb/command/system-commands.h"
#include "zlb/os/time.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace zt::qnv {

namespace {

constexpr const char* PREFIX = "zt::alvr";

// The monitor thread: name, priority, stack and flags.
constexpr const char* MONITOR_THREAD = "mon ";
constexpr int MONITOR_PRIORITY = 100;
constexpr int MONITOR_STACK = 4096;
// The constructor waits for the monitor thread's start this long, at most.
constexpr unsigned long MONITOR_START_POLL_US = 200000;
constexpr int MONITOR_START_POLLS = 5;

// The telnet server: its name (and its threads'), listen backlog, thread
// priority, session stack, terminal pipe size, idle limit in seconds, and
// accept wait.
constexpr const char* TELNET_NAME = "ztqnv";
constexpr int TELNET_BACKLOG = 5;
constexpr int TELNET_PRIORITY = 115;
constexpr int TELNET_STACK = 16384;
constexpr int TELNET_PIPE_SIZE = 1024;
constexpr int TELNET_IDLE_LIMIT = 1800;
constexpr unsigned long TELNET_ACCEPT_WAIT_US = 500000;

// The main thread feeds the hardware watchdog this often; beside a console
// session, when this many seconds have passed since the last feed.
constexpr unsigned long FEED_PERIOD_US = 30000000;
constexpr unsigned long FEED_AFTER_S = 24;

// The console session: its thread's name, priority and stack, the size of
// its lines, its idle limit in seconds, and how long the main thread waits
// for it to close between feeds.
constexpr const char* CONSOLE_NAME = "console";
constexpr int CONSOLE_PRIORITY = 110;
constexpr int CONSOLE_STACK = 4096;
constexpr int CONSOLE_LINE_SIZE = 512;
constexpr int CONSOLE_IDLE_LIMIT = 1800;
constexpr unsigned long CONSOLE_WAIT_S = 30;

// The file-system type of a JFFS2 partition.
constexpr long JFFS2_MAGIC = 0x72b6;

// The temperature sensors that may be fitted, in the order they are looked
// for: when both answer the last one wins.
constexpr unsigned temp_sens_addresses[] = {0x49, 0x4D};

std::string temperature_input(unsigned address) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/bus/i2c/devices/0-%04x/temp1_input", address);
  return path;
}

// The kernel's tunable is the unit's own: on a host the simulated unit has a
// file for it.
std::string drop_caches_command() {
  return "echo 1 > " + EscapeShellCharacters(zt::platform::unit_path("/proc/sys/vm/drop_caches"));
}

bool unit_file_exists(const char* unit_path) {
  struct stat st;
  return ::stat(zt::platform::unit_path(unit_path).c_str(), &st) == 0;
}

}  // namespace

service::service(char const* web_root)
    : arena_(*this),
      telnet_(TELNET_NAME, arena_.branding.get_product_full_name(), arena_.shell, TELNET_BACKLOG, TELNET_PRIORITY,
              TELNET_STACK, TELNET_PIPE_SIZE, TELNET_IDLE_LIMIT, true),
      net_commands_(true, true, arena_.store),
      web_root_(web_root),
      web_(arena_, web_root_.c_str()),
      craft_(arena_) {
  if (!arena_.factory_config.ReadConfig()) std::cout << "ERROR: failed to read hardware config." << std::endl;

  get_modem_interface();
  // The placeholder too: its LEDs and LAN ports work on any board.
  arena_.board_support->Init();
  product_leds_ = std::make_unique<product_leds>(*arena_.board_support);
  links.leds.store(product_leds_.get());

  datastore_.available_vpns.store(check_available_vpns());
  if (datastore_.available_vpns.load() & ssl_vpn) {
    ssl_vpn_ = std::make_unique<vpn::manager>(arena_);
    arena_.ssl_vpn = ssl_vpn_.get();
  }
  if (datastore_.available_vpns.load() & ipsec) {
    ipsec_ = std::make_unique<ipsec::Manager>(arena_);
    arena_.ipsec = ipsec_.get();
  }
  if (datastore_.available_vpns.load() & pptp_l2tp) {
    pptp_l2tp_ = std::make_unique<pptp_l2tp::manager>(arena_);
    arena_.pptp_l2tp = pptp_l2tp_.get();
  }

  if (arena_.factory_config.feature_flags & FactoryConfig::FEATURE_POWER_CONTROLLER)
  {
    power_ = std::make_unique<power::control>(arena_);
    arena_.power = power_.get();
  }

  // Units of board variant 2 or 3 have two digital inputs and two outputs.
  const unsigned variant = arena_.factory_config.variant;
  if (variant == 2 || variant == 3) {
    gpio_ = std::make_unique<gpio::service>(arena_);
    arena_.gpio = gpio_.get();
    gpio_->init(2, 2);
  }

  initialise_users_and_groups();
  // The root shell works as the superuser.
  zlb::acl::context root_context;
  zlb::acl::initialise_context(0, root_context);
  arena_.shell.set_auth_context(root_context);

  zlb::acl::attach_external_database(&arena_.radius);
  auth_callback_ = zlb::callbacks::make(&auth_callback_, *this, &service::auth_notify_callback);
  zlb::acl::attach_notification_callback(&auth_callback_);

  initialise_shell_nodes();
  arena_.snmp.Init();
  snmp_traps_ = std::make_unique<snmp::ProductTraps>(arena_.snmp);
  snmp::AttachProductMib(arena_, links, *snmp_traps_);
  // The serial ports from the selected board.
  arena_.serial.initialise();
  // The cellular manager for a module it supports, once the ports exist:
  // it adds its commands and clients to them.
  if (wls_3g::SupportsModule(arena_.factory_config.module_type)) {
    wls_ = std::make_unique<wls_3g::manager>(arena_);
    arena_.wls = wls_.get();
    links.cellular.store(wls_.get());
    links.cellular_status.store(wls_.get());
    wls_->initialise_csd(static_cast<int>(arena_.board_support->SerialCount()));
    wls_->set_module_type(arena_.factory_config.module_type);
    wls_->set_trap_sender(snmp_traps_.get());
    WlsCommon::SMS::Service& sms = wls_->get_sms();
    links.sms.store(&sms);
    links.sms_alarm.store(&sms);
    // The digital I/O service's SMS commands, tried after the SMS service's own.
    if (arena_.gpio != nullptr) {
      using trigger = WlsCommon::SMS::trigger;
      trigger::action_type a;
      sms.add_trigger("querygpio", trigger::equals, "GPIO status",
                      zlb::callbacks::make(&a, *arena_.gpio, &gpio::service::sms_status_query_callback), false);
      sms.add_trigger("gpioset", trigger::starts_with, "GPIO set",
                      zlb::callbacks::make(&a, *arena_.gpio, &gpio::service::sms_output_set_callback), true);
    }
  }

  // The wide-area Ethernet port of units that have one.
  if (arena_.factory_config.feature_flags & FactoryConfig::FEATURE_WAN_PORT)
    arena_.interfaces.register_interface(interface::IFACE_WAN, "WAN", "xxxx", interface::CLASS_WAN, true);

  // The mail program's configuration from the defaults; the configuration
  // passes write it again from the stored settings.
  arena_.email.Init();
  links.email.store(&arena_.email);
  links.dnp3.store(&arena_.dnp3);
  links.gpio_dnp3.store(&arena_.dnp3);
  // Every interface and every service access is registered by now.
  arena_.router.setup_interfaces();
  arena_.firewall.setup_interfaces();
  arena_.services.setup_vrrp();

  // The non-volatile log's default size follows the log partition: small on
  // a flash file system, larger on any other; the datastore's own default
  // stays when there is none.
  struct statfs logs;
  if (::statfs(zt::platform::unit_path("/home/logs").c_str(), &logs) == 0)
    datastore_.nv_rotate_kib.store(logs.f_type == JFFS2_MAGIC ? 150 : 2048);

  monitor_thread_.insert(MONITOR_THREAD, *this, &service::monitor, MONITOR_PRIORITY, MONITOR_STACK, 0);
  monitor_watch_.enable();
  for (int i = 0; i < MONITOR_START_POLLS && !monitor_started_.load(); ++i) zlb::os::delay(MONITOR_START_POLL_US);
}

service::~service() {
  zlb::acl::attach_notification_callback(nullptr);
  zlb::acl::attach_external_database(nullptr);
  // The product's objects read the managers that go first.
  links.snmp.store(nullptr);
  links.gpio_trap.store(nullptr);
  links.sms.store(nullptr);
  links.sms_alarm.store(nullptr);
  arena_.snmp.DestroyMibVariables();
  // Its thread uses the datastore, which goes before it.
  arena_.gpio = nullptr;
  gpio_.reset();
  // The monitor thread works on the members: it ends before they go.
  stopping_.store(true);
  monitor_wake_.signal();
  arena_.interfaces.wake_signaler();
  zlb::os::thread_erased(monitor_thread_, MONITOR_START_POLL_US, 50);
  // The VRRP link tester's pollers are on the serial server's loop, which
  // goes before the services manager.
  arena_.services.release_vrrp();
}

bool service::get_modem_interface() {
  bool ok = false;
  arena_.board_support = BoardSupportFactory::ConstructBoardSupport(arena_.factory_config, ok);
  board_selected_ = ok && arena_.board_support != nullptr;
  if (!board_selected_) std::printf("Unable to select board\n");
  return board_selected_;
}

unsigned service::check_available_vpns() {
  unsigned found = 0;
  if (unit_file_exists("/bin/openvpn")) found |= ssl_vpn;
  if (unit_file_exists("/bin/ipsec")) found |= ipsec;
  if (unit_file_exists("/bin/pptp")) found |= pptp_l2tp;
  return found;
}

void service::initialise_users_and_groups() {
  zt::qnv::initialise_users_and_groups(arena_.store, arena_.branding);
}

void service::auth_notify_callback(zlb::acl::auth_responses outcome, std::string& service_name,
                                   std::string& remote, std::string& user) {
  std::string line = auth_notification(outcome, service_name, remote, user);
  if (!line.empty()) std::cout << line << std::endl;
}

void service::initialise_shell_nodes() {
  zlb::command::shell& shell = arena_.shell;
  const char* base = arena_.branding.get_shell_base_path();
  if (!shell.mknode(base, true)) std::cout << PREFIX << ": cmd error: shell mknode " << base << " failed." << std::endl;
  shell.environ_set("PS1", "[\\u@\\h \\W] $ ");
  shell.environ_set("PATH", ".:/bin:/net:/debug");
  arena_.store.set_command_acls(&admin_only_acl);
  shell.set_node_acl(arena_.STORE_COMMANDS, &admin_only_acl);
  if (shell.mknode("/debug", true)) {
    shell.set_node_acl("/debug", &root_only_acl);
    zlb::command::insert_memory_cmds(shell, "/debug");
    zlb::command::insert_cexit(shell, "/debug", static_cast<int>(::getpid()));
    zlb::command::insert_dir(shell, "/debug");
  } else {
    std::cout << PREFIX << ": cmd error: shell mknode /debug failed." << std::endl;
  }
  zlb::command::insert_reboot(shell, base, &reboot_handler);
  shell.set_item_acl((std::string(base) + "/reboot").c_str(), &admin_only_acl);
  zlb::command::insert_passwd(shell, "/bin");
  net_commands_.register_commands(shell, "/net", &default_acl, &default_acl);
  craft_.register_commands(shell, base, "/debug", &default_acl, &default_acl);
}

bool service::post() {
  bool failed = !board_selected_;
  state_.store(starting);

  watchdog::initialise();

  const unsigned features = arena_.factory_config.feature_flags;
  if (features & FactoryConfig::FEATURE_TEMPERATURE_SENSORS) {
    second_runner_.start("modprobe i2c-ks8695", 0, false);
    second_runner_.start("modprobe lm73", 0, false);
    for (unsigned address : temp_sens_addresses) {
      if (FileExists(temperature_input(address).c_str())) {
        temperature_sensor_ = address;
        datastore_.temp_sensor_present.store(true);
      }
    }
  }

  if (features & FactoryConfig::FEATURE_POWER_CONTROLLER) {
    second_runner_.start("modprobe i2c-ks8695", 0, false);
    second_runner_.start("modprobe powercon", 0, false);
  }

  second_runner_.start("modprobe ppp_async", 0, false);

  if (arena_.wls != nullptr) {
    if (!arena_.wls->Post()) {
      std::cout << "POST: module initialisation failed." << std::endl;
      failed = true;
    }
  } else if (arena_.factory_config.module_type != FactoryConfig::MODULE_NONE) {
    // No cellular manager serves this module.
    std::cout << "POST: unknown module specification." << std::endl;
    failed = true;
  }
  watchdog::toggle();

  const bool serial_passed = arena_.serial.post();
  if (!serial_passed) std::cout << "POST: serial port initialisation failed." << std::endl;
  datastore_.post_result.store(serial_passed && !failed ? 1 : 0);
  return serial_passed;
}

void service::start(std::ostream& console) {
  watchdog::toggle();
  hostname_handler();

  arena_.firewall.start();
  // The Loopback is configured even when nothing changed.
  arena_.interfaces.set_configuration(true);
  arena_.gre.Start();
  arena_.services.start();
  print_lan_address();

  arena_.radius.start();

  // The first check writes the resolver file.
  arena_.interfaces.dns_event();

  arena_.serial.start();
  if (arena_.wls != nullptr) arena_.wls->start();
  // The stores before the VPN managers that authenticate with them; units
  // without a clock that keeps time move it up to the certificates.
  arena_.certificates.Init(arena_.branding.is_alvora());
  if (arena_.gpio != nullptr) arena_.gpio->start();
  if (arena_.power != nullptr) arena_.power->start();
  // After the digital I/O, whose points it publishes.
  arena_.dnp3.start();
  if (arena_.ssl_vpn != nullptr) arena_.ssl_vpn->start();
  if (arena_.ipsec != nullptr) arena_.ipsec->Start();
  if (arena_.pptp_l2tp != nullptr) arena_.pptp_l2tp->start();

  watchdog::toggle();
  state_.store(running);

  // Every local address, port 23.
  telnet_.start(zlb::tcpip::address(), TELNET_ACCEPT_WAIT_US);

  if (!arena_.snmp.Start()) std::cout << "INIT: SNMP failed to start" << std::endl;

  // Without its pages the unit still runs.
  try {
    web_.start();
  } catch (zlb::web::error const& e) {
    std::cout << "INIT: web failed to start: " << e.what() << std::endl;
  }

  // Start-up leaves much memory in the page cache; the unit has little.
  second_runner_.start(drop_caches_command().c_str(), 0, false);

  // Standard output's device; a file or a pipe is neither the null device
  // nor the console.
  struct stat out;
  unsigned long long device = 0;
  if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode)) device = out.st_rdev;

  watchdog::start_thread_watch();

  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

  console_loop(console, device);
}

void service::iface_status_as_string(std::string& text, bool vpns, bool verbose) {
  // The LAN's line (vpns false) comes from the interface registry, the
  // VPNs' lines (vpns true) from the SSL VPN, IPsec and PPTP/L2TP managers,
  // in that order, each once it exists.
  if (vpns) {
    if (arena_.ssl_vpn != nullptr) arena_.ssl_vpn->status_as_string(text, verbose);
    if (arena_.ipsec != nullptr) arena_.ipsec->GetStatusString(text, verbose);
    if (arena_.pptp_l2tp != nullptr) arena_.pptp_l2tp->status_as_string(text, verbose);
    return;
  }
  interface::manager& registry = arena_.interfaces;
  zlb::os::mutex_guard g(registry.get_lock());
  interface::data* lan = registry.find_interface(interface::IFACE_LAN);
  if (lan == nullptr) return;
  text += verbose ? "LAN: " : "LAN:";
  if (lan->service_state() == 1) {
    zlb::os::mutex_guard state(lan->lock);
    // The address in use; the configured one until the link has one.
    const zlb::tcpip::address& a = lan->current_address.is_valid_and_nonzero() ? lan->current_address : lan->address;
    text += "Up (" + a.get_address_str() + ")";
  } else {
    text += "Down";
  }
  if (verbose) text += "\n";
}

void service::vpn_control(int control, const char* name) {
  if (name == nullptr) return;
  if (arena_.ssl_vpn != nullptr) arena_.ssl_vpn->control(control, name);
  // The name goes on as one label, never as command text.
  if (arena_.ipsec != nullptr && ipsec::LabelAllowed(name, ipsec::GROUP_LABEL_MAX))
    arena_.ipsec->Control(static_cast<ipsec::service_controls>(control), name);
  if (arena_.pptp_l2tp != nullptr) arena_.pptp_l2tp->control(control, name);
}

void service::print_lan_address() {
  interface::manager& registry = arena_.interfaces;
  zlb::os::mutex_guard g(registry.get_lock());
  if (interface::data* lan = registry.find_interface(interface::IFACE_LAN))
    std::cout << "LAN IP address is " << lan->address.get_address_str() << std::endl;
}

bool service::is_null_device(unsigned long long device) {
  return major(device) == 1 && minor(device) == 3;
}

bool service::is_console_device(unsigned long long device) {
  return major(device) == 5 && minor(device) == 1;
}

void service::console_loop(std::ostream& console, unsigned long long stdout_device) {
  unsigned long last_feed = zlb::os::uptime();
  for (;;) {
    if (is_null_device(stdout_device)) {
      // Nobody reads a console: only the watchdog needs the main thread.
      watchdog::toggle();
      zlb::os::delay(FEED_PERIOD_US);
      continue;
    }
    auto session = std::make_unique<zlb::command::console>(
        CONSOLE_NAME, arena_.branding.get_product_full_name(), STDIN_FILENO, console, arena_.shell, CONSOLE_PRIORITY,
        CONSOLE_STACK, CONSOLE_LINE_SIZE, CONSOLE_IDLE_LIMIT, true);
    if (is_console_device(stdout_device)) {
      int fd = ::open(zt::platform::unit_path("/dev/console").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
      }
    }
    while (!session->is_closed()) {
      if (zlb::os::elapsed(last_feed) > FEED_AFTER_S) {
        watchdog::toggle();
        last_feed = zlb::os::uptime();
      }
      session->close_wait(CONSOLE_WAIT_S);
    }
    session.reset();
  }
}

}  // namespace zt::qnv
