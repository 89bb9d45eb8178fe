// The LAN-side network services: the DHCP server and the DNS forwarder, the
// dynamic-DNS client, the routing daemons and VRRP. It keeps their settings,
// writes the daemons' files and supervises the outside programs from the
// monitor thread's periodic check. Interface events only raise restart
// flags; the work happens in the next check.
//
// Locking: the mutex guards the flags and the settings the check reads. The
// check takes it only to read and clear its flags (and to build the DHCP
// configuration and the client's settings); the programs are stopped and
// started outside it.
#pragma once

#include <atomic>
#include <string>

#include "monitor/network/command-runner.h"
#include "monitor/network/interface-data.h"
#include "monitor/network/services-dhcp.h"
#include "monitor/network/services-routing.h"
#include "monitor/network/vrrpd.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::services {

// How the daemons the unit knows by their command line are found and
// stopped: among the unit's own processes (zt::qnv::check_process). Tests
// that need no real daemon give their own.
class process_table {
 public:
  virtual ~process_table() = default;
  // The pid of the first of the unit's processes whose command line begins
  // with the words of command, or 0.
  virtual int find(const char* command);
  // Stops it (SIGTERM, then SIGKILL after 11 s) and waits for it.
  virtual void stop(const char* command, const char* prefix, bool verbose);
  virtual void signal(int pid, int number);
};

// Used by no other part of the unit.
struct dnsmasq_data {
  dnsmasq_data() = default;
  bool flag = false;
};

class manager {
 public:
  static constexpr const char* DNSMASQ_PROGRAM = "/bin/dnsmasq";
  static constexpr const char* DHCPD_PROGRAM = "/bin/dhcpd";

  explicit manager(arena& a);
  virtual ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // false after the store's first pass, true after the second.
  void update(bool parse);
  void finalise();
  void import();
  // Whether the unit has OSPF: without it OSPF, BGP and the operator's RIP
  // file are switched off.
  void start();
  // The supervision: DNS forwarder, DHCP server, routing daemons,
  // dynamic-DNS client, in that order.
  void check();
  // One queued interface event: raises the flags its interface calls for.
  void interface_event(interface::data& iface, unsigned long events);

  // Writes the DHCP server's configuration; true when written.
  bool build_dhcpd_config();
  // The client's command line (empty when it must not start), its settings
  // file written beside it.
  void build_inadyn_cmdline(std::string& line);
  // The working copy of one daemon's file ("ripd.conf"); true when it
  // differs from the previous copy.
  bool build_zebra_config(char const* conf_name);
  // "/etc/config/NAME" to "/tmp/config/NAME" with "$LABEL" as the device of
  // the interface of that label.
  void run_substitutions(char const* name);

  dhcpd_data& dhcpd() { return dhcpd_; }
  zebra_data& zebra() { return zebra_; }
  dyndns_data& dyndns() { return dyndns_; }
  Vrrpd& vrrpd() { return vrrpd_; }
  // The VRRP controller's link tester, once the arena stands.
  void setup_vrrp() { vrrpd_.setup_tester(); }
  // And without it, before the serial server goes.
  void release_vrrp() { vrrpd_.release_tester(); }
  // The DNS forwarder's restart flag.
  std::atomic<bool>& dnsmasq_restart() { return dnsmasq_restart_; }
  // The settings' and flags' lock, for the pages.
  zlb::os::mutex& get_lock() { return mutex_; }

  // Tests: the process list the manager looks in (null: the host's), and
  // the command lines it runs.
  void set_process_table(process_table* table);
  command_runner& runner() { return runner_; }

 private:
  void check_dns_forwarder();
  void check_dhcp_server();
  void check_routing_daemons();
  void check_dyndns_client();
  void start_routing_daemon(const char* name);
  // The generated RIP file; false when it could not be written.
  bool write_rip_config();
  process_table& programs() { return *programs_.load(); }

  arena& arena_;
  command_runner runner_;
  interface::data* lan_ = nullptr;
  std::atomic<bool> dnsmasq_restart_{false};
  dhcpd_data dhcpd_;
  zebra_data zebra_;
  dyndns_data dyndns_;
  Vrrpd vrrpd_;
  zlb::os::mutex mutex_{false};

  process_table host_table_;
  std::atomic<process_table*> programs_{&host_table_};
};

}  // namespace zt::qnv::services
